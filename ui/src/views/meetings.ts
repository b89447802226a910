// The home page: the recorder with its banners, and the past meetings grouped by month.
import { invoke, listen } from "../bridge";
import { refreshContactsBadge, scrollToRestore } from "../frame/app_frame";
import { escapeHtml, formatElapsed, prepareFormats } from "../frame/formats";
import { liveState } from "../frame/live_state";
import { slots } from "../frame/slots";
import {
  addViewTimer,
  analysisProgress,
  analysisStates,
  currentGeneration,
  onCleanup,
  PhaseProgress,
  phaseLabel,
  startView,
  transcriptionProgress,
  transcriptionStates,
} from "../frame/state";
import { errorText, icon, notify, openDialog, quietly, showToast, writeClipboard } from "../frame/ui_helpers";
import { clearLevel, drawLevel } from "./level_meter";
import { FIRST_ROWS, MeetingFill, SCREEN_ROWS } from "./meeting_fill";
import { firstScreenMonths, groupByMonth, monthName } from "./meeting_months";
import { NoteSummary, rowMarkup, statusCell } from "./meeting_rows";
import { importErrorFor } from "./import_errors";
import { isModelNotFound } from "../setup/model_progress";
import { loadRunningJobs } from "../frame/running_jobs";

const COLLAPSE_KEY = "kelvanto:month-collapsed";

// Kept for the window's lifetime.
let recording = false;
let lastNote: string | null = null;
let pollFailing = false;
// Why the last start or stop failed; shown until the user starts again or a recording starts.
let recorderError: string | null = null;

function readCollapsed(): Record<string, boolean> {
  try {
    const value: unknown = JSON.parse(localStorage.getItem(COLLAPSE_KEY) ?? "{}");
    return value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, boolean>) : {};
  } catch {
    return {};
  }
}

function writeCollapsed(state: Record<string, boolean>): void {
  try {
    localStorage.setItem(COLLAPSE_KEY, JSON.stringify(state));
  } catch {
    // A full or refused storage only loses the fold state.
  }
}

function pageMarkup(): string {
  return `
<header class="topbar">
  <div class="brand"><img class="brand__mark" src="/favicon.svg" alt="" width="28" height="28"><h1 class="brand__name">Kelvanto</h1></div>
  <nav class="topnav" aria-label="Main">
    <a href="#/todos">Todos</a>
    <a href="#/contacts">Contacts <span class="count-badge" id="contacts-badge" hidden></span></a>
    <a href="#/settings">Settings</a>
  </nav>
  <div class="topbar__actions">
    <span class="status-pill" id="rec-pill">Idle</span>
    <button type="button" class="button" id="import-btn" title="Import an audio recording to transcribe">${icon("file-import")}Import</button>
    <button type="button" class="button button--primary" id="record-btn">Start recording</button>
  </div>
</header>
<section class="banner banner--recording" id="rec-banner" hidden>
  <span class="rec-dot" aria-hidden="true"></span><strong>Recording</strong>
  <canvas id="rec-meter" width="96" height="20" aria-hidden="true"></canvas>
  <span id="rec-source">—</span>
  <span id="rec-elapsed" aria-label="Elapsed time">00:00</span>
  <a href="#/live" id="rec-live" hidden>View live transcript</a>
  <button type="button" class="button" id="meeting-link-btn" hidden>${icon("link")}<span>Copy meeting link</span></button>
  <button type="button" class="button button--danger" id="rec-stop">Stop</button>
</section>
<section class="banner" id="tx-banner" hidden>
  <span id="tx-label">Transcribing…</span>
  <span class="banner__error" id="tx-error" hidden></span>
  <button type="button" class="button button--primary" id="tx-download" hidden>Download transcription model</button>
  <button type="button" class="button" id="tx-retry" hidden>Retry transcription</button>
</section>
<section class="banner banner--warning" id="mic-banner" hidden>
  <strong>Microphone unavailable</strong>
  <p class="banner__error" id="mic-reason" hidden></p>
  <p>Connect a microphone and check that it is not muted or blocked in your desktop's sound or privacy settings (or in <code>pavucontrol</code>), then reopen this window.</p>
  <a href="#/settings">Open Settings</a>
</section>
<section class="banner banner--warning" id="silent-banner" role="alert" hidden>
  <strong id="silent-headline"></strong><p id="silent-text"></p>
</section>
<section class="banner banner--warning" id="route-banner" role="alert" hidden>
  <strong>Other participants may not be recorded.</strong><p id="route-text"></p>
</section>
<section class="banner banner--info" id="echo-hint" hidden>
  <strong>Recording remote participants.</strong>
  <p>Wearing headphones? You're all set. On speakers, the other participants can echo back through your mic and blur who said what — headphones keep speaker detection clean.</p>
</section>
<div id="consent-slot"></div><div id="summary-offer-slot"></div><div id="search-offer-slot"></div><div id="setup-slot"></div>
<section class="meetings">
  <div class="meetings__head"><h2>Past meetings</h2><button type="button" class="button" id="select-btn">Select</button></div>
  <div class="search">
    ${icon("magnifying-glass")}
    <input type="search" id="search" placeholder="Search meetings by name, tag, or person…" aria-label="Search past meetings" autocomplete="off" spellcheck="false">
    <button type="button" class="search__clear" id="search-clear" aria-label="Clear search" title="Clear search" hidden>×</button>
  </div>
  <p class="muted" id="search-status" hidden></p>
  <div class="selection-bar" id="selection-bar" hidden>
    <span id="selection-count">0 selected</span>
    <button type="button" class="button button--danger" id="delete-btn" disabled>Delete</button>
    <button type="button" class="button" id="selection-cancel">Cancel</button>
  </div>
  <div id="meeting-list" class="meeting-list">Loading…</div>
</section>`;
}

// A request for the list, the first screen drawn from its reply's leading notes if they came early, and
// when the list first showed: that first screen on screen, or the reply in (or failed).
interface Listing {
  notes: Promise<NoteSummary[]>;
  first: FirstScreen | null;
  shown: Promise<void>;
}

// A drawing whose first screen is drawn and whose other months are still to come.
interface FirstScreen {
  drawing: number;
  months: Map<string, NoteSummary[]>;
  folding: boolean;
  markup: (note: NoteSummary) => string;
  painted: Promise<void>;
}

export async function renderMeetings(): Promise<void> {
  const generation = startView();
  // Asked before the page is built: the core makes its reply meanwhile.
  const firstListing = listNotes();
  const root = document.getElementById("app")!;
  root.innerHTML = pageMarkup();
  slots.meetingListShown();
  const $ = <T extends HTMLElement>(id: string): T => document.getElementById(id) as T;
  const live = (): boolean => currentGeneration() === generation;

  let meetings: NoteSummary[] = [];
  let shown: NoteSummary[] = [];
  let starting = false;
  let selecting = false;
  const selected = new Set<string>();
  let confirmingDelete = false;
  let collapsed = readCollapsed();
  let fullListDrawn = false;
  let searchTimer: ReturnType<typeof setTimeout> | undefined;
  let searchSequence = 0;
  let refreshTimer: ReturnType<typeof setTimeout> | undefined;
  let meetingLinkUrl = "";
  let faultShown = false;

  const list = $<HTMLElement>("meeting-list");
  const search = $<HTMLInputElement>("search");

  // --- recording state ---
  const applyState = (status: { state?: string; elapsed_ms?: number; source?: string }): void => {
    const pill = $("rec-pill");
    const button = $<HTMLButtonElement>("record-btn");
    if (status.state === "recording") {
      recording = true;
      button.textContent = "Stop recording";
      button.className = "button button--danger";
      const elapsed = formatElapsed(status.elapsed_ms ?? 0);
      pill.textContent = `Recording · ${elapsed} · ${status.source ?? ""}`;
      pill.className = "status-pill status-pill--warning";
      $("rec-source").textContent = status.source ? status.source : "Manual recording";
      $("rec-elapsed").textContent = elapsed;
      $("rec-banner").hidden = false;
      $("rec-live").hidden = liveState.draftId === null;
      $("import-btn").hidden = true;
    } else {
      recording = false;
      button.textContent = "Start recording";
      button.className = "button button--primary";
      pill.textContent = recorderError === null ? "Idle" : `Error: ${recorderError}`;
      pill.className = recorderError === null ? "status-pill" : "status-pill status-pill--error";
      $("rec-banner").hidden = true;
      $("echo-hint").hidden = true;
      $("meeting-link-btn").hidden = true;
      $("import-btn").hidden = false;
      clearLevel($<HTMLCanvasElement>("rec-meter"));
    }
  };

  const poll = async (): Promise<void> => {
    try {
      const status = await invoke<{ state?: string; elapsed_ms?: number; source?: string }>("capture_status");
      pollFailing = false;
      if (live()) applyState(status ?? {});
    } catch (error) {
      if (!pollFailing) console.warn("capture_status poll failed; suppressing further ticks", errorText(error));
      pollFailing = true;
    }
  };

  // Only while idle: a running recording already has its input. A start that failed shows the banner with
  // its reason, also where the devices cannot be listed (no sound server).
  const checkMic = async (): Promise<void> => {
    if (starting) return;
    const status = await quietly<{ any_device_available?: boolean } | null>("mic_status", null);
    if (!live() || (status === null && recorderError === null)) return;
    const unavailable = status?.any_device_available === false ? "" : null;
    const reason = recorderError !== null ? `Recording could not start: ${recorderError}` : unavailable;
    const line = $("mic-reason");
    line.textContent = reason ?? "";
    line.hidden = !reason;
    $("mic-banner").hidden = reason === null || recording;
  };

  const showRecorderError = (error: unknown, atStart: boolean): void => {
    recorderError = errorText(error);
    const pill = $("rec-pill");
    pill.textContent = `Error: ${recorderError}`;
    pill.className = "status-pill status-pill--error";
    if (atStart) void checkMic();
  };

  const start = async (): Promise<void> => {
    const button = $<HTMLButtonElement>("record-btn");
    starting = true;
    button.disabled = true;
    recorderError = null;
    let failure: unknown = null;
    try {
      await invoke("start_capture", { options: {} });
    } catch (error) {
      failure = error;
    } finally {
      starting = false;
      button.disabled = false;
      if (failure !== null) showRecorderError(failure, true);
      await poll();
    }
  };

  const stop = async (button: HTMLButtonElement): Promise<void> => {
    button.disabled = true;
    try {
      await invoke("stop_capture", { options: {} });
      await loadNotes();
    } catch (error) {
      showRecorderError(error, false);
    } finally {
      button.disabled = false;
      await poll();
    }
  };

  // --- the list ---
  const noteById = (id: string): NoteSummary | undefined => meetings.find((note) => note.id === id);

  // Fixed at the start of a drawing: rows added later look like the first ones even if the mode changed since.
  const rowsNow = (): ((note: NoteSummary) => string) => {
    const selectMode = selecting;
    return (note) => rowMarkup(note, selectMode, selected.has(note.id));
  };
  const fill = new MeetingFill(list);
  onCleanup(() => fill.reset());
  // The months of the last drawing, for a header that expands its month later.
  let drawnMonths = new Map<string, NoteSummary[]>();
  // Counts the drawings: the rest of one begun with its first screen is dropped once another began.
  let drawing = 0;

  const sections = (months: Iterable<[string, NoteSummary[]]>, opened: (key: string) => boolean): string => {
    const markup: string[] = [];
    for (const [key, notesOfMonth] of months) {
      const open = opened(key);
      markup.push(
        `<section class="month${open ? "" : " month--collapsed"}" data-month="${key}"><h3 class="month__head"><button type="button" class="month__toggle" aria-expanded="${open}">${icon(
          "chevron-down",
        )}<span>${escapeHtml(monthName(key))} · ${notesOfMonth.length}</span></button></h3><ul class="month__rows"></ul></section>`,
      );
    }
    return markup.join("");
  };

  // The rows of the open months among `drawn` (sections of `months`): `now` of them at once, the rest later.
  const addRows = (
    drawn: Iterable<HTMLElement>,
    months: Map<string, NoteSummary[]>,
    markup: (note: NoteSummary) => string,
    now: number,
  ): void => {
    for (const section of drawn) {
      if (section.classList.contains("month--collapsed")) continue;
      const rows = section.querySelector<HTMLElement>(".month__rows")!;
      now -= fill.add(rows, months.get(section.dataset.month!)!, markup, now);
    }
  };

  // The first time the whole list is drawn, its months start folded but the newest.
  const foldNew = (keys: Iterable<string>, newest: string | undefined): void => {
    for (const key of keys) if (!(key in collapsed)) collapsed[key] = key !== newest;
    writeCollapsed(collapsed);
  };

  // Every month's header and a screenful of rows at once, the rest of the rows later. `keep`: a scroll offset
  // about to be restored; the rows down to it are drawn at once.
  const drawAll = (
    notes: NoteSummary[],
    isSearch: boolean,
    keep: number,
    months = groupByMonth(notes),
    folding = !isSearch && !fullListDrawn,
  ): void => {
    drawing++;
    if (folding) {
      fullListDrawn = true;
      foldNew(months.keys(), months.keys().next().value);
    }
    fill.reset();
    list.innerHTML = sections(months, (key) => isSearch || !collapsed[key]);
    shown = notes;
    drawnMonths = months;
    addRows(list.querySelectorAll<HTMLElement>(".month"), months, rowsNow(), FIRST_ROWS);
    if (keep > 0) fill.drawTo(keep + 2 * window.innerHeight);
  };

  // The whole list's first screen alone, from its leading `notes`, so that it shows before the other months
  // are grouped and drawn; null when those notes do not show it whole.
  const drawFirstScreen = (notes: NoteSummary[]): FirstScreen | null => {
    const folding = !fullListDrawn;
    const opened = (key: string, index: number): boolean => !(key in collapsed ? collapsed[key] : folding && index > 0);
    const months = firstScreenMonths(notes, opened, FIRST_ROWS);
    if (!months) return null;
    const id = ++drawing;
    if (folding) {
      fullListDrawn = true;
      foldNew(months.keys(), months.keys().next().value);
    }
    fill.reset();
    fill.hold();
    list.innerHTML = sections(months, (key) => !collapsed[key]);
    shown = notes;
    drawnMonths = months;
    const markup = rowsNow();
    addRows(list.querySelectorAll<HTMLElement>(".month"), months, markup, SCREEN_ROWS);
    fill.drawTo(window.innerHeight, FIRST_ROWS - SCREEN_ROWS, SCREEN_ROWS);
    // A task queued from a frame's callbacks runs once that frame is on screen.
    const painted = new Promise<void>((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    return { drawing: id, months, folding, markup, painted };
  };

  // The other months of the whole list `notes` once its first screen is shown. The first screen came from
  // leading notes that looked whole: if the whole list groups them otherwise, it is drawn afresh.
  const drawRest = async (notes: NoteSummary[], first: FirstScreen): Promise<void> => {
    await first.painted;
    if (first.drawing !== drawing || !live()) return;
    const months = groupByMonth(notes);
    const keys = [...months.keys()];
    const drawn = [...first.months];
    if (!drawn.every(([key, notesOfMonth], i) => keys[i] === key && months.get(key)!.length === notesOfMonth.length)) {
      drawAll(notes, false, 0, months, first.folding);
      return;
    }
    const rest = keys.slice(drawn.length);
    if (first.folding) foldNew(rest, undefined);
    list.insertAdjacentHTML(
      "beforeend",
      sections(
        rest.map((key) => [key, months.get(key)!]),
        (key) => !collapsed[key],
      ),
    );
    shown = notes;
    drawnMonths = months;
    addRows([...list.querySelectorAll<HTMLElement>(".month")].slice(drawn.length), months, first.markup, 0);
    fill.release();
  };

  function listNotes(): Listing {
    let showed = (): void => {};
    const listing: Listing = {
      notes: Promise.resolve([]),
      first: null,
      shown: new Promise((resolve) => (showed = resolve)),
    };
    listing.notes = invoke<NoteSummary[]>("list_notes", {}, (items) => {
      // Only the whole list at the page's top starts with its first screen.
      const atTop = window.scrollY === 0 && (scrollToRestore() ?? 0) === 0;
      if (!live() || search.value.trim() !== "" || !atTop) return Promise.resolve();
      listing.first = drawFirstScreen(items as NoteSummary[]);
      void listing.first?.painted.then(showed);
      return listing.first?.painted;
    });
    listing.notes.then(showed, showed);
    return listing;
  }

  // `first`: the first screen already drawn from the leading notes of this list's reply, if any.
  const drawList = async (
    notes: NoteSummary[],
    isSearch: boolean,
    keep = 0,
    first: FirstScreen | null = null,
  ): Promise<void> => {
    if (!isSearch && keep === 0) {
      const screen = first?.drawing === drawing ? first : drawFirstScreen(notes);
      if (screen) return drawRest(notes, screen);
    }
    drawAll(notes, isSearch, keep);
  };

  // One listener for every check box and one for every month header, drawn now or later.
  list.addEventListener("change", (event) => {
    const box = event.target as HTMLInputElement;
    if (!box.matches(".row__check")) return;
    const id = box.dataset.noteId!;
    if (box.checked) selected.add(id);
    else selected.delete(id);
    confirmingDelete = false;
    updateSelectionBar();
  });
  list.addEventListener("click", (event) => {
    const toggle = (event.target as Element).closest<HTMLButtonElement>(".month__toggle");
    const section = toggle?.closest<HTMLElement>(".month");
    if (!toggle || !section) return;
    const key = section.dataset.month!;
    const rows = section.querySelector<HTMLElement>(".month__rows")!;
    const expand = section.classList.contains("month--collapsed");
    section.classList.toggle("month--collapsed", !expand);
    toggle.setAttribute("aria-expanded", String(expand));
    if (expand) {
      fill.add(rows, drawnMonths.get(key) ?? [], rowsNow());
    } else {
      fill.stop(rows);
      setTimeout(() => {
        if (section.classList.contains("month--collapsed")) rows.innerHTML = "";
      }, 250);
    }
    collapsed = { ...collapsed, [key]: !expand };
    writeCollapsed(collapsed);
  });

  const quoted = (query: string): string => `"${query}"`;

  const showText = (markup: string): void => {
    drawing++;
    fill.reset();
    list.innerHTML = markup;
    shown = [];
  };

  // `keep`, `first`: as for drawing the list.
  const applySearch = async (keep = 0, first: FirstScreen | null = null): Promise<void> => {
    const query = search.value;
    const sequence = ++searchSequence;
    const status = $("search-status");
    const clear = $("search-clear");
    if (query.trim() === "") {
      clear.hidden = query === "";
      status.hidden = true;
      if (meetings.length === 0) {
        showText(`<p class="empty">No meetings yet. Press <strong>Start recording</strong> to capture one.</p>`);
      } else {
        await drawList(meetings, false, keep, first);
      }
      return;
    }
    clear.hidden = false;
    // The core's search covers the words of every note (My notes and action items too) and
    // answers summaries, ranked: its hits come first, as the list knows them, then the notes
    // whose title, tags or people hold every word.
    const hits = await quietly<NoteSummary[]>("search_notes", [], { query, limit: 200 });
    if (sequence !== searchSequence || !live()) return;
    const known = new Map(meetings.map((note) => [note.id, note]));
    const matches = (Array.isArray(hits) ? hits : [])
      .filter((hit) => typeof hit?.id === "string")
      .map((hit) => known.get(hit.id) ?? hit);
    const found = new Set(matches.map((note) => note.id));
    const terms = query.toLowerCase().split(/\s+/).filter(Boolean);
    for (const note of meetings) {
      if (found.has(note.id)) continue;
      const text = [note.title, note.summary_line ?? "", ...(note.tags ?? []), ...(note.participants ?? [])]
        .join(" ")
        .toLowerCase();
      if (terms.every((term) => text.includes(term))) matches.push(note);
    }
    if (matches.length === 0) {
      showText(`<p class="empty">No meetings match ${escapeHtml(quoted(query))}. Try a name, tag, or person.</p>`);
      status.textContent = `No results for ${quoted(query)}`;
    } else {
      void drawList(matches, true, keep);
      status.textContent = `${matches.length} ${matches.length === 1 ? "result" : "results"} for ${quoted(query)}`;
    }
    status.hidden = false;
  };

  // `offset`: where the user is, kept while the list is drawn again.
  const loadNotes = async (listing = listNotes(), offset = window.scrollY): Promise<void> => {
    try {
      const notes = await listing.notes;
      if (!live()) return;
      meetings = Array.isArray(notes) ? notes : [];
    } catch (error) {
      if (live()) {
        fill.reset();
        list.textContent = `Failed to load notes: ${errorText(error)}`;
      }
      return;
    }
    if (selected.size > 0) {
      const listed = new Set(meetings.map((note) => note.id));
      for (const id of [...selected]) if (!listed.has(id)) selected.delete(id);
    }
    if (meetings.length === 0 && selecting) setSelecting(false, false);
    // The frame scrolls back to where the user was once the page has rendered. From the top, the user may
    // have scrolled the first screen while the rest was drawn.
    await applySearch(Math.max(offset, scrollToRestore() ?? 0), listing.first);
    if (offset > 0) window.scrollTo({ top: offset, behavior: "instant" });
  };

  const refreshSoon = (): void => {
    if (refreshTimer !== undefined) return;
    refreshTimer = setTimeout(() => {
      refreshTimer = undefined;
      void loadNotes();
    }, 150);
    addViewTimer(refreshTimer);
  };

  // A row's status cell drawn again where it is on the page; rows drawn later take the state as it is then.
  const repaintStatus = (id: string): void => {
    const note = noteById(id);
    const cell = note ? list.querySelector(`[data-note-id="${CSS.escape(id)}"] .row__status`) : null;
    if (note && cell) cell.innerHTML = statusCell(note);
  };

  const updateRow = (id: string): void => {
    const note = noteById(id);
    const cell = note && shown.includes(note) ? list.querySelector(`[data-note-id="${CSS.escape(id)}"] .row__status`) : null;
    if (note && cell) cell.innerHTML = statusCell(note);
    else if (!note || !fill.pending(id)) refreshSoon();
  };

  // --- selection and deletion ---
  const updateSelectionBar = (): void => {
    $("selection-count").textContent = `${selected.size} selected`;
    const button = $<HTMLButtonElement>("delete-btn");
    button.disabled = selected.size === 0;
    button.textContent = confirmingDelete ? `Delete ${selected.size} permanently?` : "Delete";
  };

  function setSelecting(on: boolean, reload = true): void {
    selecting = on;
    selected.clear();
    confirmingDelete = false;
    $("select-btn").textContent = on ? "Done" : "Select";
    $("selection-bar").hidden = !on;
    updateSelectionBar();
    if (reload) void loadNotes();
  }

  const deleteSelected = async (): Promise<void> => {
    const button = $<HTMLButtonElement>("delete-btn");
    if (!confirmingDelete) {
      confirmingDelete = true;
      updateSelectionBar();
      return;
    }
    const ids = [...selected];
    button.disabled = true;
    button.textContent = "Deleting…";
    try {
      await invoke("delete_notes", { ids });
      for (const id of ids) {
        transcriptionStates.delete(id);
        transcriptionProgress.delete(id);
      }
      setSelecting(false);
    } catch (error) {
      confirmingDelete = false;
      updateSelectionBar();
      $("selection-count").textContent = `Delete failed: ${errorText(error)}`;
      button.disabled = false;
      void loadNotes();
    }
  };

  // --- import ---
  const runImport = async (): Promise<void> => {
    try {
      const answer = await invoke<unknown>("import_audio");
      if (answer === null || answer === undefined || answer === "" || (Array.isArray(answer) && answer.length === 0)) return;
      showToast("Importing — this will appear in your meetings shortly");
      await loadNotes();
    } catch (error) {
      const { kind, message } = (error ?? {}) as { kind?: unknown; message?: unknown };
      const { title, text } = importErrorFor(typeof kind === "string" ? kind : "read_failure", message);
      const dialog = openDialog("import-error", title);
      const paragraph = document.createElement("p");
      paragraph.textContent = text;
      dialog.body.append(paragraph);
      const ok = document.createElement("button");
      ok.type = "button";
      ok.className = "button button--primary";
      ok.textContent = "OK";
      ok.addEventListener("click", dialog.close);
      dialog.footer.append(ok);
      ok.focus();
    }
  };

  // --- transcription banner ---
  const showTranscription = (id: string, state: string, error: string): void => {
    const banner = $("tx-banner");
    const label = $("tx-label");
    const errorLine = $("tx-error");
    const retry = $("tx-retry");
    const download = $("tx-download");
    if (state === "running") {
      banner.hidden = true;
      errorLine.hidden = true;
      retry.hidden = true;
      download.hidden = true;
      updateRow(id);
    } else if (state === "done") {
      label.textContent = "Transcript ready.";
      errorLine.hidden = true;
      retry.hidden = true;
      download.hidden = true;
      banner.hidden = false;
      void notify("Kelvanto", "Transcript is ready.");
      updateRow(id);
      void loadNotes();
      addViewTimer(
        setTimeout(() => {
          if (transcriptionStates.get(id)?.state === "done") banner.hidden = true;
        }, 4000),
      );
    } else if (isModelNotFound(error)) {
      updateRow(id);
      label.textContent = "Transcription model not installed.";
      errorLine.textContent = "";
      errorLine.hidden = true;
      retry.hidden = true;
      download.hidden = false;
      banner.hidden = false;
      void notify("Kelvanto", "Recording saved. Download the local model to transcribe it.");
    } else {
      updateRow(id);
      label.textContent = "Transcription failed.";
      errorLine.textContent = error;
      errorLine.hidden = error === "";
      retry.hidden = false;
      download.hidden = true;
      banner.hidden = false;
      void notify("Kelvanto", "Transcription failed. The recording is saved — retry from the app.");
    }
  };

  const retryLast = async (): Promise<void> => {
    const id = lastNote;
    if (id === null) return;
    transcriptionStates.set(id, { state: "running" });
    updateRow(id);
    try {
      await invoke("retry_transcription", { noteId: id });
    } catch (error) {
      transcriptionStates.set(id, { state: "failed", error: errorText(error) });
      if (live()) showTranscription(id, "failed", errorText(error));
    }
  };

  // --- events ---
  type Payload = Record<string, unknown> | null;
  const on = (event: string, handler: (payload: Payload) => void): void => {
    onCleanup(listen<Payload>(event, (payload) => handler(payload && typeof payload === "object" ? payload : null)));
  };
  const text = (value: unknown): string => (typeof value === "string" ? value : "");

  on("capture:started", () => {
    recorderError = null;
    faultShown = false;
    void poll();
    void lookUpMeetingLink();
    for (const id of ["mic-banner", "silent-banner", "route-banner"]) $(id).hidden = true;
    void quietly<{ system_audio_enabled?: boolean } | null>("get_settings", null).then((settings) => {
      if (live()) $("echo-hint").hidden = settings?.system_audio_enabled !== true;
    });
    void checkMic();
  });
  on("capture:stopped", (payload) => {
    const id = text((payload?.note as Record<string, unknown> | undefined)?.id);
    if (id && !transcriptionStates.has(id)) transcriptionStates.set(id, { state: "running" });
    for (const banner of ["silent-banner", "route-banner", "echo-hint"]) $(banner).hidden = true;
    void poll();
    void loadNotes();
    void checkMic();
  });
  // Shown until the next recording starts: the note it names keeps the fault.
  on("capture:fault", (payload) => {
    const message = text(payload?.message);
    if (!message) return;
    faultShown = true;
    $("silent-headline").textContent = "The last recording has a problem.";
    $("silent-text").textContent = message;
    $("silent-banner").hidden = false;
  });
  on("capture:level", (payload) => {
    if (recording) drawLevel($<HTMLCanvasElement>("rec-meter"), Number(payload?.rms) || 0);
  });
  on("capture:lane_silent", (payload) => {
    const banner = $("silent-banner");
    if (payload?.silent === false || payload?.lane === undefined || payload?.lane === null) {
      // The all-clear the level loop sends as a recording ends leaves the stopped note's fault alone.
      if (!faultShown) banner.hidden = true;
      return;
    }
    if (payload.gone === true) {
      const source = payload.lane === "system" ? "the system audio" : "your microphone";
      $("silent-headline").textContent = `Kelvanto no longer receives audio from ${source}.`;
      $("silent-text").textContent =
        "The device may have been unplugged or removed. The recording goes on and keeps its time with silence; stop it and check your input in Settings.";
    } else if (payload.lane === "system") {
      $("silent-headline").textContent = "We're not hearing the other participants.";
      $("silent-text").textContent =
        "Your mic is recording, but the system-audio lane is silent — the remote side won't be in this recording. Check that meeting audio is playing through your device's output and that Kelvanto has Screen Recording permission.";
    } else {
      $("silent-headline").textContent = "We're not hearing your microphone.";
      $("silent-text").textContent =
        "System audio is recording, but your mic lane is silent — your voice won't be in this recording. Check your microphone and input selection in Settings.";
    }
    banner.hidden = false;
  });
  on("capture:output_route_risky", (payload) => {
    $("route-text").textContent = `Your device's audio output is "${text(payload?.device_name)}" (${text(
      payload?.transport,
    )}), which Kelvanto can't capture — the other participants won't be in this recording. Switch your output to the built-in speakers (or a wired/USB device) to record them. Your microphone is still being recorded.`;
    $("route-banner").hidden = false;
  });
  on("mic:devices_changed", () => void checkMic());
  on("mic:fell_back_to_default", () => void checkMic());
  on("transcription:status", (payload) => {
    const id = text(payload?.note_id);
    if (!id) return;
    const state = text(payload?.state);
    const error = text(payload?.error);
    transcriptionStates.set(id, {
      state: state as "running" | "done" | "failed",
      providerId: text(payload?.provider_id) || null,
      error: error || null,
    });
    lastNote = id;
    if (state !== "running") transcriptionProgress.delete(id);
    showTranscription(id, state, error);
  });
  on("transcription:progress", (payload) => {
    const id = text(payload?.note_id);
    if (!id) return;
    transcriptionProgress.set(id, { phase: text(payload?.phase) || null, pct: Number(payload?.pct) });
    if (transcriptionStates.get(id)?.state !== "running") transcriptionStates.set(id, { state: "running" });
    updateRow(id);
  });
  on("enrichment:status", (payload) => {
    const id = text(payload?.note_id);
    if (!id) return;
    if (payload?.state === "running") {
      analysisStates.set(id, "running");
      if (!analysisProgress.has(id)) analysisProgress.set(id, { phase: "preparing", pct: -1 });
    } else {
      analysisProgress.delete(id);
      if (payload?.state === "failed") analysisStates.set(id, "failed");
      else analysisStates.delete(id);
    }
    updateRow(id);
  });
  on("enrichment:progress", (payload) => {
    const id = text(payload?.note_id);
    if (!id) return;
    analysisProgress.set(id, payload as PhaseProgress);
    analysisStates.set(id, "running");
    updateRow(id);
  });

  const lookUpMeetingLink = async (): Promise<void> => {
    const button = $("meeting-link-btn");
    try {
      const context = await invoke<{ applied?: boolean; meeting_link?: { url?: string; app?: string } | null }>(
        "calendar_context_for_now",
      );
      if (!live()) return;
      const url = context?.applied === true ? context.meeting_link?.url : undefined;
      if (typeof url === "string" && url !== "") {
        meetingLinkUrl = url;
        const app = context?.meeting_link?.app;
        button.querySelector("span")!.textContent = app ? `Copy ${app} link` : "Copy meeting link";
        button.hidden = false;
      } else {
        button.hidden = true;
      }
    } catch (error) {
      console.warn("calendar_context_for_now failed", errorText(error));
      if (live()) button.hidden = true;
    }
  };

  // --- controls ---
  $("record-btn").addEventListener("click", () => {
    if (recording) void stop($<HTMLButtonElement>("record-btn"));
    else slots.withRecordingConsent(() => void start());
  });
  $("rec-stop").addEventListener("click", () => void stop($<HTMLButtonElement>("rec-stop")));
  $("import-btn").addEventListener("click", () => slots.withRecordingConsent(() => void runImport()));
  $("tx-retry").addEventListener("click", () => void retryLast());
  $("tx-download").addEventListener("click", async () => {
    const button = $<HTMLButtonElement>("tx-download");
    // Asked before the button is disabled, which takes its focus: the dialog gives the focus back to it.
    const offered = slots.offerTranscriptionModel(() => void retryLast());
    button.disabled = true;
    try {
      await offered;
    } finally {
      button.disabled = false;
    }
  });
  $("meeting-link-btn").addEventListener("click", async () => {
    showToast((await writeClipboard(meetingLinkUrl)) ? "Meeting link copied" : meetingLinkUrl);
  });
  $("select-btn").addEventListener("click", () => setSelecting(!selecting));
  $("selection-cancel").addEventListener("click", () => setSelecting(false));
  $("delete-btn").addEventListener("click", () => void deleteSelected());

  const clearSearch = (): void => {
    clearTimeout(searchTimer);
    searchSequence++;
    search.value = "";
    void applySearch();
  };
  search.addEventListener("input", () => {
    $("search-clear").hidden = search.value === "";
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => void applySearch(), 200);
  });
  search.addEventListener("keydown", (event) => {
    if (event.key !== "Escape") return;
    if (search.value !== "") {
      event.preventDefault();
      clearSearch();
    } else {
      search.blur();
    }
  });
  $("search-clear").addEventListener("click", () => {
    clearSearch();
    search.focus();
  });

  const onKey = (event: KeyboardEvent): void => {
    if ((event.metaKey || event.ctrlKey) && event.key.toLowerCase() === "f") {
      event.preventDefault();
      search.focus();
      search.select();
      return;
    }
    if (event.key === "/" && !event.metaKey && !event.ctrlKey && !event.altKey) {
      const target = event.target as HTMLElement | null;
      const typing =
        target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target?.isContentEditable;
      if (!typing) {
        event.preventDefault();
        search.focus();
      }
    }
  };
  const onFocus = (): void => void checkMic();
  window.addEventListener("keydown", onKey);
  window.addEventListener("focus", onFocus);
  onCleanup(() => {
    window.removeEventListener("keydown", onKey);
    window.removeEventListener("focus", onFocus);
    clearTimeout(searchTimer);
  });

  // The page was just built: no offset of its own to keep (the frame restores a remembered one), and
  // none read, which would lay the page out before the list is in it.
  const runningJobs = loadRunningJobs();
  const loaded = Promise.all([
    loadNotes(firstListing, 0).then(async () => {
      const changed = await runningJobs;
      if (live()) for (const id of changed ?? []) repaintStatus(id);
    }),
    // The first screen comes first; the recorder's state and the microphone are asked once it shows.
    firstListing.shown.then(() => (live() ? Promise.all([poll(), checkMic()]) : undefined)),
  ]);
  // While the core answers.
  prepareFormats();
  await loaded;
  if (!live()) return;
  void refreshContactsBadge();
  // Awaited, so that a remembered scroll position is restored with the set-up card in place.
  const tookOver = await slots.firstRunSetup();
  if (!tookOver && live()) slots.showSetupOffers();
  addViewTimer(
    setInterval(() => {
      if (recording) void poll();
    }, 500),
  );
}
