// The note's participants: recognise, name, confirm, correct and discard the speakers the analysis found.
import { invoke } from "../bridge";
import { escapeHtml } from "../frame/formats";
import { errorText, icon, logFailure } from "../frame/ui_helpers";
import { playingContent, toggleClip } from "./clip_player";
import { Participant, participantRows, participantsOf, Row, sampleWindow, STRONG_MATCH, strongMatches } from "./participant_rows";
import { attachSuggestions } from "./suggestion_list";

// Shared with the note view, which holds off redrawing while a name is being typed or was just saved.
export interface NamingState {
  editing: number | null;
  draft: string | null;
  committedAt: number;
}

export interface PanelContext {
  container: HTMLElement;
  noteId: string;
  player: HTMLAudioElement | null;
  refresh: () => Promise<void>;
  autoConfirmed: Set<number>;
  naming: NamingState;
  stale: () => boolean;
  // Whether the user lets strong matches be named without asking; read once per rendering of the note.
  autoAttribution: () => Promise<boolean>;
}

const HINT =
  "Play a sample to recognise a voice. Name an unknown speaker — or Edit to correct a wrong match — and Kelvanto remembers it for next time.";
const NOTE =
  "Speaker separation is best-effort on long single-mic recordings. Voices that sound alike may be grouped together — use Edit to correct a wrong match.";
const CONSENT =
  "I have told this person that I record our meetings, and they have agreed to let me keep a voiceprint of their voice on this device so Kelvanto can recognize them. They know they can ask me to delete it at any time.";

const consentBox = (hidden: boolean): string =>
  `<label class="participant__consent"${hidden ? " hidden" : ""}><input type="checkbox" data-consent> ${escapeHtml(CONSENT)}</label>`;

function identity(row: Row): string {
  const label = escapeHtml(row.label);
  const name =
    row.recognised && row.contactSlug
      ? `<a href="#/contacts/${escapeHtml(encodeURIComponent(row.contactSlug))}" aria-label="View ${label}'s profile">${label}</a>`
      : `<span>${label}</span>`;
  const badges: string[] = [];
  if (row.recognised)
    badges.push(
      `<span class="participant__check" role="img" aria-label="Recognised from a previous meeting" title="Recognised from a previous meeting">${icon("check")}</span>`,
    );
  if (row.self) badges.push(`<span class="badge" title="This is you — the vault owner">You</span>`);
  if (row.recognised && row.attribution === "auto")
    badges.push(`<span class="badge badge--muted" title="Named automatically — click Edit if this is wrong">Auto</span>`);
  if (!row.recognised && row.suggestedName !== null && row.similarity !== null)
    badges.push(
      `<span class="badge" title="How confident the match is for ${escapeHtml(row.suggestedName)}">${
        row.similarity >= STRONG_MATCH ? "Strong match" : "Possible match"
      }</span>`,
    );
  if (!row.recognised && row.fromCalendar)
    badges.push(`<span class="badge" title="Voice match for someone listed on this calendar event">On calendar</span>`);
  if (!row.recognised && (row.calendar?.candidates.length ?? 0) > 0)
    badges.push(`<span class="badge" title="No voice match — this name comes from the calendar attendee list">From calendar</span>`);
  const role = row.role ? `<span class="muted participant__role">${escapeHtml(row.role)}</span>` : "";
  return `<div class="participant__identity"><span class="participant__name">${name}${badges.join("")}</span>${role}</div>`;
}

function calendarActions(row: Row): string {
  const candidates = row.calendar?.candidates ?? [];
  if (row.recognised || row.suggestedName !== null || candidates.length === 0) return "";
  const needsConsent = candidates.some((c) => c.speaker_id === null);
  if (row.calendar!.deductive) {
    const first = candidates[0];
    const firstNeedsConsent = first.speaker_id === null;
    return `<button type="button" class="button button--primary" data-calendar-confirm title="Confirm this calendar attendee and remember their voice"${
      firstNeedsConsent ? " disabled" : ""
    }>${escapeHtml(`Confirm ${first.display_name}`)}</button>${needsConsent ? consentBox(!firstNeedsConsent) : ""}`;
  }
  const options = candidates.map((c) => `<option>${escapeHtml(c.display_name)}</option>`).join("");
  return `<select data-calendar-choice aria-label="${escapeHtml(`Choose a calendar attendee for ${row.label}`)}"><option value="" disabled selected>Choose a calendar attendee</option>${options}</select><button type="button" class="button button--primary" data-calendar-confirm title="Confirm the selected calendar attendee and remember their voice" disabled>Confirm selection</button>${
    needsConsent ? consentBox(true) : ""
  }`;
}

function editTooltip(row: Row): string {
  if (row.recognised && row.attribution === "auto") return "Not right? Correct this name";
  return row.recognised ? "Edit this name" : "Name this person";
}

function restingRow(row: Row, withPlayer: boolean): string {
  const label = escapeHtml(row.label);
  const actions: string[] = [];
  if (!row.recognised && row.suggestedName !== null) {
    const name = escapeHtml(row.suggestedName);
    actions.push(
      `<button type="button" class="button button--primary" data-confirm title="Confirm this is ${name} and remember their voice">Is this ${name}?${icon("check")}</button>`,
    );
  }
  actions.push(calendarActions(row));
  if (withPlayer && row.sample)
    actions.push(
      `<button type="button" class="icon-button" data-play aria-label="Play a sample of ${label}" title="Play a sample of ${label}">${icon("play")}</button>`,
    );
  const tooltip = editTooltip(row);
  actions.push(
    `<button type="button" class="icon-button" data-edit aria-label="${escapeHtml(`${tooltip} for ${row.label}`)}" title="${tooltip}">${icon("pen")}</button>`,
    `<button type="button" class="icon-button" data-discard aria-label="Discard ${label} — not a real speaker" title="Discard ${label} — not a real speaker">${icon("xmark")}</button>`,
  );
  return `<li class="participant" data-row="${row.key}">${identity(row)}<div class="participant__actions">${actions.join("")}</div></li>`;
}

function namingRow(row: Row): string {
  const label = escapeHtml(row.label);
  return `<li class="participant participant--naming" data-row="${row.key}"><div class="participant__identity"><span class="participant__name">${label}</span></div>
<form class="participant__form" novalidate><input type="text" class="input" data-name-field placeholder="Name this person…" aria-label="Name for ${label}" autocomplete="off">
<button type="submit" class="button button--primary" data-save>Save</button><button type="button" class="button" data-cancel>Cancel</button>${
    row.self ? "" : consentBox(false)
  }</form></li>`;
}

async function eachCluster(clusters: number[], call: (cluster: number) => Promise<unknown>): Promise<void> {
  for (const cluster of clusters) await call(cluster);
}

class Panel {
  constructor(
    private readonly ctx: PanelContext,
    private readonly participants: Participant[],
    private readonly rows: Row[],
    private readonly contactNames: string[],
  ) {}

  private redraw(): void {
    drawRows(this.ctx, this.participants, this.rows, this.contactNames);
  }

  wire(): void {
    const container = this.ctx.container;
    const reidentify = container.querySelector<HTMLButtonElement>("[data-reidentify]")!;
    reidentify.addEventListener("click", async () => {
      reidentify.disabled = true;
      reidentify.textContent = "Re-identifying…";
      try {
        await invoke("reidentify_speakers", { id: this.ctx.noteId });
        await this.ctx.refresh();
      } catch (error) {
        reidentify.disabled = false;
        reidentify.textContent = "Re-identify";
        logFailure("reidentify_speakers", error);
      }
    });
    for (const row of this.rows) {
      const element = container.querySelector<HTMLElement>(`[data-row="${row.key}"]`)!;
      if (this.ctx.naming.editing === row.key) this.wireNaming(element, row);
      else this.wireResting(element, row);
    }
  }

  private wireResting(element: HTMLElement, row: Row): void {
    const button = (name: string): HTMLButtonElement | null => element.querySelector<HTMLButtonElement>(`[data-${name}]`);
    const confirm = button("confirm");
    confirm?.addEventListener("click", async () => {
      const former = confirm.innerHTML;
      confirm.disabled = true;
      confirm.textContent = "Confirming…";
      try {
        await eachCluster(row.clusters, (cluster) => invoke("confirm_suggestion", { id: this.ctx.noteId, cluster }));
        await this.ctx.refresh();
      } catch (error) {
        confirm.disabled = false;
        confirm.innerHTML = former;
        logFailure("confirm_suggestion", error);
      }
    });
    this.wireCalendar(element, row);
    const play = button("play");
    play?.addEventListener("click", () => {
      if (!this.ctx.player || !row.sample) return;
      const { start, end } = sampleWindow(row.sample);
      toggleClip(play, this.ctx.player, start, end, play.innerHTML, playingContent(play.innerHTML));
    });
    button("edit")!.addEventListener("click", () => {
      this.ctx.naming.editing = row.key;
      this.ctx.naming.draft = null;
      this.redraw();
    });
    const discard = button("discard")!;
    discard.addEventListener("click", async () => {
      if (!discard.classList.contains("button--danger")) {
        discard.classList.add("button--danger");
        discard.title = "Click again to discard";
        discard.setAttribute("aria-label", "Click again to confirm discarding this participant");
        return;
      }
      discard.disabled = true;
      try {
        await eachCluster(row.clusters, (cluster) => invoke("discard_participant", { id: this.ctx.noteId, cluster }));
        await this.ctx.refresh();
      } catch (error) {
        discard.classList.remove("button--danger");
        discard.title = "Discard";
        discard.setAttribute("aria-label", `Discard ${row.label} — not a real speaker`);
        discard.disabled = false;
        logFailure("discard_participant", error);
      }
    });
  }

  private wireCalendar(element: HTMLElement, row: Row): void {
    const confirm = element.querySelector<HTMLButtonElement>("[data-calendar-confirm]");
    if (!confirm || !row.calendar) return;
    const choice = element.querySelector<HTMLSelectElement>("[data-calendar-choice]");
    const consentLabel = element.querySelector<HTMLElement>(".participant__consent");
    const consent = consentLabel?.querySelector<HTMLInputElement>("[data-consent]") ?? null;
    const candidates = row.calendar.candidates;
    let chosen: string | null = choice ? null : (candidates[0]?.display_name ?? null);
    const withoutVoice = (): boolean => candidates.find((c) => c.display_name === chosen)?.speaker_id === null;
    const apply = (): void => {
      confirm.disabled = chosen === null || (withoutVoice() && consent?.checked !== true);
    };
    choice?.addEventListener("change", () => {
      chosen = choice.value;
      if (consentLabel && consent) {
        consentLabel.hidden = !withoutVoice();
        consent.checked = false;
      }
      apply();
    });
    consent?.addEventListener("change", apply);
    confirm.addEventListener("click", async () => {
      if (chosen === null || (withoutVoice() && consent?.checked !== true)) return;
      const name = chosen;
      confirm.disabled = true;
      confirm.textContent = "Confirming…";
      try {
        await invoke("confirm_suggestion", {
          id: this.ctx.noteId,
          cluster: row.key,
          calendarName: name,
          enrollmentAttested: consent?.checked === true,
        });
        await this.ctx.refresh();
      } catch (error) {
        confirm.textContent = choice ? "Confirm selection" : `Confirm ${name}`;
        apply();
        logFailure("confirm_suggestion", error);
      }
    });
  }

  private wireNaming(element: HTMLElement, row: Row): void {
    const naming = this.ctx.naming;
    const form = element.querySelector<HTMLFormElement>("form")!;
    const field = form.querySelector<HTMLInputElement>("[data-name-field]")!;
    const save = form.querySelector<HTMLButtonElement>("[data-save]")!;
    const consent = form.querySelector<HTMLInputElement>("[data-consent]");
    field.value = naming.draft ?? (row.recognised ? row.label : "");
    const applyConsent = (): void => {
      save.disabled = consent !== null && !consent.checked;
    };
    applyConsent();
    consent?.addEventListener("change", applyConsent);
    attachSuggestions(field, () => this.contactNames);
    field.addEventListener("input", () => {
      naming.draft = field.value;
      field.setCustomValidity("");
    });
    form.querySelector("[data-cancel]")!.addEventListener("click", () => {
      naming.editing = null;
      naming.draft = null;
      this.redraw();
    });
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      const name = field.value.trim();
      if (name === "" || row.clusters.length === 0 || (consent !== null && !consent.checked)) return;
      const first = this.participants.find((p) => p.cluster === row.clusters[0]);
      if (first?.matched && first.label === name) {
        naming.editing = null;
        naming.draft = null;
        this.redraw();
        return;
      }
      save.disabled = true;
      save.textContent = "Saving…";
      try {
        await invoke("name_participants", { id: this.ctx.noteId, renames: row.clusters.map((cluster) => ({ cluster, name })) });
        if (naming.editing === row.key) {
          naming.editing = null;
          naming.draft = null;
        }
        naming.committedAt = Date.now();
        await this.ctx.refresh();
      } catch (error) {
        save.disabled = false;
        save.textContent = "Save";
        field.setCustomValidity(errorText(error));
        field.reportValidity();
      }
    });
  }
}

function drawRows(ctx: PanelContext, participants: Participant[], rows: Row[], contactNames: string[]): void {
  const withPlayer = ctx.player !== null;
  ctx.container.innerHTML = `<div class="section-head"><h2>Participants</h2><button type="button" class="button" data-reidentify title="Re-check these voices against your saved people">Re-identify</button></div>
<p class="muted">${escapeHtml(HINT)}</p>
<ul class="participants__rows">${rows.map((row) => (ctx.naming.editing === row.key ? namingRow(row) : restingRow(row, withPlayer))).join("")}</ul>
<details class="participants__note"><summary aria-label="About speaker separation">${icon("circle-info")}</summary><p class="muted">${escapeHtml(NOTE)}</p></details>`;
  ctx.container.hidden = false;
  new Panel(ctx, participants, rows, contactNames).wire();
  const field = ctx.container.querySelector<HTMLInputElement>("[data-name-field]");
  if (field) {
    field.focus();
    field.setSelectionRange(field.value.length, field.value.length);
  }
}

// Only an explicit true lets strong matches be confirmed without asking; an unreadable setting counts as off.
export async function readAutoAttribution(): Promise<boolean> {
  try {
    const settings = await invoke<{ auto_attribution_enabled?: unknown } | null>("get_settings");
    return settings?.auto_attribution_enabled === true;
  } catch (error) {
    logFailure("get_settings", error);
    return false;
  }
}

async function contactDirectory(): Promise<{ names: string[]; roles: Map<string, string> }> {
  const roles = new Map<string, string>();
  try {
    const contacts = await invoke<Array<Record<string, unknown>>>("list_contacts");
    const names = new Set<string>();
    for (const contact of Array.isArray(contacts) ? contacts : []) {
      if (typeof contact?.name === "string" && contact.name.trim() !== "") names.add(contact.name);
      if (typeof contact?.slug === "string" && typeof contact.role === "string" && contact.role !== "")
        roles.set(contact.slug, contact.role);
    }
    return { names: [...names].sort((a, b) => a.localeCompare(b)), roles };
  } catch (error) {
    logFailure("list_contacts", error);
    return { names: [], roles };
  }
}

export async function drawParticipantsPanel(ctx: PanelContext): Promise<void> {
  let reply: unknown;
  try {
    reply = await invoke("note_speakers", { id: ctx.noteId });
  } catch (error) {
    logFailure("note_speakers", error);
    ctx.container.hidden = true;
    return;
  }
  if (ctx.stale()) return;
  const participants = participantsOf(reply);
  if (participants.length === 0) {
    ctx.container.hidden = true;
    return;
  }
  const strong = strongMatches(participants, ctx.autoConfirmed);
  if (strong.length > 0 && (await ctx.autoAttribution())) {
    if (ctx.stale()) return;
    for (const cluster of strong) ctx.autoConfirmed.add(cluster);
    try {
      await eachCluster(strong, (cluster) => invoke("confirm_suggestion", { id: ctx.noteId, cluster, via: "auto" }));
      await ctx.refresh();
      return;
    } catch (error) {
      logFailure("auto-apply strong suggestion", error);
    }
  }
  if (ctx.stale()) return;
  const directory = await contactDirectory();
  if (ctx.stale()) return;
  drawRows(ctx, participants, participantRows(participants, directory.roles), directory.names);
}
