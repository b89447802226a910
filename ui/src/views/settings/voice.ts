// The voice sections: automatic attribution, own-voice enrollment, the consent record and erasing all voice data.
// The erase block and the re-recording panel are also used by the People pages.
import { invoke, listen } from "../../bridge";
import { formatDateTime } from "../../frame/formats";
import { currentGeneration, onCleanup } from "../../frame/state";
import { errorText, logFailure, quietly, showToast } from "../../frame/ui_helpers";
import { LEGAL_DOCUMENTS } from "../../legal/documents";
import {
  asList,
  esc,
  getSettings,
  meterMarkup,
  readFailure,
  saveErrorMarkup,
  setMeter,
  SettingsRecord,
  showSaveError,
  switchMarkup,
  wireSwitch,
} from "./controls";

interface Voice {
  id: number;
  display_name?: string;
  is_self?: boolean;
}

interface ConsentEvent {
  display_name?: string;
  is_self?: boolean;
  basis?: string;
  source_note_id?: string | null;
  duration_ms?: number | null;
  created_at?: string;
}

interface Acceptance {
  accepted_at: number;
  doc_versions?: Array<{ id: string; version: string }>;
}

interface Enrollment {
  token: string;
  active_device?: string;
  fell_back_to_default?: boolean;
}

const BASIS_LABELS: Record<string, string> = {
  enrollment: "Explicit enrollment",
  correction_opt_in: "Voice-sample opt-in (name correction)",
  auto_attribution: "Automatic recognition",
  reenroll: "Re-enrollment",
};

// A document the interface does not know is named by its identifier.
const documentTitle = (id: string): string => LEGAL_DOCUMENTS.find((document) => document.id === id)?.title ?? id;

export const basisLabel = (basis: string | undefined): string =>
  basis !== undefined && Object.hasOwn(BASIS_LABELS, basis) ? BASIS_LABELS[basis] : String(basis ?? "");

export async function renderAttribution(container: HTMLElement, read?: Promise<SettingsRecord>): Promise<void> {
  let settings: SettingsRecord;
  try {
    settings = await (read ?? getSettings());
  } catch (error) {
    readFailure(container, "Could not read settings", error);
    return;
  }
  const field = (id: string, label: string, min: number, max: number, value: unknown): string =>
    `<label class="field" for="${id}">${label}</label><input type="number" id="${id}" min="${min}" max="${max}" step="0.01" value="${esc(
      value,
    )}">${saveErrorMarkup(id)}`;
  container.innerHTML = `${switchMarkup({
    id: "auto-attribution",
    label: "Auto-name confident matches",
    checked: settings.auto_attribution_enabled === true,
    hint: "Applies to new recordings. A name applied this way is tagged “Auto” and can be corrected with one click, same as any other suggestion.",
  })}<details class="advanced"><summary>Advanced</summary>${field(
    "tau-abs",
    "Match confidence (τ_abs)",
    0.3,
    0.99,
    settings.auto_attribution_tau_abs,
  )}${field(
    "tau-margin",
    "Runner-up gap (τ_margin)",
    0,
    0.5,
    settings.auto_attribution_tau_margin,
  )}<p class="muted">Higher confidence and a wider gap both make auto-naming more conservative. The defaults are the calibrated recommendation — only change these if you know what you're doing.</p></details>`;
  wireSwitch(container.querySelector("#auto-attribution")!, "set_auto_attribution_enabled", (enabled) => ({ enabled }));
  const threshold = (id: string, command: string, key: string): void => {
    const input = container.querySelector<HTMLInputElement>(`#${id}`)!;
    // "change" is the committed value: Enter, a spin step or leaving the field.
    input.addEventListener("change", async () => {
      const value = Number(input.value);
      if (input.value.trim() === "" || !Number.isFinite(value)) return;
      input.disabled = true;
      try {
        const stored = await invoke<Record<string, unknown>>(command, { value });
        input.value = String(stored?.[key] ?? input.value);
        showSaveError(input, null);
      } catch (error) {
        // The typed text stays so that it can be corrected and sent again.
        logFailure(command, error);
        showSaveError(input, error);
      }
      input.disabled = false;
    });
  };
  threshold("tau-abs", "set_auto_attribution_tau_abs", "auto_attribution_tau_abs");
  threshold("tau-margin", "set_auto_attribution_tau_margin", "auto_attribution_tau_margin");
}

// The enrollment running in the core, for the whole window; both recording panels share it.
let activeEnrollment: { token: string; unlisten: () => void } | null = null;

export function cancelEnrollment(): void {
  const enrollment = activeEnrollment;
  if (!enrollment) return;
  activeEnrollment = null;
  try {
    enrollment.unlisten();
  } catch (error) {
    console.warn("self-enroll level unsubscribe failed", errorText(error));
  }
  invoke("cancel_self_enrollment").catch((error) => console.warn("cancel_self_enrollment failed", errorText(error)));
}

interface PanelSpec {
  fallbackPhrase: string;
  intro: string;
  nameField: string | null;
  saving: string;
  finish: (name: string | null) => Promise<{ name?: string }>;
  saved: (name: string) => string;
  done: () => void;
}

async function phrase(fallback: string): Promise<string> {
  try {
    return String(await invoke("enrollment_phrase"));
  } catch (error) {
    logFailure("enrollment_phrase", error);
    return fallback;
  }
}

async function fillRecordingPanel(panel: HTMLElement, spec: PanelSpec): Promise<void> {
  const text = await phrase(spec.fallbackPhrase);
  const name =
    spec.nameField === null
      ? ""
      : `<label class="field" for="enroll-name">Your name</label><input type="text" id="enroll-name" maxlength="80" value="${esc(
          spec.nameField,
        )}">`;
  panel.innerHTML = `${name}<p>${spec.intro}</p><blockquote class="enroll__phrase">${esc(text)}</blockquote>
<button type="button" class="link-button" data-enroll-phrase>Try a different phrase</button>
<div class="form-actions"><button type="button" class="button button--primary" data-enroll-record>Record</button>
<span class="muted" data-enroll-status role="status" aria-live="polite">Reads take about eight seconds.</span></div>${meterMarkup(
    "enroll-meter",
  )}`;
  const quote = panel.querySelector<HTMLElement>(".enroll__phrase")!;
  const record = panel.querySelector<HTMLButtonElement>("[data-enroll-record]")!;
  const status = panel.querySelector<HTMLElement>("[data-enroll-status]")!;
  const meter = panel.querySelector<HTMLElement>(".level-meter")!;
  let recording = false;
  panel.querySelector("[data-enroll-phrase]")!.addEventListener("click", async () => {
    try {
      quote.textContent = String(await invoke("enrollment_phrase"));
    } catch (error) {
      logFailure("enrollment_phrase", error);
    }
  });
  record.addEventListener("click", async () => {
    if (!recording) {
      const generation = currentGeneration();
      record.disabled = true;
      status.textContent = "Opening microphone…";
      let enrollment: Enrollment;
      try {
        enrollment = await invoke<Enrollment>("start_self_enrollment", { deviceId: null });
      } catch (error) {
        record.disabled = false;
        status.textContent = errorText(error);
        return;
      }
      // The page was left while the microphone opened.
      if (generation !== currentGeneration() || !panel.isConnected) {
        invoke("cancel_self_enrollment").catch((error) => console.warn("cancel_self_enrollment failed", errorText(error)));
        return;
      }
      recording = true;
      const token = enrollment.token;
      const unlisten = listen<{ token: string; rms_db: number; voiced_secs: number }>("self_enroll:level", (level) => {
        if (level?.token !== token) return;
        setMeter(meter, level.rms_db);
        const seconds = Math.floor(Number(level.voiced_secs) || 0);
        status.textContent =
          seconds < 3
            ? `Keep reading… ${seconds}s`
            : `Sounding good — ${seconds}s. Tap “Stop & save” when you're done.`;
      });
      activeEnrollment = { token, unlisten };
      record.textContent = "Stop & save";
      record.disabled = false;
      status.textContent = enrollment.fell_back_to_default
        ? `Recording on ${enrollment.active_device} (your selected mic wasn't available)…`
        : `Recording on ${enrollment.active_device}…`;
      return;
    }
    recording = false;
    record.disabled = true;
    status.textContent = spec.saving;
    if (activeEnrollment) {
      try {
        activeEnrollment.unlisten();
      } catch {
        // Ending a subscription cannot undo the save.
      }
      activeEnrollment = null;
    }
    const typed = panel.querySelector<HTMLInputElement>("#enroll-name")?.value.trim() ?? "";
    try {
      const answer = await spec.finish(typed === "" ? null : typed);
      status.textContent = spec.saved(String(answer?.name ?? typed));
      spec.done();
    } catch (error) {
      record.disabled = false;
      record.textContent = "Record";
      setMeter(meter, null);
      status.textContent = errorText(error);
    }
  });
}

// The contact page's re-recording of one voice; answers the routine that cancels its enrollment.
export function reRecordPanel(panel: HTMLElement, speakerId: number, done: () => void): () => void {
  void fillRecordingPanel(panel, {
    fallbackPhrase: "Please read this sentence aloud in a normal speaking voice.",
    intro: "Re-recording replaces this voice's saved samples with a fresh, short take. Tap record and read this aloud:",
    nameField: null,
    saving: "Saving the new recording…",
    finish: () => invoke("finish_reenroll", { speakerId }),
    saved: (name) => `Re-recorded ${name}.`,
    done,
  });
  return cancelEnrollment;
}

export async function renderVoiceId(container: HTMLElement): Promise<void> {
  let own: Voice | undefined;
  try {
    own = asList<Voice>(await invoke("list_voices")).find((voice) => voice.is_self === true);
  } catch (error) {
    logFailure("list_voices", error);
    container.innerHTML = "";
    return;
  }
  container.innerHTML = `${
    own
      ? `<p>Your voice is enrolled as <strong>${esc(
          own.display_name,
        )}</strong>. Kelvanto labels you “You” in transcripts and never offers you as someone to merge.</p><button type="button" class="button" id="enroll-toggle">Re-record my voice</button>`
      : `<p>Record a few seconds of your own voice so Kelvanto knows which speaker is you — it labels you “You” in transcripts and keeps you out of merge suggestions. Voice data is stored only on this device.</p><button type="button" class="button" id="enroll-toggle">Enroll my voice</button>`
  }<div class="enroll" id="enroll-panel" hidden></div>`;
  const panel = container.querySelector<HTMLElement>("#enroll-panel")!;
  container.querySelector("#enroll-toggle")!.addEventListener("click", () => {
    if (!panel.hidden) {
      panel.hidden = true;
      panel.innerHTML = "";
      cancelEnrollment();
      return;
    }
    panel.hidden = false;
    void fillRecordingPanel(panel, {
      fallbackPhrase: "Please read this sentence aloud in your normal speaking voice.",
      intro: "Tap record and read this aloud:",
      nameField: own?.display_name ?? "Me",
      saving: "Saving your voice…",
      finish: (name) => invoke("finish_self_enrollment", { name }),
      saved: (name) => `Enrolled as ${name}.`,
      done: () => void renderVoiceId(container),
    });
  });
  onCleanup(cancelEnrollment);
}

function acceptanceMarkup(acceptance: Acceptance): string {
  const lines = asList<{ id: string; version: string }>(acceptance.doc_versions)
    .map((doc) => `<li>${esc(documentTitle(doc.id))} <span class="muted">v${esc(doc.version)}</span></li>`)
    .join("");
  return `<div class="terms-acceptance" id="terms-acceptance"><h3>Terms acceptance</h3><p class="muted">You agreed to these documents on this device on ${esc(
    formatDateTime(acceptance.accepted_at * 1000),
  )}:</p><ul>${lines}</ul></div>`;
}

// A meeting by its title, linked to its note; a note no longer in the vault keeps its id.
function meetingCell(id: string | null | undefined, titles: Map<string, string>): string {
  if (!id) return "—";
  const title = titles.get(id);
  return title === undefined ? `<code>${esc(id)}</code>` : `<a href="#/notes/${encodeURIComponent(id)}">${esc(title || "Untitled meeting")}</a>`;
}

function consentRow(event: ConsentEvent, titles: Map<string, string>): string {
  const length = Number(event.duration_ms) > 0 ? `${(Number(event.duration_ms) / 1000).toFixed(1)}s` : "—";
  return `<tr><td>${esc(formatDateTime(event.created_at ?? ""))}</td><td>${esc(event.display_name)}${
    event.is_self ? " (you)" : ""
  }</td><td>${esc(basisLabel(event.basis))}</td><td>${meetingCell(event.source_note_id, titles)}</td><td>${length}</td></tr>`;
}

export async function renderConsent(container: HTMLElement): Promise<void> {
  let events: ConsentEvent[];
  try {
    events = asList<ConsentEvent>(await invoke("list_consent_events"));
  } catch (error) {
    readFailure(container, "Could not read voice consent records", error);
    return;
  }
  const titles = new Map<string, string>();
  if (events.some((event) => event.source_note_id)) {
    for (const note of asList<{ id?: string; title?: string }>(await quietly("list_notes", [])))
      if (note.id) titles.set(note.id, note.title ?? "");
  }
  let terms = "";
  try {
    const acceptances = asList<Acceptance>(await invoke("contract_acceptance_status"));
    const last = acceptances[acceptances.length - 1];
    if (last) terms = acceptanceMarkup(last);
  } catch (error) {
    logFailure("contract_acceptance_status", error);
  }
  const record =
    events.length > 0
      ? `<table class="consent-table"><thead><tr><th>Date</th><th>Person</th><th>Consent basis</th><th>Meeting</th><th>Sample length</th></tr></thead><tbody>${events
          .map((event) => consentRow(event, titles))
          .join("")}</tbody></table>`
      : `<p class="muted">No voice data has been stored yet. When you name a speaker, opt in to a voice sample while correcting a name, or a voice is recognized automatically, it will appear here.</p>`;
  const off = events.length === 0 ? " disabled" : "";
  container.innerHTML = `${terms}${record}<div class="form-actions"><button type="button" class="button" data-export="markdown"${off}>Export as Markdown</button><button type="button" class="button" data-export="json"${off}>Export as JSON</button></div>`;
  for (const button of container.querySelectorAll<HTMLButtonElement>("[data-export]")) {
    button.addEventListener("click", async () => {
      try {
        const saved = await invoke<string | null>("export_consent_ledger", { format: button.dataset.export });
        showToast(saved ? "Voice data & consent exported" : "Export cancelled");
      } catch (error) {
        showToast(`Export failed: ${errorText(error)}`);
      }
    });
  }
}

// The erase-all-voice-data block, in the Privacy section and on the People list.
export function mountEraseVoiceData(container: HTMLElement): void {
  container.innerHTML = `<div class="erase-voice"><h3>Erase all voice data</h3><p>Permanently deletes every stored voiceprint and voice clip on this device and unlinks everyone in People from their voice. Your recordings, transcripts, and notes are kept. This can't be undone, and speakers in past meetings go back to unlabeled.</p><button type="button" class="button button--danger" data-erase-start>Erase all voice data…</button><div class="confirm-strip" data-erase-strip hidden><span>Erase every voiceprint on this device? This can't be undone.</span><button type="button" class="button button--danger" data-erase-confirm>Erase everything</button><button type="button" class="button" data-erase-cancel>Cancel</button><span class="error" data-erase-error role="alert"></span></div></div>`;
  const start = container.querySelector<HTMLButtonElement>("[data-erase-start]")!;
  const strip = container.querySelector<HTMLElement>("[data-erase-strip]")!;
  const confirm = container.querySelector<HTMLButtonElement>("[data-erase-confirm]")!;
  const failure = container.querySelector<HTMLElement>("[data-erase-error]")!;
  start.addEventListener("click", () => {
    start.hidden = true;
    strip.hidden = false;
    failure.textContent = "";
    confirm.focus();
  });
  container.querySelector("[data-erase-cancel]")!.addEventListener("click", () => {
    strip.hidden = true;
    start.hidden = false;
    start.focus();
  });
  confirm.addEventListener("click", async () => {
    confirm.disabled = true;
    confirm.textContent = "Erasing…";
    try {
      await invoke("wipe_all_voice_data");
      strip.outerHTML = `<p class="muted" data-erase-done>All voice data erased.</p>`;
    } catch (error) {
      failure.textContent = `Erase failed: ${errorText(error)}`;
      confirm.disabled = false;
      confirm.textContent = "Erase everything";
    }
  });
}

export async function renderPrivacy(container: HTMLElement): Promise<void> {
  mountEraseVoiceData(container);
}
