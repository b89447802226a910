// The transcription-model dialog: made once and reused for the offer, the download's progress and its failure.
// It cannot be closed while a download runs.
import { invoke, listen } from "../bridge";
import { escapeHtml } from "../frame/formats";
import { errorText, logFailure, quietly } from "../frame/ui_helpers";
import { refuseClosing } from "../consent/dialog_guard";
import { modelProgressFields } from "./model_progress";

export interface DisclosureState {
  should_prompt?: boolean;
  previously_accepted?: boolean;
  default_model_installed?: boolean;
  default_model_key?: string;
  approx_size_mb?: number;
}

type Continuation = (() => void | Promise<void>) | undefined;

// Sent when a download installed the default model, so that a shown settings section can refresh itself.
export const MODEL_INSTALLED_EVENT = "kelvanto:transcription-model-installed";

let modal: { dialog: HTMLDialogElement; card: HTMLElement; buttons: HTMLElement } | null = null;
let closable = true;
let opener: HTMLElement | null = null;
let stopProgress: (() => void) | null = null;

const focused = (): HTMLElement | null =>
  document.activeElement instanceof HTMLElement && document.activeElement !== document.body ? document.activeElement : null;

// The close event comes a task later, when the continuation may already have changed the page.
function giveFocusBack(): void {
  const back = opener;
  opener = null;
  if (back?.isConnected) back.focus();
}

function theModal(): { dialog: HTMLDialogElement; card: HTMLElement; buttons: HTMLElement } {
  if (modal) return modal;
  const dialog = document.createElement("dialog");
  dialog.id = "model-modal";
  dialog.className = "dialog";
  dialog.setAttribute("aria-labelledby", "model-modal-title");
  const card = document.createElement("div");
  card.className = "dialog__body model-modal__card";
  const buttons = document.createElement("div");
  buttons.className = "dialog__footer";
  dialog.append(card, buttons);
  refuseClosing(dialog, () => !closable);
  dialog.addEventListener("close", giveFocusBack);
  document.body.append(dialog);
  modal = { dialog, card, buttons };
  return modal;
}

// Shows the modal (remembering the opener when it was closed) with new content; the primary button takes the focus.
function show(title: string, body: string, actions: Array<[string, boolean, () => void]>): HTMLButtonElement[] {
  const { dialog, card, buttons } = theModal();
  card.innerHTML = `<h2 class="dialog__title" id="model-modal-title">${escapeHtml(title)}</h2>${body}`;
  const made = actions.map(([label, primary, act]) => {
    const button = document.createElement("button");
    button.type = "button";
    button.className = primary ? "button button--primary" : "button";
    button.textContent = label;
    button.addEventListener("click", act);
    return button;
  });
  buttons.replaceChildren(...made);
  if (!dialog.open) {
    opener ??= focused();
    dialog.showModal();
  }
  (made.find((button) => button.classList.contains("button--primary")) ?? made[0])?.focus();
  return made;
}

function closeModal(): void {
  closable = true;
  if (!modal?.dialog.open) return;
  modal.dialog.close();
  giveFocusBack();
}

const sizeText = (state: DisclosureState): string => (Number(state.approx_size_mb) > 0 ? `~${state.approx_size_mb}MB` : "");

export function openModelOffer(state: DisclosureState, then?: Continuation): void {
  closable = true;
  const size = Number(state.approx_size_mb) > 0 ? ` (~${state.approx_size_mb}MB)` : "";
  const [later, now] = show(
    "Set up local transcription",
    `<p>Kelvanto will download what it needs for transcription${escapeHtml(size)}. Once it's on this device, transcription runs entirely on your device — no audio ever leaves it.</p>
<p class="muted">You can also pick this up later from <a href="#/settings" data-settings-link>Settings → Transcription</a>.</p>`,
    [
      [
        "Choose later",
        false,
        async () => {
          later.disabled = true;
          now.disabled = true;
          await quietly("decline_model_download_disclosure", null);
          closeModal();
        },
      ],
      [
        "Download now",
        true,
        async () => {
          later.disabled = true;
          now.disabled = true;
          await quietly("accept_model_download_disclosure", null);
          void startModelDownload(state, then);
        },
      ],
    ],
  );
  theModal().card.querySelector("[data-settings-link]")?.addEventListener("click", closeModal);
}

function showProgress(state: DisclosureState): { bar: HTMLProgressElement; pct: HTMLElement; bytes: HTMLElement } {
  const size = sizeText(state);
  const [cancel] = show(
    "Setting up transcription",
    `<p>${escapeHtml(size ? `Downloading ${size} — ` : "Downloading — ")}this runs in the background and you can keep using Kelvanto. The model runs entirely on this device.</p>
<progress class="model-modal__bar" aria-label="Setting up transcription" max="100" value="0"></progress>
<p class="model-modal__line"><span data-pct>0%</span> <span class="muted" data-bytes>—</span></p>`,
    [
      [
        "Cancel",
        false,
        () => {
          cancel.disabled = true;
          cancel.textContent = "Cancelling…";
          void quietly("cancel_model_download", null);
        },
      ],
    ],
  );
  const card = theModal().card;
  return {
    bar: card.querySelector<HTMLProgressElement>("progress")!,
    pct: card.querySelector<HTMLElement>("[data-pct]")!,
    bytes: card.querySelector<HTMLElement>("[data-bytes]")!,
  };
}

function showFailure(state: DisclosureState, error: string, then: Continuation): void {
  closable = true;
  const cancelled = /cancel/i.test(error);
  show(
    cancelled ? "Download cancelled" : "Couldn't download the model",
    `<p>${
      cancelled
        ? "You can start it again any time."
        : "Check your internet connection and try again. The download is verified by SHA-256, so a corrupted transfer never lands on disk."
    }</p><pre class="model-modal__error">${escapeHtml(error)}</pre>`,
    [
      ["Dismiss", false, closeModal],
      ["Retry", true, () => void startModelDownload(state, then)],
    ],
  );
}

// Downloads the default transcription model in the dialog, then runs the continuation.
export async function startModelDownload(state: DisclosureState, then?: Continuation): Promise<void> {
  const fields = showProgress(state);
  closable = false;
  stopProgress?.();
  const key = state.default_model_key;
  stopProgress = listen<{ key?: string; downloaded_bytes?: number; total_bytes?: number | null }>(
    "model:download_progress",
    (event) => {
      if (event?.key !== key) return;
      const shown = modelProgressFields(event.downloaded_bytes, event.total_bytes);
      fields.pct.textContent = shown.pctText;
      fields.bytes.textContent = shown.bytesText;
      if (shown.pct === null) {
        fields.bar.value = 100;
        fields.bar.classList.add("model-modal__bar--indeterminate");
      } else {
        fields.bar.value = shown.pct;
        fields.bar.classList.remove("model-modal__bar--indeterminate");
      }
    },
  );
  try {
    await invoke("download_default_model");
  } catch (error) {
    logFailure("download_default_model", error);
    stopProgress?.();
    stopProgress = null;
    showFailure(state, errorText(error), then);
    return;
  }
  stopProgress?.();
  stopProgress = null;
  closeModal();
  window.dispatchEvent(new CustomEvent(MODEL_INSTALLED_EVENT));
  try {
    await then?.();
  } catch (error) {
    logFailure("model download continuation", error);
  }
}

async function disclosureState(): Promise<DisclosureState | null> {
  try {
    return await invoke<DisclosureState>("model_download_disclosure_state");
  } catch (error) {
    logFailure("model_download_disclosure_state", error);
    return null;
  }
}

// Makes sure the default transcription model is installed, then runs `then`.
export async function offerModelDownload(then?: Continuation): Promise<void> {
  // Taken now: a caller may disable its button, and so drop its focus, while the state is read.
  if (!modal?.dialog.open) opener = focused();
  const state = await disclosureState();
  if (!state) return;
  if (state.default_model_installed === true) {
    await then?.();
  } else if (state.previously_accepted === true && state.should_prompt !== true) {
    void startModelDownload(state, then);
  } else {
    openModelOffer(state, then);
  }
}

let offering = false;

// The start-up offer: once the set-up is complete, a missing default model is offered or fetched.
export async function startupModelOffer(): Promise<void> {
  if (offering) return;
  offering = true;
  try {
    try {
      if ((await invoke<{ ready?: boolean }>("setup_status"))?.ready !== true) return;
    } catch {
      // The set-up card reports its own failures.
    }
    const state = await disclosureState();
    if (!state || state.default_model_installed === true) return;
    if (!navigator.onLine) {
      console.info("KVT-72: offline at boot, skipping disclosure / auto-fetch");
      return;
    }
    if (state.should_prompt === true) openModelOffer(state);
    else if (state.previously_accepted === true) void startModelDownload(state);
  } finally {
    offering = false;
  }
}
