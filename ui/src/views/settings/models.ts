// The engine sections: transcription providers, speaker models, the summarizer and smarter search.
import { invoke, listen } from "../../bridge";
import { DownloadProgressLabel } from "../../frame/progress_label";
import { slots } from "../../frame/slots";
import { downloadFailedText, errorText, logFailure } from "../../frame/ui_helpers";
import { SUMMARIZER_MISSING } from "../../setup/summarizer_text";
import {
  asList,
  barMarkup,
  esc,
  getSettings,
  readFailure,
  saveErrorMarkup,
  setBar,
  setStatus,
  SettingsRecord,
  showSaveError,
  statusMarkup,
  switchMarkup,
  wireSwitch,
} from "./controls";

interface FieldKind {
  kind?: string;
  options?: Array<{ key: string; label: string }>;
  default?: string;
  secret?: boolean;
  placeholder?: string | null;
}

// The core sends the kind's members inside `kind`; a flat field carries them beside it.
interface Field extends FieldKind {
  key: string;
  label: string;
  help?: string | null;
  required?: boolean;
}

function kindOf(field: Field & { kind?: unknown }): FieldKind {
  return typeof field.kind === "object" && field.kind !== null ? (field.kind as FieldKind) : field;
}

interface Provider {
  id: string;
  display_name: string;
  summary: string;
  coming_soon: boolean;
  readiness: { state: string; hint?: string; key?: string };
  config_schema?: { fields?: Field[] };
}

interface Progress {
  key?: string;
  downloaded_bytes?: number;
  total_bytes?: number | null;
}

// The consent before a download is only logged: the core refuses the download itself without it.
async function recordDownloadConsent(): Promise<void> {
  try {
    await invoke("accept_model_download_disclosure");
  } catch (error) {
    logFailure("accept_model_download_disclosure", error);
  }
}

function readinessMarkup(provider: Provider): string {
  const { state, hint, key } = provider.readiness ?? { state: "" };
  const hintText = hint ? `<span class="muted">${esc(hint)}</span>` : "";
  switch (state) {
    case "ready":
      return `<span class="pill">Ready</span>`;
    case "needs_model":
      return `<span class="pill pill--warning">Needs model</span> ${hintText}
<button type="button" class="button button--small" data-download-model${key ? ` data-key="${esc(key)}"` : ""}>Download model</button>
${barMarkup(`model-bar-${esc(provider.id)}`)}<span class="muted" data-download-text aria-live="polite"></span>`;
    case "needs_api_key":
      return `<span class="pill pill--warning">Needs API key</span> ${hintText}`;
    case "not_configured":
      return `<span class="pill pill--muted">Not configured</span> ${hintText}`;
    default:
      return "";
  }
}

function fieldMarkup(provider: Provider, field: Field, stored: Record<string, unknown>): string {
  const id = `provider-${esc(provider.id)}-${esc(field.key)}`;
  const value = stored[field.key];
  const kind = kindOf(field);
  let control: string;
  if (kind.kind === "model_choice") {
    const keys = (kind.options ?? []).map((option) => option.key);
    const chosen = typeof value === "string" && keys.includes(value) ? value : kind.default;
    control = `<select id="${id}" name="${esc(field.key)}">${(kind.options ?? [])
      .map(
        (option) =>
          `<option value="${esc(option.key)}"${option.key === chosen ? " selected" : ""}>${esc(option.label)}</option>`,
      )
      .join("")}</select>`;
  } else {
    control = `<input id="${id}" name="${esc(field.key)}" type="${kind.secret ? "password" : "text"}" value="${esc(
      typeof value === "string" ? value : "",
    )}"${kind.placeholder ? ` placeholder="${esc(kind.placeholder)}"` : ""}${field.required ? " required" : ""}>`;
  }
  const help = field.help ? `<p class="muted">${esc(field.help)}</p>` : "";
  return `<label class="field" for="${id}">${esc(field.label)}</label>${control}${help}`;
}

function providerMarkup(provider: Provider, selected: string, configs: Record<string, Record<string, unknown>>): string {
  const soon = provider.coming_soon === true;
  const fields = provider.config_schema?.fields ?? [];
  const form =
    soon || fields.length === 0
      ? ""
      : `<form class="provider__form" data-provider-form="${esc(provider.id)}">${fields
          .map((field) => fieldMarkup(provider, field, configs[provider.id] ?? {}))
          .join("")}<button type="submit" class="button" id="provider-save-${esc(provider.id)}">Save</button>${saveErrorMarkup(
          `provider-save-${esc(provider.id)}`,
        )}</form>`;
  return `<div class="provider${soon ? " provider--soon" : ""}" data-provider="${esc(provider.id)}">
<label class="provider__head"><input type="radio" name="transcription-provider" value="${esc(provider.id)}"${
    provider.id === selected && !soon ? " checked" : ""
  }${soon ? " disabled" : ""}><strong>${esc(provider.id === "local-whisper" ? "Standard" : provider.display_name)}</strong>${
    soon ? ` <span class="pill pill--muted">Coming soon</span>` : ""
  }</label>
<p class="muted">${esc(provider.summary)}</p><div class="provider__readiness">${readinessMarkup(provider)}</div>${form}</div>`;
}

export async function renderTranscription(container: HTMLElement, read?: Promise<SettingsRecord>): Promise<void> {
  let list: { providers?: Provider[]; selected?: string };
  let settings: SettingsRecord;
  try {
    list = await invoke("list_transcription_providers");
  } catch (error) {
    readFailure(container, "Failed to load providers", error);
    return;
  }
  try {
    settings = await (read ?? getSettings());
  } catch (error) {
    readFailure(container, "Failed to load settings", error);
    return;
  }
  const configs = ((settings.transcription as { configs?: unknown } | undefined)?.configs ?? {}) as Record<
    string,
    Record<string, unknown>
  >;
  const providers = asList<Provider>(list.providers);
  container.innerHTML = providers.map((provider) => providerMarkup(provider, list.selected ?? "", configs)).join("");

  for (const radio of container.querySelectorAll<HTMLInputElement>('input[name="transcription-provider"]')) {
    radio.addEventListener("change", async () => {
      try {
        await invoke("set_transcription_provider", { providerId: radio.value });
        await renderTranscription(container);
      } catch (error) {
        container.querySelector("[data-switch-failure]")?.remove();
        container.insertAdjacentHTML(
          "afterbegin",
          `<p class="muted" data-switch-failure>Could not switch provider: ${esc(errorText(error))}</p>`,
        );
      }
    });
  }

  for (const form of container.querySelectorAll<HTMLFormElement>("form[data-provider-form]")) {
    const providerId = form.dataset.providerForm!;
    const button = form.querySelector<HTMLButtonElement>('button[type="submit"]')!;
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      const config: Record<string, string> = {};
      for (const control of form.querySelectorAll<HTMLInputElement | HTMLSelectElement>("[name]")) {
        config[control.name] = control.value;
      }
      const label = button.textContent ?? "Save";
      button.textContent = "Saving…";
      button.disabled = true;
      try {
        await invoke("set_transcription_provider_config", { providerId, config });
        showSaveError(button, null);
        button.textContent = "✓ Saved";
        setTimeout(() => void renderTranscription(container), 600);
      } catch (error) {
        logFailure("set_transcription_provider_config", error);
        showSaveError(button, error);
        button.textContent = label;
        button.disabled = false;
      }
    });
  }

  for (const button of container.querySelectorAll<HTMLButtonElement>("button[data-download-model]")) {
    const row = button.closest<HTMLElement>(".provider")!;
    button.addEventListener("click", () => void downloadSpeechModel(container, row, button));
  }
}

async function downloadSpeechModel(container: HTMLElement, row: HTMLElement, button: HTMLButtonElement): Promise<void> {
  const key = button.dataset.key;
  const bar = row.querySelector<HTMLElement>(".model-progress");
  const text = row.querySelector<HTMLElement>("[data-download-text]");
  button.disabled = true;
  button.textContent = "Downloading…";
  if (bar) {
    bar.hidden = false;
    setBar(bar, null);
  }
  const label = new DownloadProgressLabel();
  const unlisten = listen<Progress>("model:download_progress", (progress) => {
    if (key && progress?.key !== key) return;
    const line = label.update(Number(progress?.downloaded_bytes) || 0, progress?.total_bytes);
    if (text) text.textContent = line.text;
    setBar(bar, line.fraction);
  });
  await recordDownloadConsent();
  try {
    await invoke("download_default_model", key ? { key } : {});
    unlisten();
    await renderTranscription(container);
  } catch (error) {
    unlisten();
    button.disabled = false;
    button.textContent = "Retry download";
    if (bar) bar.hidden = true;
    if (text) text.textContent = downloadFailedText(error);
  }
}

interface DiarizationStatus {
  enabled: boolean;
  models_present: boolean;
  missing_models?: Array<{ approx_size_mb?: number }>;
}

export async function renderDiarization(container: HTMLElement): Promise<void> {
  let status: DiarizationStatus;
  try {
    status = await invoke<DiarizationStatus>("diarization_status");
  } catch (error) {
    readFailure(container, "Could not read diarization status", error);
    return;
  }
  const missing = asList<{ approx_size_mb?: number }>(status.missing_models).reduce(
    (sum, model) => sum + (Number(model.approx_size_mb) || 0),
    0,
  );
  container.innerHTML = `${switchMarkup({
    id: "diarization-enabled",
    label: "Identify speakers in new transcripts",
    checked: status.enabled === true,
    hint: "Applies to recordings transcribed from now on. Your enrolled voices stay on this device and resume working when you turn this back on. Erase them separately from Settings or Contacts if needed.",
  })}${
    status.models_present
      ? ""
      : `<p class="muted" id="diarization-missing">Still getting ready — finishing a one-time download (~${esc(missing)} MB).</p>
<button type="button" class="button" id="diarization-finish">Finish setup now</button>${statusMarkup("diarization-status")}`
  }`;
  wireSwitch(container.querySelector("#diarization-enabled")!, "set_diarization_enabled", (enabled) => ({ enabled }));
  const finish = container.querySelector<HTMLButtonElement>("#diarization-finish");
  finish?.addEventListener("click", async () => {
    const line = container.querySelector<HTMLElement>("#diarization-status");
    finish.disabled = true;
    setStatus(line, "Starting download…");
    const unlisten = listen<Progress>("diarize:download_progress", (progress) => {
      const done = Number(progress?.downloaded_bytes) || 0;
      const total = Number(progress?.total_bytes) || 0;
      setStatus(
        line,
        total > 0
          ? `Downloading… ${Math.floor((done * 100) / total)}%`
          : `Downloading… ${Math.floor(done / 1_000_000)} MB`,
      );
    });
    await recordDownloadConsent();
    try {
      await invoke("download_diarization_models");
      setStatus(line, "Speaker models installed.");
      unlisten();
      await renderDiarization(container);
    } catch (error) {
      unlisten();
      // Nothing is getting ready any more: the line says what is missing beside the failure.
      const waiting = container.querySelector<HTMLElement>("#diarization-missing");
      if (waiting) waiting.textContent = `The speaker models (~${missing} MB) aren't installed yet.`;
      setStatus(line, downloadFailedText(error));
      finish.disabled = false;
    }
  });
}

interface SummarizerStatus {
  enabled: boolean;
  engine_available: boolean;
  cpu_supported: boolean;
  model_present: boolean;
  display_name: string;
  approx_size_mb: number;
}

export async function renderSummaries(container: HTMLElement): Promise<void> {
  let status: SummarizerStatus;
  try {
    status = await invoke<SummarizerStatus>("summarizer_status");
  } catch (error) {
    readFailure(container, "Could not read summariser status", error);
    return;
  }
  const usable = status.engine_available === true && status.cpu_supported === true;
  let hint = "";
  if (status.cpu_supported === false) {
    hint =
      "On-device summaries and Ask need a newer processor (roughly 2013 or later). This computer's processor isn't supported, so these features are turned off. Transcription still works.";
  } else if (status.engine_available === false) {
    hint = esc(SUMMARIZER_MISSING);
  } else if (!status.model_present) {
    hint = `Needs a one-time download of ${esc(status.display_name)} (~${esc(status.approx_size_mb)} MB) before it can run.`;
  }
  const offer = usable && !status.model_present;
  container.innerHTML = `${switchMarkup({
    id: "summaries-enabled",
    label: "Auto-summarise new transcripts",
    checked: status.enabled === true,
    disabled: !usable,
    hint: "Applies to recordings transcribed from now on. Re-transcribe an older note from its page to summarise it.",
  })}${hint ? `<p class="muted" id="summaries-hint">${hint}</p>` : ""}${
    offer
      ? `<button type="button" class="button" id="summaries-download">Download model (~${esc(
          status.approx_size_mb,
        )} MB)</button>${barMarkup("summaries-bar")}${statusMarkup("summaries-status")}`
      : ""
  }`;
  wireSwitch(container.querySelector("#summaries-enabled")!, "set_summarization_enabled", (enabled) => ({ enabled }));
  const download = container.querySelector<HTMLButtonElement>("#summaries-download");
  download?.addEventListener("click", async () => {
    const bar = container.querySelector<HTMLElement>("#summaries-bar");
    const line = container.querySelector<HTMLElement>("#summaries-status");
    download.disabled = true;
    if (bar) bar.hidden = false;
    setBar(bar, null);
    setStatus(line, "Starting download…");
    const label = new DownloadProgressLabel();
    const unlisten = listen<Progress>("summarize:download_progress", (progress) => {
      const shown = label.update(Number(progress?.downloaded_bytes) || 0, progress?.total_bytes);
      setStatus(line, shown.text);
      setBar(bar, shown.fraction);
    });
    try {
      await invoke("set_summarizer_disclosure", { accepted: true });
    } catch (error) {
      // The core refuses the download itself without the consent, and that refusal is shown.
      logFailure("set_summarizer_disclosure", error);
    }
    try {
      await invoke("download_summarizer_model");
      unlisten();
      setStatus(line, "Model installed.");
      await renderSummaries(container);
    } catch (error) {
      unlisten();
      setStatus(line, downloadFailedText(error));
      download.disabled = false;
      if (bar) bar.hidden = true;
    }
  });
}

// The whole section is shown only when the core offers semantic search.
export async function renderSmarterSearch(container: HTMLElement, read?: Promise<SettingsRecord>): Promise<void> {
  const section = container.closest<HTMLElement>("section");
  let settings: SettingsRecord;
  try {
    settings = await (read ?? getSettings());
  } catch (error) {
    readFailure(container, "Could not read settings", error);
    return;
  }
  if (settings.semantic_search_available !== true) {
    if (section) section.hidden = true;
    return;
  }
  if (section) section.hidden = false;
  container.innerHTML = `${switchMarkup({
    id: "semantic-enabled",
    label: "Find meetings by meaning",
    checked: settings.semantic_search_enabled === true,
    hint: "When off, search falls back to exact keyword matching. Turning it off keeps any index you've already built — re-enable any time without rebuilding.",
  })}<button type="button" class="button" id="semantic-rebuild">Rebuild search index</button>${barMarkup(
    "semantic-bar",
  )}${statusMarkup("semantic-status")}`;
  const toggle = container.querySelector<HTMLInputElement>("#semantic-enabled")!;
  const rebuild = container.querySelector<HTMLButtonElement>("#semantic-rebuild")!;
  const bar = container.querySelector<HTMLElement>("#semantic-bar")!;
  const line = container.querySelector<HTMLElement>("#semantic-status")!;

  toggle.addEventListener("change", async () => {
    if (!toggle.checked) {
      toggle.disabled = true;
      try {
        await invoke("set_semantic_search_enabled", { enabled: false });
        showSaveError(toggle, null);
      } catch (error) {
        logFailure("set_semantic_search_enabled", error);
        toggle.checked = true;
        showSaveError(toggle, error);
      }
      toggle.disabled = false;
      return;
    }
    toggle.disabled = true;
    toggle.checked = false;
    let state: { model_present?: boolean };
    try {
      state = await invoke("semantic_search_optin_state");
    } catch (error) {
      setStatus(line, `Couldn't read smarter search setup: ${errorText(error)}`);
      toggle.disabled = false;
      return;
    }
    const answer = await slots.semanticSearchConsent(state);
    if (answer !== "accept") {
      if (answer === "decline") {
        try {
          await invoke("set_semantic_search_optin", { accepted: false });
        } catch (error) {
          setStatus(line, `Couldn't save your choice: ${errorText(error)}`);
        }
      }
      toggle.disabled = false;
      return;
    }
    rebuild.disabled = true;
    setStatus(line, "Setting up…");
    try {
      await invoke("set_semantic_search_optin", { accepted: true });
    } catch (error) {
      setStatus(line, `Couldn't save your choice: ${errorText(error)}`);
      toggle.disabled = false;
      rebuild.disabled = false;
      return;
    }
    let unlisten: (() => void) | null = null;
    try {
      if (state.model_present === false) {
        bar.hidden = false;
        setBar(bar, null);
        const label = new DownloadProgressLabel();
        unlisten = listen<Progress>("semantic:download_progress", (progress) => {
          const shown = label.update(Number(progress?.downloaded_bytes) || 0, progress?.total_bytes);
          setStatus(line, shown.text);
          if (shown.fraction !== null) setBar(bar, shown.fraction);
        });
        await invoke("download_semantic_search_model");
        unlisten();
        unlisten = null;
      }
      await invoke("set_semantic_search_enabled", { enabled: true });
      toggle.checked = true;
      bar.hidden = true;
      setStatus(line, "Smarter search is on. Rebuild the index to cover older notes.");
    } catch (error) {
      unlisten?.();
      bar.hidden = true;
      setStatus(line, `Couldn't turn on smarter search: ${errorText(error)}`);
      toggle.checked = false;
    }
    toggle.disabled = false;
    rebuild.disabled = false;
  });

  rebuild.addEventListener("click", async () => {
    rebuild.disabled = true;
    setStatus(line, "Starting…");
    bar.hidden = false;
    setBar(bar, null);
    const stops: Array<() => void> = [];
    const finish = (): void => {
      for (const stop of stops.splice(0)) stop();
      bar.hidden = true;
      rebuild.disabled = false;
    };
    stops.push(
      listen<{ done: number; total: number }>("reindex:progress", (progress) => {
        setStatus(line, `Indexing ${progress.done} of ${progress.total} notes…`);
        if (progress.total > 0) setBar(bar, Math.round((progress.done * 100) / progress.total));
      }),
      listen<{ notes_embedded: number; notes_total: number; notes_failed: number }>("reindex:done", (done) => {
        const skipped = done.notes_failed > 0 ? ` (${done.notes_failed} skipped)` : "";
        setStatus(line, `Indexed ${done.notes_embedded} of ${done.notes_total} notes${skipped}.`);
        finish();
      }),
    );
    try {
      const answer = await invoke<{ started?: boolean; reason?: string }>("reindex_embeddings");
      if (answer?.started === false) {
        setStatus(line, String(answer.reason ?? ""));
        finish();
      }
    } catch (error) {
      setStatus(line, `Couldn't rebuild the index: ${errorText(error)}`);
      finish();
    }
  });
}
