// The recording sections: the input device with its microphone test, system audio, detection and start-up.
import { invoke, listen } from "../../bridge";
import { addSettingsSubscription, currentGeneration, onCleanup } from "../../frame/state";
import { errorText, logFailure } from "../../frame/ui_helpers";
import {
  asList,
  esc,
  getSettings,
  meterMarkup,
  readFailure,
  setMeter,
  SettingsRecord,
  switchMarkup,
  wireSwitch,
} from "./controls";

interface InputDevice {
  id: string;
  label: string;
  is_default: boolean;
}

interface MicTest {
  token: string;
  max_duration_ms: number;
  active_device: string;
  fell_back_to_default?: boolean;
  requested_device_id?: string | null;
}

interface ActiveTest {
  token: string;
  countdown: ReturnType<typeof setInterval>;
  unlistenLevel: () => void;
  unlistenStopped: () => void;
}

// One microphone test for the whole window.
let activeTest: ActiveTest | null = null;
// The core runs commands side by side: a start sent before the last stop is answered may be ended by it.
let stopping: Promise<void> = Promise.resolve();

function sendStop(): void {
  stopping = invoke("stop_mic_test").then(
    () => undefined,
    (error) => console.warn("stop_mic_test failed", errorText(error)),
  );
}

function unsubscribe(stop: () => void, what: string): void {
  try {
    stop();
  } catch (error) {
    console.warn(what, errorText(error));
  }
}

export function stopMicTest(): void {
  const test = activeTest;
  if (!test) return;
  activeTest = null;
  clearInterval(test.countdown);
  unsubscribe(test.unlistenLevel, "level listener unsubscribe failed");
  unsubscribe(test.unlistenStopped, "stopped listener unsubscribe failed");
  sendStop();
}

const AUTO_HELP_DEFAULT = (label: string): string =>
  `“Automatic” always records from your device’s current input (now: ${esc(label)}). Choose a specific device to pin it even if the default changes.`;
const AUTO_HELP = "“Automatic” records from your device’s current input device. Choose a specific device to pin it.";
const TEST_IDLE = "Tap test and speak — the meter shows live input for up to 10 s.";

export function micMarkup(devices: InputDevice[], pinned: string | null): string {
  const connected = pinned === null || devices.some((device) => device.id === pinned);
  const fallback = devices.find((device) => device.is_default);
  const notice = connected
    ? ""
    : `<p class="alert alert--warning" id="mic-missing">Your previously selected microphone "${esc(
        pinned,
      )}" isn't connected. Recordings will use the system default until it comes back or you pick another below.</p>`;
  const auto = `<option value=""${pinned === null ? " selected" : ""}>Automatic — follow my device${
    fallback ? ` (${esc(fallback.label)})` : ""
  }</option>`;
  const missing = connected ? "" : `<option value="${esc(pinned)}" selected>${esc(pinned)} (not connected)</option>`;
  const options = devices
    .map(
      (device) =>
        `<option value="${esc(device.id)}"${device.id === pinned ? " selected" : ""}>${esc(device.label)}${
          device.is_default ? " (current default)" : ""
        }</option>`,
    )
    .join("");
  return `${notice}<label class="field" for="mic-device">Input device</label>
<select id="mic-device">${auto}${missing}<optgroup label="Specific device">${options}</optgroup></select>
<p class="muted">${fallback ? AUTO_HELP_DEFAULT(fallback.label) : AUTO_HELP}</p>
<div class="mic-test"><button type="button" class="button" id="mic-test">Test microphone</button>
<span class="muted" id="mic-test-status" role="status" aria-live="polite">${TEST_IDLE}</span>${meterMarkup("mic-meter")}</div>`;
}

export async function renderMicrophone(container: HTMLElement, read?: Promise<SettingsRecord>): Promise<void> {
  let devices: InputDevice[];
  let settings: SettingsRecord;
  try {
    devices = asList<InputDevice>(await invoke("list_input_devices"));
  } catch (error) {
    readFailure(container, "Could not enumerate input devices", error);
    return;
  }
  try {
    settings = await (read ?? getSettings());
  } catch (error) {
    readFailure(container, "Could not read settings", error);
    return;
  }
  const pinned = typeof settings.mic_device_id === "string" ? settings.mic_device_id : null;
  container.innerHTML = micMarkup(devices, pinned);
  const select = container.querySelector<HTMLSelectElement>("#mic-device")!;
  const button = container.querySelector<HTMLButtonElement>("#mic-test")!;
  const status = container.querySelector<HTMLElement>("#mic-test-status")!;
  const meter = container.querySelector<HTMLElement>("#mic-meter")!;
  let stored = select.value;

  select.addEventListener("change", async () => {
    const chosen = select.value;
    select.disabled = true;
    try {
      await invoke("set_mic_device", { deviceId: chosen === "" ? null : chosen });
      stored = chosen;
    } catch (error) {
      // The list goes back to the stored device, so that it never shows a choice the recorder does not use.
      logFailure("set_mic_device", error);
      status.textContent = `Could not save selection: ${errorText(error)}`;
      select.value = stored;
    }
    select.disabled = false;
  });

  const idle = (text: string): void => {
    button.textContent = "Test microphone";
    button.disabled = false;
    setMeter(meter, null);
    status.textContent = text;
  };

  button.addEventListener("click", async () => {
    if (activeTest) {
      stopMicTest();
      idle("Stopped.");
      return;
    }
    const generation = currentGeneration();
    button.disabled = true;
    status.textContent = "Opening microphone…";
    let test: MicTest;
    try {
      await stopping;
      test = await invoke<MicTest>("start_mic_test", { deviceId: select.value === "" ? null : select.value });
    } catch (error) {
      logFailure("start_mic_test", error);
      button.disabled = false;
      status.textContent = `Could not start mic test: ${errorText(error)}`;
      return;
    }
    // The page was left while the microphone opened: nothing would ever stop this test.
    if (generation !== currentGeneration()) {
      sendStop();
      return;
    }
    const started = performance.now();
    const token = test.token;
    const unlistenLevel = listen<{ token: string; rms_db: number; peak_db: number }>("mic_test:level", (level) => {
      if (level?.token === token) setMeter(meter, level.rms_db, level.peak_db);
    });
    const unlistenStopped = listen<{ token: string; elapsed_ms: number }>("mic_test:stopped", (stopped) => {
      if (stopped?.token !== token || activeTest?.token !== token) return;
      stopMicTest();
      idle(`Stopped after ${(Number(stopped.elapsed_ms) / 1000).toFixed(1)} s.`);
    });
    const countdown = setInterval(() => {
      const left = Math.max(0, test.max_duration_ms - (performance.now() - started));
      status.textContent = `Listening on ${test.active_device}… ${Math.ceil(left / 1000)} s left.`;
      if (left <= 0) clearInterval(countdown);
    }, 200);
    activeTest = { token, countdown, unlistenLevel, unlistenStopped };
    button.textContent = "Stop test";
    button.disabled = false;
    status.textContent =
      test.fell_back_to_default && test.requested_device_id
        ? `"${test.requested_device_id}" isn't available — testing ${test.active_device} instead.`
        : `Listening on ${test.active_device}…`;
  });
  onCleanup(stopMicTest);
}

const CAPTURE_HINT =
  "When on, Kelvanto records both your microphone and the remote participants' audio. Turn this off for mic-only notes. <strong>Wear headphones</strong> on calls: on speakers, the remote voices come back through your mic as an echo, which can muddle who said what.";

function captureMarkup(on: boolean, permission: string): string {
  const notice =
    permission === "denied"
      ? `<p class="alert alert--error" id="capture-notice">System audio needs Screen Recording access. Open System Settings → Privacy &amp; Security → Screen Recording and enable Kelvanto.</p>`
      : permission === "not_applicable"
        ? `<p class="alert alert--warning" id="capture-notice">System audio capture isn't supported on this OS version.</p>`
        : "";
  return (
    switchMarkup({
      id: "system-audio",
      label: "Also capture system audio",
      checked: on,
      disabled: permission === "not_applicable",
      hint: CAPTURE_HINT,
    }) + notice
  );
}

export async function renderCapture(container: HTMLElement, read?: Promise<SettingsRecord>): Promise<void> {
  let settings: SettingsRecord;
  try {
    settings = await (read ?? getSettings());
  } catch (error) {
    readFailure(container, "Could not read capture settings", error);
    return;
  }
  let permission = "unknown";
  try {
    permission = String(await invoke("system_audio_permission"));
  } catch (error) {
    logFailure("system_audio_permission", error);
  }
  const draw = (on: boolean, state: string): void => {
    container.innerHTML = captureMarkup(on, state);
    const input = container.querySelector<HTMLInputElement>("#system-audio")!;
    wireSwitch(
      input,
      "set_system_audio_enabled",
      (enabled) => ({ enabled }),
      async (enabled) => {
        if (!enabled) return;
        try {
          const answer = String(await invoke("system_audio_permission"));
          if (answer === "denied" || answer === "not_applicable") draw(input.checked, answer);
        } catch {
          // The notice stays as it was.
        }
      },
    );
  };
  draw(settings.system_audio_enabled === true, permission);
  addSettingsSubscription(
    listen<boolean>("tray:system_audio_toggled", (enabled) => {
      const input = container.querySelector<HTMLInputElement>("#system-audio");
      if (input) input.checked = enabled === true;
    }),
  );
}

export async function renderDetection(container: HTMLElement, read?: Promise<SettingsRecord>): Promise<void> {
  let settings: SettingsRecord;
  try {
    settings = await (read ?? getSettings());
  } catch (error) {
    readFailure(container, "Could not read detection settings", error);
    return;
  }
  container.innerHTML =
    switchMarkup({
      id: "detection-enabled",
      label: "Auto-detect meeting start",
      checked: settings.detection_enabled === true,
      hint: "When on, a &quot;start recording?&quot; prompt appears as soon as a call starts.",
    }) +
    switchMarkup({
      id: "auto-stop",
      label: "Auto-stop when the meeting ends",
      checked: settings.auto_stop_on_meeting_end === true,
      hint: "When on, Kelvanto shows a 10-second countdown popup once the call ends and stops recording unless you keep it going.",
    });
  wireSwitch(container.querySelector("#detection-enabled")!, "set_detection_enabled", (enabled) => ({ enabled }));
  wireSwitch(container.querySelector("#auto-stop")!, "set_auto_stop_on_meeting_end", (enabled) => ({ enabled }));
}

export async function renderGeneral(container: HTMLElement, read?: Promise<SettingsRecord>): Promise<void> {
  let settings: SettingsRecord;
  try {
    settings = await (read ?? getSettings());
  } catch (error) {
    readFailure(container, "Could not read general settings", error);
    return;
  }
  container.innerHTML =
    switchMarkup({
      id: "autostart",
      label: "Launch Kelvanto at login",
      checked: settings.autostart_at_login === true,
      hint: "Start Kelvanto automatically and keep it ready in the tray whenever you log in.",
    }) +
    switchMarkup({
      id: "hide-dock",
      label: "Hide from the taskbar (tray only)",
      checked: settings.hide_dock_icon === true,
      hint: "Keep Kelvanto’s window out of the taskbar and the window switcher — it stays available from the tray icon. Open this window any time from the tray’s “Open Kelvanto”.",
    });
  wireSwitch(container.querySelector("#autostart")!, "set_autostart_enabled", (enabled) => ({ enabled }));
  wireSwitch(container.querySelector("#hide-dock")!, "set_hide_dock_icon", (hidden) => ({ hidden }));
}
