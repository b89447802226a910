// Recording consent: asked once before the first recording or import, with the choice of automatic speaker naming.
import { invoke } from "../bridge";
import { errorText, logFailure, openDialog, showToast } from "../frame/ui_helpers";

// Kept for the window's lifetime; the meeting list reads it again each time it is shown.
let acknowledged = false;
let reading: Promise<void> = Promise.resolve();

export function readRecordingConsent(): void {
  reading = invoke<{ acknowledged?: unknown }>("recording_consent_status")
    .then((status) => {
      acknowledged = status?.acknowledged === true;
    })
    .catch((error: unknown) => {
      logFailure("recording_consent_status", error);
      acknowledged = false;
    });
}

// Runs `then` at once when consent was given, else after the user gave it in the dialog.
export function withRecordingConsent(then: () => void): void {
  void reading.then(() => {
    if (acknowledged) then();
    else openRecordingConsentDialog(then);
  });
}

function openRecordingConsentDialog(then: () => void): void {
  const { dialog, body, footer, close } = openDialog("recording-consent-dialog", "Before you record");
  body.innerHTML = `<p>Recording laws may require consent from every participant. Before you start, tell participants about the recording and obtain any consent the law requires.</p>
<p class="muted">A spoken announcement may not be enough where written or all-party consent is required. You are responsible for complying with the laws that apply to your recording.</p>
<hr>
<p><strong>Voice recognition is on.</strong> Kelvanto stores a short voice sample on this device so it can recognise returning speakers automatically. Voice data is stored only on this device and is never transmitted.</p>
<label class="switch"><input type="checkbox" role="switch" data-auto-name checked><span class="switch__track" aria-hidden="true"></span><span>Auto-name speakers when the match is confident</span></label>
<p class="muted">Names applied automatically are tagged "Auto" and can be corrected with one click. You can change this later in Settings.</p>`;
  const notNow = document.createElement("button");
  notNow.type = "button";
  notNow.className = "button";
  notNow.textContent = "Not now";
  notNow.addEventListener("click", close);
  const proceed = document.createElement("button");
  proceed.type = "button";
  proceed.className = "button button--primary";
  proceed.textContent = "I understand — continue";
  footer.append(notNow, proceed);
  const autoName = body.querySelector<HTMLInputElement>("[data-auto-name]")!;
  let working = false;
  proceed.addEventListener("click", async () => {
    if (working) return;
    working = true;
    proceed.disabled = true;
    let command = "set_auto_attribution_enabled";
    try {
      if (!autoName.checked) await invoke(command, { enabled: false });
      command = "acknowledge_recording_consent";
      await invoke(command);
    } catch (error) {
      logFailure(command, error);
      showToast(`Couldn't save — ${errorText(error)}`);
      working = false;
      proceed.disabled = false;
      return;
    }
    acknowledged = true;
    dialog.addEventListener("close", () => then(), { once: true });
    close();
  });
  proceed.focus();
}
