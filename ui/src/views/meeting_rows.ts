// One meeting row of the list and its status cell.
import { escapeHtml, formatDateTime, formatDuration } from "../frame/formats";
import { stepNumberOf, STEP_COUNT } from "../frame/estimate";
import { analysisProgress, analysisStates, phaseLabel, transcriptionProgress, transcriptionStates } from "../frame/state";
import { icon } from "../frame/ui_helpers";

export interface NoteSummary {
  id: string;
  title: string;
  started_at: string;
  duration_seconds?: number | null;
  summary_line?: string | null;
  participants?: string[];
  tags?: string[];
  speaker_count?: number;
  has_transcript?: boolean;
  audio?: string | null;
  processing_status?: string;
}

const clamp = (value: number): number => Math.min(100, Math.max(0, value));

function bar(pct: number | null): string {
  return pct === null
    ? `<span class="bar bar--indeterminate"></span>`
    : `<span class="bar"><span class="bar__fill" style="width:${pct}%"></span></span>`;
}

function analysisChip(id: string): string {
  const state = analysisStates.get(id);
  if (state === undefined) return "";
  if (state === "failed") {
    return `<span class="pill pill--warning" title="Processing didn't finish — the transcript is saved">processing incomplete</span>`;
  }
  const progress = analysisProgress.get(id) ?? {};
  const phase = progress.phase ?? "preparing";
  const label = phaseLabel(phase) ?? "Getting ready…";
  let pct: number | null = null;
  if (typeof progress.run_pct === "number") pct = clamp(progress.run_pct);
  else if (typeof progress.pct === "number" && progress.pct >= 0) pct = clamp(progress.pct);
  const text = pct === null ? label : `${label} ${Math.round(pct)}%`;
  const step = stepNumberOf(phase);
  const prefix = step === null ? "" : `Step ${step} of ${STEP_COUNT} · `;
  const name = step === null ? label : `Step ${step} of ${STEP_COUNT}, ${label}`;
  return `<span class="chip chip--progress" role="status" aria-label="${escapeHtml(name)}">${escapeHtml(prefix + text)}${bar(pct === null ? null : Math.round(pct))}</span>`;
}

export function statusCell(note: NoteSummary): string {
  if (note.has_transcript) return `<span class="pill">transcript</span>${analysisChip(note.id)}`;
  const state = transcriptionStates.get(note.id)?.state;
  if (state === "running") {
    const progress = transcriptionProgress.get(note.id);
    const label = phaseLabel(progress?.phase);
    if (label !== undefined) {
      return `<span class="chip chip--progress" role="status" aria-label="Transcribing">${escapeHtml(label)}${bar(null)}</span>`;
    }
    if (typeof progress?.pct === "number") {
      const pct = Math.round(clamp(progress.pct));
      return `<span class="chip chip--progress" role="status" aria-label="Transcribing">Transcribing… ${pct}%${bar(pct)}</span>`;
    }
    return `<span class="chip chip--progress" role="status" aria-label="Transcribing">Transcribing…${bar(null)}</span>`;
  }
  // The note's own status tells of a failure this window saw no event of (before a restart).
  const failed = state === "failed" || (state === undefined && note.processing_status === "transcription_failed");
  if (failed) return `<span class="pill pill--error">transcription failed</span>`;
  // The note view says "No audio attached" from the same fact.
  if (!note.audio) return `<span class="pill pill--muted">no audio</span>`;
  return `<span class="pill pill--muted">audio only</span>`;
}

function peoplePart(note: NoteSummary): string {
  const parts: string[] = [];
  const speakers = Number(note.speaker_count) || 0;
  if (speakers > 0) parts.push(`${speakers} ${speakers === 1 ? "speaker" : "speakers"}`);
  const names = (note.participants ?? []).filter((name) => typeof name === "string" && name.trim() !== "");
  if (names.length > 0) {
    const others = names.length - 2;
    parts.push(names.slice(0, 2).join(", ") + (others > 0 ? ` +${others}` : ""));
  }
  return parts.join(" · ");
}

function rowContent(note: NoteSummary): string {
  const summary = (note.summary_line ?? "").trim();
  const tags = note.tags ?? [];
  const imported = tags.includes("imported")
    ? `<span class="badge">${icon("file-import")}Imported</span>`
    : "";
  const people = peoplePart(note);
  const shownTags = tags
    .slice(0, 3)
    .map((tag) => `<span class="tag">${escapeHtml(tag)}</span>`)
    .join("");
  const moreTags = tags.length > 3 ? `<span class="tag tag--more">+${tags.length - 3}</span>` : "";
  return `<span class="row__title">${escapeHtml(note.title)}</span>${
    summary ? `<span class="row__summary">${escapeHtml(summary)}</span>` : ""
  }<span class="row__meta"><span>${escapeHtml(formatDateTime(note.started_at))}</span><span>${escapeHtml(
    formatDuration(note.duration_seconds),
  )}</span>${imported}${people ? `<span class="row__people">${escapeHtml(people)}</span>` : ""}<span class="row__status">${statusCell(
    note,
  )}</span></span>${tags.length > 0 ? `<span class="row__tags">${shownTags}${moreTags}</span>` : ""}`;
}

export function rowMarkup(note: NoteSummary, selecting: boolean, selected: boolean): string {
  const id = escapeHtml(note.id);
  if (selecting) {
    return `<li><label class="row row--select" data-note-id="${id}"><input type="checkbox" class="row__check" data-note-id="${id}"${
      selected ? " checked" : ""
    }><span class="row__body">${rowContent(note)}</span></label></li>`;
  }
  return `<li><a class="row" data-note-id="${id}" href="#/notes/${escapeHtml(encodeURIComponent(note.id))}"><span class="row__body">${rowContent(
    note,
  )}</span></a></li>`;
}
