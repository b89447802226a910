// The terms gate: once per window load, the current legal documents must be accepted or the application quits.
import { invoke } from "../bridge";
import { escapeHtml } from "../frame/formats";
import { errorText, logFailure, showToast } from "../frame/ui_helpers";
import { currentDocVersions, LEGAL_DOCUMENTS, needsAcceptance } from "../legal/documents";
import { refuseClosing } from "./dialog_guard";

let gateRan = false;

// Resolves when no dialog is needed or once the user agreed.
export async function runTermsGate(): Promise<void> {
  if (gateRan) return;
  gateRan = true;
  let records: unknown;
  try {
    records = await invoke("contract_acceptance_status");
  } catch {
    console.warn("KVT-1855: contract_acceptance_status unavailable — skipping gate");
    return;
  }
  if (!Array.isArray(records) || !needsAcceptance(records)) return;
  await new Promise<void>((resolve) => openTermsDialog(resolve));
}

function sectionMarkup(index: number): string {
  const document = LEGAL_DOCUMENTS[index];
  const summary = escapeHtml(document.summary).replace(/\n/g, "<br>");
  return `<details class="terms__section" data-section="${index}">
  <summary><span class="terms__title">${escapeHtml(document.title)}</span> <span class="muted">v${escapeHtml(document.version)}</span></summary>
  <p class="terms__summary">${summary}</p>
  <p><a href="${escapeHtml(document.url)}" target="_blank" rel="noopener">Read the full ${escapeHtml(document.title)}</a></p>
</details>`;
}

function openTermsDialog(agreed: () => void): void {
  document.getElementById("contract-clickwrap-dialog")?.remove();
  const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  const dialog = document.createElement("dialog");
  dialog.id = "contract-clickwrap-dialog";
  dialog.className = "dialog dialog--terms";
  dialog.setAttribute("aria-labelledby", "contract-clickwrap-dialog-title");
  dialog.innerHTML = `<h2 class="dialog__title" id="contract-clickwrap-dialog-title">Before you get started</h2>
<div class="dialog__body">
  <p>To use Kelvanto, please review and agree to the documents below. They cover how the app works and how your recordings and voice data are handled — audio and voice data stay on your device; other data may leave only through connections you explicitly enable.</p>
  ${LEGAL_DOCUMENTS.map((_, index) => sectionMarkup(index)).join("")}
  <p class="muted">Clicking "I agree" records your acceptance of these documents on this device. You can review this record later in Settings.</p>
</div>
<div class="dialog__footer">
  <button type="button" class="button" data-disagree aria-label="I disagree">I disagree</button>
  <button type="button" class="button button--primary" data-agree aria-label="I agree" disabled>I agree</button>
</div>`;
  let blocking = true;
  refuseClosing(dialog, () => blocking);
  const agree = dialog.querySelector<HTMLButtonElement>("[data-agree]")!;
  const disagree = dialog.querySelector<HTMLButtonElement>("[data-disagree]")!;
  const opened = new Set<string>();
  let saving = false;
  // Each opening counts, also one closed again at once: the "toggle" events of the two would be merged into one.
  new MutationObserver((records) => {
    for (const record of records) {
      const section = record.target;
      if (section instanceof HTMLDetailsElement && record.oldValue === null) opened.add(section.dataset.section ?? "");
    }
    if (opened.size === LEGAL_DOCUMENTS.length && !saving) agree.disabled = false;
  }).observe(dialog, { subtree: true, attributeFilter: ["open"], attributeOldValue: true });
  agree.addEventListener("click", async () => {
    if (saving) return;
    saving = true;
    agree.disabled = true;
    try {
      await invoke("record_contract_acceptance", { docVersions: currentDocVersions() });
    } catch (error) {
      logFailure("record_contract_acceptance", error);
      showToast(`Couldn't save — ${errorText(error)}`);
      saving = false;
      agree.disabled = false;
      return;
    }
    blocking = false;
    dialog.addEventListener("close", () => {
      dialog.remove();
      opener?.focus();
      agreed();
    });
    dialog.close();
  });
  disagree.addEventListener("click", async () => {
    try {
      await invoke("quit_app");
    } catch (error) {
      logFailure("quit_app", error);
    }
  });
  document.body.append(dialog);
  dialog.showModal();
}
