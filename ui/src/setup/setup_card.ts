// The meeting list's first-run set-up card: one consent, then every required component with one progress line.
import { invoke, listen } from "../bridge";
import { escapeHtml } from "../frame/formats";
import { DownloadProgressLabel } from "../frame/progress_label";
import { addViewTimer, onCleanup } from "../frame/state";
import { errorText, icon, logFailure } from "../frame/ui_helpers";
import {
  ComponentProgress,
  componentDetail,
  componentStatus,
  initialProgress,
  missingPurpose,
  missingSize,
  SetupComponent,
  STATUS_ICONS,
} from "./components";

interface SetupStatus {
  ready?: boolean;
  components?: SetupComponent[];
}

interface SetupProgressEvent {
  downloaded_bytes?: number;
  total_bytes?: number;
  done?: boolean;
  components?: ComponentProgress[];
}

const cardMarkup = (components: SetupComponent[]): string => `<section class="setup-card" id="setup-card" aria-live="polite" aria-labelledby="setup-card-title">
  <h2 id="setup-card-title">Setting up Kelvanto</h2>
  <div data-consent-part>
    <p>Kelvanto needs to download ${missingSize(components)} of models to ${missingPurpose(components)} on-device. This is the only time Kelvanto uses the network.</p>
    <p class="error" role="alert" data-error hidden></p>
    <div class="setup-card__buttons">
      <button type="button" class="button button--primary" data-accept>Download &amp; continue</button>
      <button type="button" class="button" data-later>Choose later</button>
    </div>
  </div>
  <div data-download-part hidden>
    <p>Downloading everything Kelvanto needs to work — this happens once.</p>
    <ul class="setup-list" data-list></ul>
    <span class="bar setup-card__bar"><span class="bar__fill" data-fill style="width:0%"></span></span>
    <p class="setup-card__line" data-line>Starting…</p>
    <button type="button" class="button" data-retry hidden>Retry</button>
  </div>
  <p class="muted">Everything runs on your device — nothing is ever uploaded.</p>
</section>`;

// Answers whether the card took over this showing of the page.
export async function showSetupCard(slot: HTMLElement | null, live: () => boolean): Promise<boolean> {
  if (!slot) return false;
  let status: SetupStatus;
  try {
    status = await invoke<SetupStatus>("setup_status");
  } catch (error) {
    logFailure("setup_status", error);
    return false;
  }
  if (!live()) return false;
  if (status?.ready === true) {
    slot.innerHTML = "";
    return false;
  }
  const components = Array.isArray(status?.components) ? status.components : [];
  let accepted = false;
  try {
    accepted = (await invoke<{ previously_accepted?: boolean }>("model_download_disclosure_state"))?.previously_accepted === true;
  } catch (error) {
    logFailure("model_download_disclosure_state", error);
  }
  if (!live()) return false;
  slot.innerHTML = cardMarkup(components);
  const card = slot.querySelector<HTMLElement>("#setup-card")!;
  const consent = card.querySelector<HTMLElement>("[data-consent-part]")!;
  const errorLine = card.querySelector<HTMLElement>("[data-error]")!;
  const accept = card.querySelector<HTMLButtonElement>("[data-accept]")!;
  // Retry asks for the status afresh: a component finished before the failure is not fetched again.
  const retry = (): void => void showSetupCard(slot, live);
  if (accepted) {
    startDownloads(card, components, retry);
    return true;
  }
  let saving = false;
  accept.addEventListener("click", async () => {
    if (saving) return;
    saving = true;
    errorLine.hidden = true;
    accept.disabled = true;
    try {
      await invoke("accept_model_download_disclosure");
    } catch (error) {
      logFailure("accept_model_download_disclosure", error);
      errorLine.textContent = `Couldn't save your choice (${errorText(error)}). Please try again.`;
      errorLine.hidden = false;
      accept.disabled = false;
      saving = false;
      return;
    }
    consent.hidden = true;
    startDownloads(card, components, retry);
  });
  card.querySelector("[data-later]")!.addEventListener("click", () => {
    slot.innerHTML = "";
  });
  return true;
}

function startDownloads(card: HTMLElement, components: SetupComponent[], retry: () => void): void {
  card.querySelector<HTMLElement>("[data-consent-part]")!.hidden = true;
  card.querySelector<HTMLElement>("[data-download-part]")!.hidden = false;
  const list = card.querySelector<HTMLElement>("[data-list]")!;
  const fill = card.querySelector<HTMLElement>("[data-fill]")!;
  const line = card.querySelector<HTMLElement>("[data-line]")!;

  // Reports may arrive out of order: a component's count and its done flag only move forward.
  const progress = new Map<string, ComponentProgress>(initialProgress(components).map((entry) => [entry.key, entry]));
  const drawn = new Map<string, string>();
  const entries = new Map<string, HTMLElement>();
  for (const component of components) {
    const entry = document.createElement("li");
    entry.className = "setup-list__entry";
    entry.dataset.key = component.key;
    list.append(entry);
    entries.set(component.key, entry);
  }
  const draw = (setupDone: boolean, paused = false): void => {
    for (const component of components) {
      const own = progress.get(component.key);
      const status = componentStatus(component, own, setupDone, paused);
      const detail = componentDetail(component, own, status);
      const signature = `${status}\n${detail}`;
      if (drawn.get(component.key) === signature) continue;
      drawn.set(component.key, signature);
      const entry = entries.get(component.key)!;
      entry.dataset.status = status;
      entry.innerHTML = `<span class="setup-list__icon setup-list__icon--${status}">${icon(STATUS_ICONS[status], status)}</span><span class="setup-list__label">${escapeHtml(
        component.label,
      )}</span><span class="setup-list__detail">${escapeHtml(detail)}</span>`;
    }
  };
  draw(false);

  const label = new DownloadProgressLabel();
  const stop = listen<SetupProgressEvent>("setup:progress", (event) => {
    if (event?.done === true) {
      fill.style.width = "100%";
      draw(true);
      line.textContent = "Ready — everything's set up.";
      stop();
      addViewTimer(setTimeout(() => card.remove(), 1800));
      return;
    }
    for (const reported of Array.isArray(event?.components) ? event.components : []) {
      const before = progress.get(reported.key);
      progress.set(reported.key, {
        ...reported,
        downloaded_bytes: Math.max(Number(reported.downloaded_bytes) || 0, before?.downloaded_bytes ?? 0),
        done: reported.done === true || before?.done === true,
      });
    }
    const overall = label.update(Number(event?.downloaded_bytes) || 0, Number(event?.total_bytes) || 0);
    fill.style.width = `${overall.locked ?? 0}%`;
    const waiting = components.filter((component) => {
      const own = progress.get(component.key);
      return own !== undefined && !own.done;
    });
    line.textContent =
      waiting.length > 0
        ? `Downloading ${waiting.map((component) => component.label).join(", ")} · Overall ${overall.text}`
        : `Finishing up… · Overall ${overall.text}`;
    draw(false);
  });
  onCleanup(stop);
  invoke("download_required_components").catch((error: unknown) => {
    logFailure("download_required_components", error);
    stop();
    draw(false, true);
    line.textContent = `Setup paused (${errorText(error)}). Reopen Kelvanto to resume.`;
    const again = card.querySelector<HTMLButtonElement>("[data-retry]")!;
    again.hidden = false;
    again.addEventListener("click", retry, { once: true });
  });
}
