// The note's transcript: turns by speaker, timestamps that seek the player, and lines edited in place.
import { invoke } from "../bridge";
import { escapeHtml } from "../frame/formats";
import { icon, logFailure, openDialog, showToast } from "../frame/ui_helpers";
import {
  displayedSpeaker,
  initials,
  Segment,
  SpeakerTables,
  speakerColour,
  TranscriptDocument,
  transcriptTime,
} from "./transcript_text";

interface NoteForTranscript {
  has_transcript?: boolean;
  transcript?: string | null;
}

function turnsOf(segments: Segment[]): Array<{ label: string | null; indexes: number[] }> {
  const turns: Array<{ label: string | null; indexes: number[] }> = [];
  segments.forEach((segment, index) => {
    const label = segment.speaker ?? null;
    const last = turns[turns.length - 1];
    if (label !== null && last && last.label === label) last.indexes.push(index);
    else turns.push({ label, indexes: [index] });
  });
  return turns;
}

const lineMarkup = (segment: Segment, index: number): string =>
  `<span class="line" data-index="${index}"><span class="line__text">${escapeHtml(
    String(segment.text ?? "").trim(),
  )} </span><button type="button" class="icon-button line__edit" aria-label="Edit this line" title="Edit this line">${icon(
    "pen",
  )}</button></span>`;

function turnMarkup(doc: TranscriptDocument, turn: { label: string | null; indexes: number[] }, tables: SpeakerTables): string {
  const start = doc.segments[turn.indexes[0]].start_ms;
  const time = transcriptTime(start);
  const stamp = `<button type="button" class="turn__time" data-start-ms="${escapeHtml(start)}" aria-label="Jump to ${time}" title="Jump to this point">${time}</button>`;
  const body = `<div class="turn__body">${turn.indexes.map((i) => lineMarkup(doc.segments[i], i)).join("")}</div>`;
  if (turn.label === null) return `<div class="turn"><div class="turn__head">${stamp}</div>${body}</div>`;
  const label = turn.label;
  const name = displayedSpeaker(label, tables.names);
  const colour = speakerColour(label);
  const slug = tables.slugs.get(label);
  const shown = name ?? label;
  const nameMarkup = name === null ? "" : `<span class="turn__name speaker-colour-${colour}">${escapeHtml(name)}</span>`;
  const profile = slug
    ? `<a class="turn__profile" href="#/contacts/${encodeURIComponent(slug)}" aria-label="View ${escapeHtml(shown)}'s profile">${icon("link")}</a>`
    : "";
  const you = tables.self.has(label) ? `<span class="badge" title="This is you">You</span>` : "";
  const auto =
    tables.attributions.get(label) === "auto"
      ? `<span class="badge badge--muted" title="Named automatically — edit in the Participants panel if this is wrong">Auto</span>`
      : "";
  return `<div class="turn"><span class="avatar speaker-bg-${colour}" aria-hidden="true">${escapeHtml(
    initials(shown),
  )}</span><div class="turn__main"><div class="turn__head">${nameMarkup}${profile}${you}${auto}${stamp}</div>${body}</div></div>`;
}

export function drawTranscript(note: NoteForTranscript, doc: TranscriptDocument | null, tables: SpeakerTables): string {
  if (!note.has_transcript) return `<p class="muted">No transcript yet. Press <b>Transcribe</b> to generate one.</p>`;
  if (!doc)
    return `<p class="muted">Transcript exists at <code>${escapeHtml(note.transcript ?? "")}</code> but could not be loaded.</p>`;
  if (doc.segments.length === 0) return `<p class="muted">_(no segments)_</p>`;
  return `<div class="transcript" role="log">${turnsOf(doc.segments)
    .map((turn) => turnMarkup(doc, turn, tables))
    .join("")}</div>`;
}

export function wireJumps(container: HTMLElement, player: HTMLAudioElement | null, beforeJump: () => void): void {
  if (!player) return;
  container.addEventListener("click", (event) => {
    const stamp = (event.target as Element).closest<HTMLElement>("[data-start-ms]");
    if (!stamp) return;
    const offset = Number(stamp.dataset.startMs);
    if (!Number.isFinite(offset)) return;
    beforeJump();
    player.currentTime = offset / 1000;
    void player.play().catch((error: unknown) => logFailure("audio playback", error));
  });
}

export interface TranscriptSession {
  noteId: string;
  doc: () => TranscriptDocument | null;
  saved: (doc: TranscriptDocument) => void;
}

function endEdit(line: HTMLElement, text: string): void {
  line.classList.remove("line--editing", "line--saving", "line--changed");
  line.querySelector("textarea")?.remove();
  const shown = document.createElement("span");
  shown.className = "line__text";
  shown.textContent = `${text} `;
  line.prepend(shown);
  line.querySelector<HTMLElement>(".line__edit")!.hidden = false;
}

function startEdit(line: HTMLElement, session: TranscriptSession): void {
  const doc = session.doc();
  const index = Number(line.dataset.index);
  const segment = doc?.segments[index];
  if (!segment || line.classList.contains("line--editing")) return;
  const original = String(segment.text ?? "").trim();
  const area = document.createElement("textarea");
  area.rows = 1;
  area.spellcheck = false;
  area.setAttribute("aria-label", "Edit transcript line");
  area.value = original;
  line.querySelector(".line__text")?.remove();
  line.prepend(area);
  line.classList.add("line--editing");
  line.querySelector<HTMLElement>(".line__edit")!.hidden = true;
  const grow = (): void => {
    area.style.height = "auto";
    area.style.height = `${area.scrollHeight}px`;
  };
  area.focus();
  area.setSelectionRange(area.value.length, area.value.length);
  grow();
  // Set while a commit runs or once the edit ended, so the blur that follows does not commit again.
  let busy = false;
  const commit = async (): Promise<void> => {
    if (busy) return;
    busy = true;
    const text = area.value.trim();
    if (text === original) {
      endEdit(line, original);
      return;
    }
    const current = session.doc()!;
    const edited: TranscriptDocument = {
      ...current,
      segments: current.segments.map((s, i) => (i === index ? { ...s, text } : s)),
    };
    line.classList.add("line--saving");
    area.disabled = true;
    try {
      const saved = await invoke<TranscriptDocument | null>("save_transcript", { id: session.noteId, doc: edited });
      session.saved(saved && Array.isArray(saved.segments) ? saved : edited);
      endEdit(line, text);
      showToast("Saved");
    } catch (error) {
      logFailure("save_transcript", error);
      showToast("Save failed");
      line.classList.remove("line--saving");
      area.disabled = false;
      area.focus();
      busy = false;
    }
  };
  area.addEventListener("input", () => {
    line.classList.toggle("line--changed", area.value.trim() !== original);
    grow();
  });
  area.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && !event.shiftKey) {
      event.preventDefault();
      void commit();
    } else if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      if (busy) return;
      busy = true;
      endEdit(line, original);
    }
  });
  area.addEventListener("blur", () => void commit());
}

export function wireLineEdits(container: HTMLElement, session: TranscriptSession): void {
  container.addEventListener("click", (event) => {
    const pen = (event.target as Element).closest(".line__edit");
    const line = pen?.closest<HTMLElement>(".line");
    if (line) startEdit(line, session);
  });
  container.addEventListener("dblclick", (event) => {
    const text = (event.target as Element).closest(".line__text");
    const line = text?.closest<HTMLElement>(".line");
    if (line) startEdit(line, session);
  });
}

export function openRetranscribeConflict(overwrite: () => void): void {
  const { body, footer, close } = openDialog("retranscribe-conflict", "Re-transcribe over your edits?");
  body.innerHTML = `<p>This transcript has manual edits. Re-transcribing replaces it with a fresh machine transcript and your edits will be lost.</p>`;
  footer.innerHTML = `<button type="button" class="button" data-keep>Keep current</button><button type="button" class="button button--danger" data-overwrite>Overwrite</button>`;
  footer.querySelector("[data-keep]")!.addEventListener("click", close);
  footer.querySelector("[data-overwrite]")!.addEventListener("click", () => {
    close();
    overwrite();
  });
}
