// The page of a running recording at "#/live": level, elapsed time, the provisional transcript by speaker band,
// topics, action items and the user's notes; at the stop it hands over to the new note.
import { invoke, listen } from "../bridge";
import { pageHeader, registerRouteLabel } from "../frame/app_frame";
import { escapeHtml, formatDateTime, formatElapsed } from "../frame/formats";
import { emptyLiveState, LiveActionItem, liveState } from "../frame/live_state";
import { startView, transcriptionStates } from "../frame/state";
import { errorText, icon, logFailure, quietly, showToast } from "../frame/ui_helpers";
import { highlightMatches } from "./find_highlight";
import { clearLevel, drawLevel } from "./level_meter";
import { LiveGroup, LiveGrouping, signatureOf } from "./live_grouping";
import { attachSuggestions } from "./suggestion_list";
import { transcriptTime } from "./transcript_text";

// Owned by one opening and released by the next one, not by leaving the page: a stop while another page
// is shown must still lead to the new note.
let releases: Array<() => void> = [];

const $ = <T extends HTMLElement = HTMLElement>(id: string): T | null => document.getElementById(id) as T | null;

function layout(): string {
  return `${pageHeader("Meeting")}<section class="page live" id="live-view">
<div class="live__banner" role="status" aria-live="polite"><span class="rec-dot" aria-hidden="true"></span>Recording
  <canvas id="live-level" width="96" height="20" aria-hidden="true"></canvas>
  <span id="live-source">—</span><span id="live-elapsed" aria-label="Elapsed time">00:00</span>
  <button type="button" class="button button--danger" id="live-stop">Stop recording</button></div>
<p class="banner banner--warning" id="live-lane-gone" role="alert" hidden></p>
<h2 id="live-title">New Meeting</h2><p class="muted" id="live-meta"></p>
<div class="live__columns">
  <section class="live__transcript">
    <div class="section-head"><h3>Live Transcript</h3><span class="pill pill--warning" id="live-pill">Live</span>
      <button type="button" class="icon-button" id="live-find-toggle" aria-label="Find in transcript" title="Find in transcript (Ctrl+F)">${icon("magnifying-glass")}</button></div>
    <div class="find-bar" id="live-find" hidden>
      <input type="search" id="live-find-field" aria-label="Find in transcript" placeholder="Find in transcript…" autocomplete="off" spellcheck="false">
      <span id="live-find-count"></span>
      <button type="button" class="icon-button" id="live-find-prev" aria-label="Previous match" title="Previous match (⇧↩)" disabled>${icon("chevron-up")}</button>
      <button type="button" class="icon-button" id="live-find-next" aria-label="Next match" title="Next match (↩)" disabled>${icon("chevron-down")}</button>
      <button type="button" class="icon-button" id="live-find-close" aria-label="Close find" title="Close find">${icon("xmark")}</button>
    </div>
    <div class="live__panel" id="live-panel" role="log" aria-live="polite" aria-label="Live transcript"><p class="muted" id="live-listening">Listening…</p><div id="live-groups"></div></div>
  </section>
  <section class="live__topics" aria-label="Meeting topics">
    <div class="section-head"><h3>Topics</h3><span class="muted" id="live-topic-count">0</span></div>
    <ul id="live-topics"></ul><p class="muted" id="live-topics-empty">Topics will appear as the conversation develops.</p>
    <div class="live__add"><input type="text" class="input" id="live-topic-field" aria-label="Add a topic" placeholder="Add a topic…">
      <button type="button" class="button" id="live-topic-add">${icon("plus", undefined, "system")}Add</button></div>
  </section>
</div>
<section class="live__actions"><div class="section-head"><h3>Action Items</h3><button type="button" class="button" id="live-action-open">${icon("plus", undefined, "system")}Add</button></div>
  <ul id="live-action-list"></ul>
  <div class="live__action-form" id="live-action-form" hidden>
    <input type="text" class="input" id="live-action-text" placeholder="What needs to be done?" aria-label="What needs to be done?">
    <input type="text" class="input" id="live-action-owner" placeholder="Owner" aria-label="Owner">
    <input type="text" class="input" id="live-action-due" placeholder="Due date" aria-label="Due date">
    <button type="button" class="button button--primary" id="live-action-add">Add</button><button type="button" class="button" id="live-action-cancel">Cancel</button>
  </div>
</section>
<section class="note__mine"><h2>My notes</h2><textarea id="live-notes" rows="4" aria-label="My notes" placeholder="Add your own notes here…"></textarea></section>
</section>`;
}

class LiveView {
  private readonly grouping = new LiveGrouping();
  private signature: string | null = null;
  private drawnCount = 0;
  private startedAt: number | null = null;
  private follow = true;
  private current: number | null = null;
  private topicSaving = false;
  private topicPending = false;
  private correcting = false;
  private contacts: Promise<Array<{ name: string; voiceId: number | null }>> | null = null;

  constructor(private readonly draftId: string) {}

  private isShown(): boolean {
    return $("live-view") !== null && liveState.draftId === this.draftId;
  }

  private setPill(text: string, style: "warning" | "muted"): void {
    const pill = $("live-pill");
    if (!pill) return;
    pill.textContent = text;
    pill.className = `pill pill--${style}`;
  }

  drawTranscript(): void {
    const panel = $("live-panel");
    const groupsHost = $("live-groups");
    if (!panel || !groupsHost) return;
    if (liveState.partials.length === 0) {
      groupsHost.innerHTML = "";
      $("live-listening")!.hidden = false;
      this.signature = null;
      this.drawnCount = 0;
      this.grouping.reset();
      return;
    }
    if (this.correcting) return;
    const groups = this.grouping.update(liveState.partials, liveState.bands, liveState.bandsGeneration);
    const signature = signatureOf(groups);
    if (signature === this.signature && !this.findOpen()) return;
    $("live-listening")!.hidden = true;
    const grew = liveState.partials.length > this.drawnCount;
    const parts = signature.split("|");
    const kept = this.signature === null || this.findOpen() ? 0 : this.unchangedGroups(this.signature.split("|"), parts);
    // Groups before the first changed one stay on screen: a long meeting redraws only its tail.
    while (groupsHost.children.length > kept) groupsHost.lastElementChild!.remove();
    groupsHost.insertAdjacentHTML("beforeend", groups.slice(kept).map((group) => this.groupMarkup(group)).join(""));
    if (grew) groupsHost.querySelector(".live-group:last-child p:last-child")?.classList.add("live__enter");
    this.signature = signature;
    this.drawnCount = liveState.partials.length;
    this.highlight();
    if (this.follow) panel.scrollTop = panel.scrollHeight;
  }

  private unchangedGroups(before: string[], after: string[]): number {
    let same = 0;
    while (same < before.length && same < after.length && before[same] === after[same]) same++;
    return same;
  }

  private groupMarkup(group: LiveGroup): string {
    let chip = "";
    if (group.name !== null || group.label) {
      const colour = group.speaker === null ? 0 : ((group.speaker % 8) + 8) % 8;
      const text = group.name ?? `Speaker ${group.label}`;
      const tip =
        group.name !== null
          ? "Recognized voice — provisional until the recording is saved"
          : "Provisional speaker — may change as the recording continues";
      const correctable =
        group.speaker === null
          ? ""
          : ` role="button" tabindex="0" data-speaker="${group.speaker}" data-label="${escapeHtml(group.label ?? "")}" data-name="${escapeHtml(group.name ?? "")}"`;
      chip = `<span class="chip speaker-colour-${colour}"${correctable} title="${escapeHtml(tip)}${group.speaker === null ? "" : ". Click to reassign"}">${escapeHtml(text)}</span>`;
    }
    const start = group.partials[0].start;
    const wall = this.startedAt === null ? "" : ` title="${escapeHtml(new Date(this.startedAt + start).toLocaleTimeString())}"`;
    const cls = group.label ? "live-group" : "live-group live-group--unlabelled";
    return `<div class="${cls}"><div class="live-group__head">${chip}<span class="muted"${wall}>${transcriptTime(start)}</span></div>${group.partials
      .map((partial) => `<p>${escapeHtml(partial.text)}</p>`)
      .join("")}</div>`;
  }

  private contactList(): Promise<Array<{ name: string; voiceId: number | null }>> {
    this.contacts ??= invoke<Array<{ name?: unknown; voice_id?: unknown }>>("list_contacts")
      .then((list) =>
        (Array.isArray(list) ? list : [])
          .filter((contact) => typeof contact.name === "string" && contact.name !== "")
          .map((contact) => ({ name: contact.name as string, voiceId: typeof contact.voice_id === "number" ? contact.voice_id : null })),
      )
      .catch(() => []);
    return this.contacts;
  }

  wireCorrections(): void {
    const host = $("live-groups")!;
    const start = (chip: HTMLElement | null): void => {
      if (chip?.dataset.speaker !== undefined) void this.correct(chip);
    };
    host.addEventListener("click", (event) => start((event.target as Element).closest<HTMLElement>("[data-speaker]")));
    host.addEventListener("keydown", (event) => {
      if (event.key !== "Enter" && event.key !== " ") return;
      const chip = (event.target as Element).closest<HTMLElement>(".chip[data-speaker]");
      if (!chip) return;
      event.preventDefault();
      start(chip);
    });
  }

  private async correct(chip: HTMLElement): Promise<void> {
    if (this.correcting) return;
    this.correcting = true;
    const speaker = Number(chip.dataset.speaker);
    const form = document.createElement("span");
    form.className = `live-correct ${[...chip.classList].filter((c) => c.startsWith("speaker-colour-")).join(" ")}`;
    form.innerHTML = `<input type="text" class="input" aria-label="Speaker name">
<button type="button" class="icon-button" data-confirm aria-label="Confirm speaker name" title="Confirm speaker name">${icon("check")}</button>
<button type="button" class="icon-button" data-cancel aria-label="Cancel speaker correction" title="Cancel speaker correction">${icon("xmark")}</button>
<label><input type="checkbox" data-consent disabled> Use a short voice sample to recognise this person in future meetings. Stored only on this computer.</label>`;
    const field = form.querySelector<HTMLInputElement>("input[type=text]")!;
    const consent = form.querySelector<HTMLInputElement>("[data-consent]")!;
    field.value = chip.dataset.name ?? "";
    if (!field.value) field.placeholder = `Speaker ${chip.dataset.label ?? ""}`;
    chip.replaceWith(form);
    field.focus();
    field.select();
    const contacts = await this.contactList();
    const names = [...new Set(contacts.map((c) => c.name))].sort((a, b) => a.localeCompare(b, undefined, { sensitivity: "base" }));
    const withVoice = (text: string) => contacts.find((c) => c.voiceId !== null && c.name.toLowerCase() === text.toLowerCase());
    const updateConsent = (): void => {
      consent.disabled = !withVoice(field.value.trim());
      if (consent.disabled) consent.checked = false;
    };
    attachSuggestions(field, () => names, (text) => {
      field.value = text;
      updateConsent();
    });
    field.addEventListener("input", updateConsent);
    const close = (): void => {
      this.correcting = false;
      this.redraw();
    };
    const submit = (): void => {
      const name = field.value.trim();
      if (name === "") return;
      const personId = contacts.find((c) => c.name.toLowerCase() === name.toLowerCase())?.voiceId ?? null;
      for (const band of liveState.bands) if (band.speaker === speaker) band.name = name;
      liveState.bandsGeneration++;
      close();
      void invoke("correct_live_speaker", { speaker, personId, name, consentEnroll: personId !== null && consent.checked }).catch(
        (error: unknown) => logFailure("correct_live_speaker", error),
      );
    };
    field.addEventListener("keydown", (event) => {
      if (event.defaultPrevented) return;
      if (event.key === "Enter") submit();
      else if (event.key === "Escape") close();
    });
    form.querySelector("[data-confirm]")!.addEventListener("click", submit);
    form.querySelector("[data-cancel]")!.addEventListener("click", close);
  }

  private findOpen(): boolean {
    return $("live-find")?.hidden === false;
  }

  private highlight(): void {
    const field = $<HTMLInputElement>("live-find-field");
    const count = $("live-find-count");
    const prev = $<HTMLButtonElement>("live-find-prev");
    const next = $<HTMLButtonElement>("live-find-next");
    if (!field || !count || !prev || !next || !this.findOpen()) return;
    const found = field.value === "" ? 0 : highlightMatches($("live-groups")!, field.value);
    prev.disabled = next.disabled = found === 0;
    if (field.value === "") {
      count.textContent = "";
      return;
    }
    if (found === 0) {
      count.textContent = "No matches";
      return;
    }
    if (this.current !== null && this.current >= found) this.current = found - 1;
    const marks = $("live-groups")!.querySelectorAll("mark");
    if (this.current !== null) marks[this.current].classList.add("find-current");
    count.textContent = this.current === null ? `${found} matches` : `${this.current + 1} of ${found}`;
  }

  private goTo(step: number): void {
    const marks = $("live-groups")?.querySelectorAll("mark");
    if (!marks || marks.length === 0) return;
    const n = marks.length;
    this.current = this.current === null ? (step > 0 ? 0 : n - 1) : (((this.current + step) % n) + n) % n;
    marks.forEach((mark) => mark.classList.remove("find-current"));
    marks[this.current].classList.add("find-current");
    marks[this.current].scrollIntoView({ block: "center", behavior: "smooth" });
    this.follow = false;
    $("live-find-count")!.textContent = `${this.current + 1} of ${n}`;
  }

  private redraw(): void {
    this.signature = null;
    this.drawTranscript();
  }

  openFind(): void {
    const bar = $("live-find");
    const field = $<HTMLInputElement>("live-find-field");
    if (!bar || !field) return;
    bar.hidden = false;
    field.focus();
    field.select();
    if (field.value !== "") {
      this.redraw();
      if (this.current === null && $("live-groups")!.querySelector("mark")) this.goTo(1);
    }
  }

  private closeFind(): void {
    $("live-find")!.hidden = true;
    this.current = null;
    $("live-find-count")!.textContent = "";
    $<HTMLButtonElement>("live-find-prev")!.disabled = $<HTMLButtonElement>("live-find-next")!.disabled = true;
    this.redraw();
    this.follow = true;
    const panel = $("live-panel")!;
    panel.scrollTop = panel.scrollHeight;
  }

  wireFind(): void {
    const field = $<HTMLInputElement>("live-find-field")!;
    $("live-find-toggle")!.addEventListener("click", () => (this.findOpen() ? this.closeFind() : this.openFind()));
    $("live-find-close")!.addEventListener("click", () => this.closeFind());
    $("live-find-prev")!.addEventListener("click", () => this.goTo(-1));
    $("live-find-next")!.addEventListener("click", () => this.goTo(1));
    field.addEventListener("input", () => {
      this.current = null;
      this.redraw();
      if ($("live-groups")!.querySelector("mark")) this.goTo(1);
      field.focus();
    });
    field.addEventListener("keydown", (event) => {
      if (event.key === "Enter") {
        event.preventDefault();
        this.goTo(event.shiftKey ? -1 : 1);
      } else if (event.key === "Escape") {
        event.preventDefault();
        this.closeFind();
      }
    });
    const panel = $("live-panel")!;
    panel.addEventListener("scroll", () => {
      this.follow = panel.scrollHeight - panel.scrollTop - panel.clientHeight < 40;
    });
  }

  drawTopics(): void {
    const list = $("live-topics");
    if (!list) return;
    list.innerHTML = liveState.topics
      .map(
        (topic, i) =>
          `<li>${escapeHtml(topic.text)} <span class="muted">${topic.source}</span>${
            topic.source === "manual"
              ? `<button type="button" class="icon-button" data-remove-topic="${i}" aria-label="Remove topic ${escapeHtml(topic.text)}" title="Remove topic ${escapeHtml(topic.text)}">${icon("xmark")}</button>`
              : ""
          }</li>`,
      )
      .join("");
    $("live-topic-count")!.textContent = String(liveState.topics.length);
    $("live-topics-empty")!.hidden = liveState.topics.length > 0;
  }

  private async saveTopics(): Promise<void> {
    this.topicPending = true;
    if (this.topicSaving) return;
    this.topicSaving = true;
    while (this.topicPending && liveState.draftId !== null) {
      this.topicPending = false;
      const topics = liveState.topics.filter((topic) => topic.source === "manual").map((topic) => topic.text);
      await invoke("set_manual_topics", { id: liveState.draftId, topics }).catch(() => undefined);
    }
    this.topicSaving = false;
  }

  wireTopics(): void {
    const field = $<HTMLInputElement>("live-topic-field")!;
    const add = (): void => {
      const text = field.value.trim();
      if (text === "" || liveState.topics.some((topic) => topic.text.toLowerCase() === text.toLowerCase())) return;
      liveState.topics.push({ text, source: "manual" });
      field.value = "";
      this.drawTopics();
      void this.saveTopics();
    };
    $("live-topic-add")!.addEventListener("click", add);
    field.addEventListener("keydown", (event) => event.key === "Enter" && add());
    $("live-topics")!.addEventListener("click", (event) => {
      const button = (event.target as Element).closest<HTMLElement>("[data-remove-topic]");
      if (!button) return;
      liveState.topics.splice(Number(button.dataset.removeTopic), 1);
      this.drawTopics();
      void this.saveTopics();
    });
  }

  drawActions(): void {
    const list = $("live-action-list");
    if (!list) return;
    if (liveState.actionItems.length === 0) {
      list.innerHTML = `<li class="muted">No action items yet</li>`;
      return;
    }
    list.innerHTML = liveState.actionItems
      .map((item, i) => {
        const deferred = item.status === "deferred";
        const cls = ["action", item.done ? "action--done" : "", deferred ? "action--deferred" : ""].join(" ").trim();
        return `<li class="${cls}" data-index="${i}"><input type="checkbox" data-done aria-label="Done"${item.done ? " checked" : ""}>
<span>${escapeHtml(item.text)}</span>${deferred ? ` <span class="badge badge--muted">${icon("clock-rotate-left")}deferred</span>` : ""}
<span class="muted">${escapeHtml(item.owner ?? "")}</span><span class="muted">${escapeHtml(item.due ?? "")}</span>
<details class="menu"><summary aria-label="More actions">${icon("ellipsis-vertical")}</summary>
<button type="button" class="button" data-defer>${deferred ? `${icon("play")}Resume` : `${icon("clock-rotate-left")}Defer`}</button>
<button type="button" class="button" data-remove>${icon("xmark")}Remove</button></details></li>`;
      })
      .join("");
  }

  private send(command: string, args: Record<string, unknown>): void {
    if (liveState.draftId === null) return;
    // The draft note keeps what the user typed; a write it refused must not look saved.
    void invoke(command, { id: liveState.draftId, ...args }).catch((error: unknown) => {
      logFailure(command, error);
      showToast(`Couldn't save the action item: ${errorText(error)}`);
    });
  }

  wireActions(): void {
    const list = $("live-action-list")!;
    list.addEventListener("change", (event) => {
      const box = event.target as HTMLInputElement;
      const index = Number(box.closest<HTMLElement>("[data-index]")?.dataset.index);
      const item = liveState.actionItems[index];
      if (!item) return;
      item.done = box.checked;
      item.source = "manual";
      if (box.checked && item.status === "deferred") item.status = "completed";
      this.drawActions();
      this.send("toggle_action_item_done", { index, done: item.done });
    });
    list.addEventListener("click", (event) => {
      const target = (event.target as Element).closest<HTMLElement>("[data-defer], [data-remove]");
      const index = Number(target?.closest<HTMLElement>("[data-index]")?.dataset.index);
      const item = liveState.actionItems[index];
      if (!target || !item) return;
      if (target.hasAttribute("data-remove")) {
        liveState.actionItems.splice(index, 1);
        this.drawActions();
        this.send("remove_manual_action_item", { index });
        return;
      }
      item.status = item.status === "deferred" ? "pending" : "deferred";
      item.done = false;
      item.source = "manual";
      this.drawActions();
      this.send("set_action_item_status", { index, status: item.status });
    });
    const form = $("live-action-form")!;
    const open = $("live-action-open")!;
    const fields = ["live-action-text", "live-action-owner", "live-action-due"].map((id) => $<HTMLInputElement>(id)!);
    const close = (): void => {
      form.hidden = true;
      fields.forEach((field) => (field.value = ""));
      open.hidden = false;
    };
    const submit = (): void => {
      const [text, owner, due] = fields.map((field) => field.value.trim());
      if (text === "") return;
      const item: LiveActionItem = { text, owner: owner || null, due: due || null, source: "manual", done: false };
      liveState.actionItems.push(item);
      close();
      this.drawActions();
      this.send("add_manual_action_item", { text, owner: item.owner, due: item.due });
    };
    open.addEventListener("click", () => {
      form.hidden = false;
      open.hidden = true;
      fields[0].focus();
    });
    $("live-action-add")!.addEventListener("click", submit);
    $("live-action-cancel")!.addEventListener("click", close);
    fields[0].addEventListener("keydown", (event) => {
      if (event.key === "Enter") submit();
      else if (event.key === "Escape") close();
    });
  }

  async wireNotes(): Promise<void> {
    const area = $<HTMLTextAreaElement>("live-notes")!;
    let timer: ReturnType<typeof setTimeout> | undefined;
    releases.push(() => clearTimeout(timer));
    const save = (): void => {
      clearTimeout(timer);
      timer = undefined;
      void quietly("set_manual_notes", null, { id: this.draftId, notes: area.value });
    };
    area.addEventListener("input", () => {
      clearTimeout(timer);
      timer = setTimeout(save, 600);
    });
    area.addEventListener("blur", () => timer !== undefined && save());
    const notes = await quietly<string | null>("get_manual_notes", null, { id: this.draftId });
    if (this.isShown() && area.value === "") area.value = notes ?? "";
  }

  async poll(): Promise<void> {
    try {
      const status = await invoke<{ state?: string; started_at?: string; elapsed_ms?: number; source?: string } | null>(
        "capture_status",
      );
      if (status?.state !== "recording" || !this.isShown()) return;
      const started = status.started_at ? new Date(status.started_at).getTime() : NaN;
      if (Number.isFinite(started)) this.startedAt = started;
      const elapsed = formatElapsed(status.elapsed_ms ?? 0);
      $("live-elapsed")!.textContent = elapsed;
      $("live-source")!.textContent = status.source ? status.source : "Manual recording";
      $("live-meta")!.textContent = `${status.started_at ? formatDateTime(status.started_at) : ""} · ${elapsed}`;
    } catch {
      // No recording status to show.
    }
  }

  stopped(payload: Record<string, unknown>, stopPoll: () => void): void {
    stopPoll();
    clearLevel($<HTMLCanvasElement>("live-level"));
    this.setPill("Processing…", "muted");
    const stop = $("live-stop");
    if (stop) stop.hidden = true;
    const note = (payload.note ?? {}) as { id?: unknown; title?: unknown };
    if (typeof note.title === "string" && note.title !== "" && $("live-title")) $("live-title")!.textContent = note.title;
    emptyLiveState(null);
    if (typeof note.id === "string" && note.id !== "") {
      const id = note.id;
      if (!transcriptionStates.has(id)) transcriptionStates.set(id, { state: "running" });
      setTimeout(() => (window.location.hash = `#/notes/${encodeURIComponent(id)}`), 600);
    } else {
      window.location.hash = "#/";
    }
  }

  wireEvents(stopPoll: () => void): void {
    const mine = (payload: unknown): Record<string, unknown> | null => {
      const record = (payload ?? {}) as Record<string, unknown>;
      return record.draft_id === undefined || record.draft_id === this.draftId ? record : null;
    };
    const on = (event: string, handler: (record: Record<string, unknown>) => void): void => {
      releases.push(
        listen(event, (payload) => {
          const record = mine(payload);
          if (record) handler(record);
        }),
      );
    };
    on("capture:level", (record) => {
      const canvas = $<HTMLCanvasElement>("live-level");
      if (canvas) drawLevel(canvas, Number(record.rms) || 0);
    });
    on("transcription:partial", () => this.drawTranscript());
    on("transcription:speakers", () => this.drawTranscript());
    on("transcription:topics", () => this.drawTopics());
    releases.push(
      listen("transcription:started", () => {
        if ($("live-view") && liveState.draftId !== this.draftId) void renderLive();
      }),
    );
    // A source that went mid-recording; the all-clear hides it.
    on("capture:lane_silent", (record) => {
      const line = $("live-lane-gone");
      if (!line) return;
      line.textContent =
        record.gone === true
          ? `Kelvanto no longer receives audio from ${record.lane === "system" ? "the system audio" : "your microphone"}. The recording goes on and keeps its time with silence.`
          : "";
      line.hidden = record.gone !== true;
    });
    on("transcription:finalizing", () => this.setPill("Finalizing…", "muted"));
    on("transcription:live_stalled", () => this.setPill("Catching up…", "muted"));
    on("transcription:live_resumed", () => this.setPill("Live", "warning"));
    on("capture:stopped", (record) => this.stopped(record, stopPoll));
  }

  wireStop(): void {
    const stop = $<HTMLButtonElement>("live-stop")!;
    stop.addEventListener("click", async () => {
      stop.textContent = "Stopping…";
      stop.disabled = true;
      try {
        await invoke("stop_capture");
      } catch (error) {
        logFailure("stop_capture", error);
        stop.textContent = "Stop recording";
        stop.disabled = false;
      }
    });
  }
}

export async function renderLive(): Promise<void> {
  startView();
  for (const release of releases.splice(0)) release();
  const draftId = liveState.draftId;
  if (draftId === null) {
    window.location.hash = "#/";
    return;
  }
  document.getElementById("app")!.innerHTML = layout();
  clearLevel($<HTMLCanvasElement>("live-level"));
  const view = new LiveView(draftId);
  void quietly<{ title?: string } | null>("get_note", null, { id: draftId }).then((note) => {
    if (!note?.title || liveState.draftId !== draftId) return;
    if ($("live-title")) $("live-title")!.textContent = note.title;
    registerRouteLabel("#/live", note.title);
  });
  view.drawActions();
  void invoke<{ action_items?: LiveActionItem[] } | null>("get_note_metadata", { id: draftId })
    .then((metadata) => {
      if (liveState.draftId !== draftId || !Array.isArray(metadata?.action_items)) return;
      liveState.actionItems = metadata.action_items;
      view.drawActions();
    })
    .catch(() => undefined);
  view.wireActions();
  view.wireFind();
  view.wireCorrections();
  const onKey = (event: KeyboardEvent): void => {
    if ((event.metaKey || event.ctrlKey) && event.key.toLowerCase() === "f" && $("live-view")) {
      event.preventDefault();
      view.openFind();
    }
  };
  document.addEventListener("keydown", onKey);
  releases.push(() => document.removeEventListener("keydown", onKey));
  view.wireTopics();
  void view.wireNotes();
  view.drawTranscript();
  view.drawTopics();
  await view.poll();
  const poll = setInterval(() => void view.poll(), 1000);
  const stopPoll = (): void => clearInterval(poll);
  releases.push(stopPoll);
  view.wireEvents(stopPoll);
  view.wireStop();
}
