// One meeting note at "#/notes/{id}": title, details, audio, transcript, the user's notes and the note-wide actions.
import { convertFileSrc, invoke, listen } from "../bridge";
import { pageHeader, registerRouteLabel } from "../frame/app_frame";
import { BoundedMap } from "../frame/bounded_map";
import { AnalysisEstimator, TranscriptionTimeLeft } from "../frame/estimate";
import { escapeHtml, formatDateTime, formatDuration } from "../frame/formats";
import { slots } from "../frame/slots";
import { loadRunningJobs } from "../frame/running_jobs";
import {
  analysisStates,
  currentGeneration,
  onCleanup,
  phaseLabel,
  startView,
  TranscriptionState,
  transcriptionProgress,
  transcriptionStates,
} from "../frame/state";
import { errorText, icon, logFailure, quietly, showToast, writeClipboard } from "../frame/ui_helpers";
import { AnalysisBanner } from "./analysis_banner";
import { drawSkippedSteps } from "./skipped_steps";
import { stopClip } from "./clip_player";
import { drawDetailsPanel } from "./details_panel";
import { drawParticipantsPanel, NamingState, readAutoAttribution } from "./participants_panel";
import { openTranscriptDialog } from "./transcript_dialog";
import { drawTranscript, openRetranscribeConflict, wireJumps, wireLineEdits } from "./transcript_body";
import { emptyTables, plainText, SpeakerTables, speakerTables, TranscriptDocument } from "./transcript_text";

export interface NoteSummary {
  id: string;
  title?: string;
  started_at?: string;
  duration_seconds?: number | null;
  audio?: string | null;
  path?: string | null;
  has_transcript?: boolean;
  transcript?: string | null;
  summary_line?: string | null;
  speaker_count?: number | null;
}

// Shared by every rendering, so that reopening a note during its analysis continues the estimate.
export const analysisEstimators = new BoundedMap<string, AnalysisEstimator>(500);

const root = (): HTMLElement => document.getElementById("app")!;

async function attempt<T>(command: string, args: Record<string, unknown>): Promise<T | null> {
  try {
    return await invoke<T>(command, args);
  } catch (error) {
    logFailure(command, error);
    return null;
  }
}

export async function renderNote(id: string): Promise<void> {
  const generation = startView();
  const current = (): boolean => currentGeneration() === generation;
  root().innerHTML = `${pageHeader("Meeting")}<section class="page note" id="note-view"><p class="muted">Loading…</p></section>`;
  const page = (): HTMLElement => document.getElementById("note-view")!;

  let note: NoteSummary | null;
  try {
    note = await invoke<NoteSummary | null>("get_note", { id });
  } catch (error) {
    if (current()) page().innerHTML = `<p class="error">Failed to load note: ${escapeHtml(errorText(error))}</p>`;
    return;
  }
  if (!current()) return;
  if (!note) {
    page().innerHTML = `<p>Note <code>${escapeHtml(id)}</code> not found.</p>`;
    return;
  }
  const fragment = `#/notes/${encodeURIComponent(id)}`;
  registerRouteLabel(fragment, note.title ?? "");
  if (note.has_transcript && transcriptionStates.get(id)?.state === "running") transcriptionStates.delete(id);

  // The core's jobs have the last word: a transcription that runs shows, whoever started it.
  const [audioPath, loadedDoc, speakersRecord] = await Promise.all([
    note.audio ? attempt<string | null>("note_audio_path", { id }) : Promise.resolve(null),
    note.has_transcript ? attempt<TranscriptDocument | null>("get_transcript", { id }) : Promise.resolve(null),
    attempt<unknown>("note_speakers", { id }),
    loadRunningJobs(),
  ]);
  if (!current()) return;
  const rendering = new NoteRendering(note, audioPath, loadedDoc, speakersRecord, generation);
  await rendering.draw();
}

function releasePlayer(player: HTMLAudioElement): void {
  player.pause();
  player.removeAttribute("src");
  player.load();
}

// Re-render: the teardown of this rendering (through the cleanup list) and a fresh Open.
function reRender(id: string, keepScroll = false): void {
  const top = window.scrollY;
  void renderNote(id).then(() => {
    if (keepScroll) window.scrollTo({ top, behavior: "instant" });
  });
}

class NoteRendering {
  private doc: TranscriptDocument | null;
  private tables: SpeakerTables;
  private player: HTMLAudioElement | null = null;
  private readonly timeLeft = new TranscriptionTimeLeft();
  private banner!: AnalysisBanner;
  private readonly naming: NamingState = { editing: null, draft: null, committedAt: 0 };
  private readonly autoConfirmed = new Set<number>();
  private refreshNumber = 0;
  private autoAttribution: Promise<boolean> | null = null;

  constructor(
    private readonly note: NoteSummary,
    private readonly audioPath: string | null,
    doc: TranscriptDocument | null,
    speakers: unknown,
    private readonly generation: number,
  ) {
    this.doc = doc && Array.isArray(doc.segments) ? doc : null;
    this.tables = speakers ? speakerTables(speakers) : emptyTables();
  }

  private get id(): string {
    return this.note.id;
  }

  private current(): boolean {
    return currentGeneration() === this.generation;
  }

  private el<T extends HTMLElement = HTMLElement>(selector: string): T {
    return document.querySelector<T>(`#note-view ${selector}`)!;
  }

  private layout(): string {
    const note = this.note;
    const started = note.started_at ? formatDateTime(note.started_at) : "";
    const audio = this.audioPath
      ? `<audio class="note__audio" controls preload="metadata" src="${escapeHtml(convertFileSrc(this.audioPath))}"></audio>`
      : `<p class="muted">No audio attached.</p>`;
    const actions: string[] = [];
    const running = transcriptionStates.get(note.id)?.state === "running";
    if (note.path)
      actions.push(
        `<button type="button" class="icon-button" data-action="reveal" aria-label="Show in file manager" title="Show this meeting in the file manager">${icon("folder-open")}</button>`,
      );
    if (note.has_transcript) {
      actions.push(
        `<button type="button" class="icon-button" data-action="copy" aria-label="Copy transcript" title="Copy the full transcript text">${icon("copy")}</button>`,
        `<button type="button" class="button" data-action="view" title="Open the transcript as editable text you can copy or save">View</button>`,
        analysisStates.get(note.id) === "running"
          ? `<button type="button" class="button" data-action="rerun" disabled>Re-running…</button>`
          : `<button type="button" class="button" data-action="rerun" title="Re-generate the summary, topics, and speaker identification from the existing transcript">Re-run analysis</button>`,
        running
          ? `<button type="button" class="button" data-action="retranscribe" disabled>Re-transcribing…</button>`
          : `<button type="button" class="button" data-action="retranscribe" title="Transcribe the audio again from scratch">Re-transcribe</button>`,
      );
    } else {
      actions.push(
        running
          ? `<button type="button" class="button" data-action="transcribe" disabled>Transcribing…</button>`
          : `<button type="button" class="button" data-action="transcribe">Transcribe</button>`,
      );
    }
    return `<div class="note__title-row" id="note-title-row"></div>
<p class="note__calendar" id="note-calendar" hidden></p>
<p class="banner banner--warning" id="note-lost-lanes" role="alert" hidden></p>
<p class="note__meta muted">${escapeHtml(started)} · ${escapeHtml(formatDuration(note.duration_seconds))}</p>
<div class="details" id="note-details"><p class="muted">Loading details…</p></div>
${audio}
<div class="banner" id="analysis-banner" role="status" aria-live="polite" hidden></div>
<p class="note__skipped muted" id="note-skipped" hidden></p>
<section class="participants" id="note-participants" hidden></section>
<section class="note__transcript">
  <div class="section-head"><h2>Transcript</h2><div class="note__actions">${actions.join("")}</div></div>
  <div class="status-line" id="tx-status" hidden></div>
  <div id="transcript-body"></div>
</section>
<section class="note__mine"><h2>My notes</h2>
  <textarea id="my-notes" rows="5" aria-label="My notes" placeholder="Add your own notes here…"></textarea>
</section>
<p class="muted note__path">${escapeHtml(note.path ?? "")}</p>`;
  }

  async draw(): Promise<void> {
    document.getElementById("note-view")!.innerHTML = this.layout();
    this.player = document.querySelector<HTMLAudioElement>("#note-view .note__audio");
    const player = this.player;
    // A replaced player would keep its half-read recording and its connection until collected;
    // the browser has only six per host, so the next player (and a reload) would wait for them.
    if (player) onCleanup(() => releasePlayer(player));
    this.banner = new AnalysisBanner(this.el("#analysis-banner"), () => this.estimator());
    onCleanup(() => this.banner.stop());
    this.drawTitleRow();
    void this.drawCalendarLine();
    this.drawStatus(transcriptionStates.get(this.id));
    const known = transcriptionProgress.get(this.id);
    if (known) this.progress(known.phase, known.pct);
    this.subscribe();
    void this.loadEnrichmentState();
    this.drawBody();
    void this.drawSkipped();
    this.wireActions();
    await drawDetailsPanel(this.el("#note-details"), this.id, () => this.current());
    if (!this.current()) return;
    void this.loadMyNotes();
    await this.drawParticipants(this.refreshNumber);
  }

  // What the pipeline left out for want of a model, a program or a setting, and where to mend it.
  private drawSkipped(): Promise<void> {
    const note = this.note;
    const transcribed = note.has_transcript === true;
    const speakers = (note.speaker_count ?? 0) > 0 || this.tables.names.size > 0 || this.tables.attributions.size > 0;
    return drawSkippedSteps(
      this.el("#note-skipped"),
      { transcript: !transcribed, speakers: transcribed && !speakers, summary: transcribed && !note.summary_line },
      () => this.current(),
    );
  }

  private drawParticipants(refresh: number): Promise<void> {
    return drawParticipantsPanel({
      container: this.el("#note-participants"),
      noteId: this.id,
      player: this.player,
      refresh: () => this.refreshParticipants(),
      autoConfirmed: this.autoConfirmed,
      naming: this.naming,
      stale: () => !this.current() || refresh !== this.refreshNumber,
      autoAttribution: () => (this.autoAttribution ??= readAutoAttribution()),
    });
  }

  // While a name is being typed, or for 4 s after one was saved, analysis news redraws only the participants.
  private namingGrace(): boolean {
    return this.naming.editing !== null || Date.now() - this.naming.committedAt < 4000;
  }

  private async refreshParticipants(): Promise<void> {
    const refresh = ++this.refreshNumber;
    const record = await attempt<unknown>("note_speakers", { id: this.id });
    if (refresh !== this.refreshNumber || !this.current()) return;
    this.tables = record ? speakerTables(record) : emptyTables();
    this.drawBody();
    await drawDetailsPanel(this.el("#note-details"), this.id, () => this.current() && refresh === this.refreshNumber);
    if (refresh !== this.refreshNumber || !this.current()) return;
    await this.drawParticipants(refresh);
  }

  // Opening a note also asks the calendar side to enrich it; the line stays hidden with nothing to show.
  private async drawCalendarLine(): Promise<void> {
    const [metadata, enrichment] = await Promise.all([
      invoke<{ calendar_title?: unknown; lost_lanes?: unknown } | null>("get_note_metadata", { id: this.id }).catch(
        () => null,
      ),
      invoke<{ applied?: unknown; meeting_link?: { url?: unknown; app?: unknown } } | null>("enrich_note_from_calendar", {
        noteId: this.id,
      }).catch(() => null),
    ]);
    if (!this.current()) return;
    this.drawLostLanes(metadata?.lost_lanes);
    const title = typeof metadata?.calendar_title === "string" ? metadata.calendar_title : "";
    const link = enrichment?.applied === true ? enrichment.meeting_link : undefined;
    const url = typeof link?.url === "string" && link.url !== "" ? link.url : null;
    if (!title && !url) return;
    const line = this.el("#note-calendar");
    const app = typeof link?.app === "string" && link.app !== "" ? link.app : null;
    line.innerHTML = `${icon("calendar-days")}${title ? `<span>${escapeHtml(title)}</span>` : ""}${
      url ? `<button type="button" class="button">${escapeHtml(app ? `Copy ${app} link` : "Copy meeting link")}</button>` : ""
    }`;
    line.querySelector("button")?.addEventListener("click", async () => {
      showToast((await writeClipboard(url!)) ? "Meeting link copied" : url!);
    });
    line.hidden = false;
  }

  // A source that went during the recording (a microphone unplugged): the audio holds silence from there.
  private drawLostLanes(lanes: unknown): void {
    const lines = (Array.isArray(lanes) ? lanes : []).flatMap((lane: { lane?: unknown; lost_at_ms?: unknown }) => {
      const at = Number(lane?.lost_at_ms);
      if (!Number.isFinite(at)) return [];
      const source = lane.lane === "system" ? "The system audio" : "The microphone";
      return [`${source} stopped sending audio ${Math.floor(at / 1000)} s into this recording; from there it holds silence.`];
    });
    const line = this.el("#note-lost-lanes");
    line.textContent = lines.join(" ");
    line.hidden = lines.length === 0;
  }

  private drawTitleRow(): void {
    const row = this.el("#note-title-row");
    row.innerHTML = `<h2 class="note__title">${escapeHtml(this.note.title ?? "")}</h2>
<button type="button" class="button" data-rename>Rename</button>
<button type="button" class="button button--danger" data-delete>Delete</button>`;
    row.querySelector("[data-rename]")!.addEventListener("click", () => this.startRename());
    row.querySelector("[data-delete]")!.addEventListener("click", () => this.askDelete());
  }

  private startRename(): void {
    const row = this.el("#note-title-row");
    row.innerHTML = `<input type="text" class="input" aria-label="Meeting name">
<button type="button" class="button button--primary" data-save>Save</button>
<button type="button" class="button" data-cancel>Cancel</button>
<span class="error" data-error></span>`;
    const field = row.querySelector<HTMLInputElement>("input")!;
    field.value = this.note.title ?? "";
    field.focus();
    field.select();
    const controls = [field, ...row.querySelectorAll<HTMLButtonElement>("button")];
    const save = async (): Promise<void> => {
      const title = field.value.trim();
      if (title === (this.note.title ?? "")) return reRender(this.id);
      controls.forEach((control) => (control.disabled = true));
      try {
        await invoke("rename_note", { id: this.id, title });
        reRender(this.id);
      } catch (error) {
        controls.forEach((control) => (control.disabled = false));
        row.querySelector("[data-error]")!.textContent = `Rename failed: ${errorText(error)}`;
      }
    };
    row.querySelector("[data-save]")!.addEventListener("click", () => void save());
    row.querySelector("[data-cancel]")!.addEventListener("click", () => reRender(this.id));
    field.addEventListener("keydown", (event) => {
      if (event.key === "Enter") void save();
      else if (event.key === "Escape") reRender(this.id);
    });
  }

  private askDelete(): void {
    const row = this.el("#note-title-row");
    const rename = row.querySelector<HTMLButtonElement>("[data-rename]")!;
    const remove = row.querySelector<HTMLButtonElement>("[data-delete]")!;
    rename.disabled = remove.disabled = true;
    const confirm = document.createElement("span");
    confirm.className = "note__confirm";
    confirm.innerHTML = `<span>Delete this recording permanently?</span>
<button type="button" class="button button--danger" data-yes>Delete</button>
<button type="button" class="button" data-no>Cancel</button>
<span class="error" data-error></span>`;
    row.append(confirm);
    confirm.querySelector("[data-no]")!.addEventListener("click", () => {
      confirm.remove();
      rename.disabled = remove.disabled = false;
    });
    const yes = confirm.querySelector<HTMLButtonElement>("[data-yes]")!;
    yes.addEventListener("click", async () => {
      yes.textContent = "Deleting…";
      yes.disabled = true;
      try {
        await invoke("delete_note", { id: this.id });
        transcriptionStates.delete(this.id);
        window.location.hash = "#/";
      } catch (error) {
        confirm.querySelector("[data-error]")!.textContent = `Delete failed: ${errorText(error)}`;
        yes.textContent = "Delete";
        yes.disabled = false;
      }
    });
  }

  private drawBody(): void {
    // A fresh element each time: the jumps and line edits are wired on it, and a participants refresh
    // draws the body again.
    const previous = this.el("#transcript-body");
    const body = previous.cloneNode(false) as HTMLElement;
    previous.replaceWith(body);
    if (transcriptionStates.get(this.id)?.state === "running") {
      body.innerHTML = "";
      return;
    }
    body.innerHTML = drawTranscript(this.note, this.doc, this.tables);
    wireJumps(body, this.player, stopClip);
    wireLineEdits(body, { noteId: this.id, doc: () => this.doc, saved: (doc) => (this.doc = doc) });
  }

  private drawStatus(state: TranscriptionState | undefined): void {
    const line = this.el("#tx-status");
    line.hidden = state === undefined;
    line.dataset.state = state?.state ?? "";
    if (!state) {
      line.innerHTML = "";
    } else if (state.state === "running") {
      line.innerHTML = `<span data-label>Transcribing…</span><div class="progress progress--indeterminate"><div class="progress__bar"></div></div><span data-left></span>`;
    } else if (state.state === "done") {
      line.textContent = "Transcript ready.";
    } else if (/model not found at/i.test(state.error ?? "")) {
      line.innerHTML = `Transcription model not installed. <button type="button" class="button button--primary">Download transcription model</button>`;
      const button = line.querySelector("button")!;
      button.addEventListener("click", async () => {
        button.disabled = true;
        await slots.offerTranscriptionModel(() => void this.retryAfterDownload());
        button.disabled = false;
      });
    } else {
      line.textContent = state.error ? `Transcription failed: ${state.error}` : "Transcription failed.";
    }
  }

  private async retryAfterDownload(): Promise<void> {
    this.drawStatus({ state: "running" });
    try {
      await invoke("retry_transcription", { noteId: this.id });
      transcriptionStates.delete(this.id);
      reRender(this.id);
    } catch (error) {
      transcriptionStates.delete(this.id);
      this.drawStatus({ state: "failed", error: errorText(error) });
    }
  }

  private progress(phase: unknown, pct: unknown): void {
    const line = this.el("#tx-status");
    if (line.dataset.state !== "running") return;
    const label = line.querySelector("[data-label]")!;
    const bar = line.querySelector<HTMLElement>(".progress")!;
    const left = line.querySelector("[data-left]")!;
    const named = phaseLabel(phase);
    if (named !== undefined) {
      label.textContent = named;
      bar.classList.add("progress--indeterminate");
      bar.querySelector<HTMLElement>(".progress__bar")!.style.width = "";
      left.textContent = this.timeLeft.report(0, true, performance.now());
      return;
    }
    const percent = Math.min(100, Math.max(0, Number(pct) || 0));
    bar.classList.remove("progress--indeterminate");
    bar.querySelector<HTMLElement>(".progress__bar")!.style.width = `${percent}%`;
    label.textContent = `Transcribing… ${Math.round(percent)}%`;
    left.textContent = this.timeLeft.report(percent, false, performance.now());
  }

  private estimator(): AnalysisEstimator {
    let estimator = analysisEstimators.get(this.id);
    if (!estimator) {
      estimator = AnalysisEstimator.forDuration(this.note.duration_seconds);
      analysisEstimators.set(this.id, estimator);
    }
    return estimator;
  }

  private subscribe(): void {
    const mine = (payload: unknown): Record<string, unknown> | null => {
      const record = (payload ?? {}) as Record<string, unknown>;
      return record.note_id === this.id ? record : null;
    };
    const on = (event: string, handler: (record: Record<string, unknown>) => void): void =>
      onCleanup(
        listen(event, (payload) => {
          const record = mine(payload);
          if (record && this.current()) handler(record);
        }),
      );
    on("transcription:progress", (record) => {
      if (transcriptionStates.get(this.id)?.state !== "running") {
        if (this.note.has_transcript) return;
        transcriptionStates.set(this.id, { state: "running" });
        this.drawStatus({ state: "running" });
        this.showJobRunning(true);
      }
      this.progress(record.phase, record.pct);
    });
    on("transcription:status", (record) => {
      const state: TranscriptionState =
        record.state === "done"
          ? { state: "done", providerId: (record.provider_id as string | null) ?? null }
          : record.state === "failed"
            ? { state: "failed", error: (record.error as string | null) ?? null }
            : { state: "running" };
      transcriptionStates.set(this.id, state);
      this.drawStatus(state);
      if (state.state === "done") reRender(this.id, true);
      else this.showJobRunning(state.state === "running");
    });
    on("enrichment:progress", (record) => this.banner.progress(record));
    on("enrichment:speakers", () => this.afterAnalysisNews());
    on("enrichment:status", (record) => {
      if (record.state === "running") {
        this.estimator().reset();
        this.banner.progress({ phase: "preparing" });
      } else if (record.state === "failed") {
        this.banner.failed();
        const rerun = this.el<HTMLButtonElement>('[data-action="rerun"]');
        if (rerun) {
          rerun.textContent = "Re-run analysis";
          rerun.disabled = false;
        }
        analysisEstimators.delete(this.id);
      } else {
        this.banner.done();
        analysisEstimators.delete(this.id);
        const timer = setTimeout(() => {
          this.banner.hide();
          this.afterAnalysisNews();
        }, 1800);
        onCleanup(() => clearTimeout(timer));
      }
    });
  }

  // A job another window or the program's start began, or one that failed: the start buttons follow it.
  private showJobRunning(running: boolean): void {
    const transcribe = this.el<HTMLButtonElement>('[data-action="transcribe"]');
    if (transcribe) {
      transcribe.textContent = running ? "Transcribing…" : "Transcribe";
      transcribe.disabled = running;
    }
    const retranscribe = this.el<HTMLButtonElement>('[data-action="retranscribe"]');
    if (retranscribe) {
      retranscribe.textContent = running ? "Re-transcribing…" : "Re-transcribe";
      retranscribe.disabled = running;
    }
    if (running) this.drawBody();
  }

  private afterAnalysisNews(): void {
    if (this.namingGrace()) void this.refreshParticipants();
    else reRender(this.id, true);
  }

  private async loadEnrichmentState(): Promise<void> {
    try {
      const state = await invoke<{ phase?: unknown; pct?: unknown } | null>("note_enrichment_state", { id: this.id });
      if (this.current() && typeof state?.phase === "string" && typeof state.pct === "number")
        this.banner.progress(state as Record<string, unknown>);
    } catch {
      // Nothing to show: the note has no analysis running.
    }
  }

  private wireActions(): void {
    const actions = this.el(".note__actions");
    const button = (name: string): HTMLButtonElement | null =>
      actions.querySelector<HTMLButtonElement>(`[data-action="${name}"]`);
    button("reveal")?.addEventListener("click", async () => {
      const reveal = button("reveal")!;
      reveal.disabled = true;
      await quietly("reveal_note_in_finder", null, { id: this.id });
      reveal.disabled = false;
    });
    button("copy")?.addEventListener("click", async () => {
      if (!this.doc) return;
      showToast((await writeClipboard(plainText(this.doc, this.tables.names))) ? "Copied" : "Copy failed");
    });
    button("view")?.addEventListener("click", () => {
      if (this.doc) openTranscriptDialog(this.id, this.doc, this.tables.names, () => reRender(this.id));
    });
    button("transcribe")?.addEventListener("click", () => void this.transcribe(button("transcribe")!));
    button("retranscribe")?.addEventListener("click", () => void this.retranscribe(button("retranscribe")!, false));
    button("rerun")?.addEventListener("click", async () => {
      const rerun = button("rerun")!;
      rerun.textContent = "Re-running…";
      rerun.disabled = true;
      this.estimator().reset();
      this.banner.progress({ phase: "preparing" });
      try {
        await invoke("rerun_enrichment", { noteId: this.id });
      } catch (error) {
        this.banner.hide();
        rerun.textContent = "Re-run analysis";
        rerun.disabled = false;
        logFailure("rerun_enrichment", error);
      }
    });
  }

  private async transcribe(button: HTMLButtonElement): Promise<void> {
    button.textContent = "Transcribing…";
    button.disabled = true;
    transcriptionStates.set(this.id, { state: "running" });
    this.drawStatus({ state: "running" });
    try {
      await invoke("transcribe_note", { noteId: this.id });
      transcriptionStates.delete(this.id);
      reRender(this.id);
    } catch (error) {
      transcriptionStates.delete(this.id);
      if (!this.current()) return;
      this.drawStatus({ state: "failed", error: errorText(error) });
      button.textContent = "Transcribe";
      button.disabled = false;
    }
  }

  private async retranscribe(button: HTMLButtonElement, overwriteEdits: boolean): Promise<void> {
    button.textContent = "Re-transcribing…";
    button.disabled = true;
    transcriptionStates.set(this.id, { state: "running" });
    this.drawStatus({ state: "running" });
    try {
      await invoke("retry_transcription", { noteId: this.id, overwriteEdits });
      transcriptionStates.delete(this.id);
      reRender(this.id);
    } catch (error) {
      transcriptionStates.delete(this.id);
      if (!this.current()) return;
      button.textContent = "Re-transcribe";
      button.disabled = false;
      const text = errorText(error);
      if (!overwriteEdits && text.includes("TRANSCRIPT_EDITED")) {
        this.drawStatus(undefined);
        button.focus();
        openRetranscribeConflict(() => void this.retranscribe(button, true));
      } else {
        this.drawStatus({ state: "failed", error: text });
      }
    }
  }

  private async loadMyNotes(): Promise<void> {
    const area = this.el<HTMLTextAreaElement>("#my-notes");
    // Listening before the stored text arrives: what the user types meanwhile is saved, and the stored
    // text, once it comes, never writes over it.
    let typed = false;
    // Not a view timer: a save still pending when the user leaves the page must run.
    let timer: ReturnType<typeof setTimeout> | undefined;
    const save = (): void => {
      clearTimeout(timer);
      timer = undefined;
      void quietly("set_manual_notes", null, { id: this.id, notes: area.value });
    };
    area.addEventListener("input", () => {
      typed = true;
      clearTimeout(timer);
      timer = setTimeout(save, 600);
    });
    area.addEventListener("blur", () => {
      if (timer !== undefined) save();
    });
    try {
      const notes = await invoke<string | null>("get_manual_notes", { id: this.id });
      if (this.current() && !typed) area.value = notes ?? "";
    } catch (error) {
      logFailure("get_manual_notes", error);
    }
  }
}
