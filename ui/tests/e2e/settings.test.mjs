// The settings page in Chromium against the real core, on a private PulseAudio daemon: the sections and
// their texts, the microphone test, the tray, storage, voice enrollment, persistence across a restart,
// the administrator's policy, the keyboard and injected setter failures.
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  binary,
  invoke,
  launchBrowser,
  openPage,
  restartApp,
  screenshot,
  startApp,
  stopApp,
} from "./harness.mjs";
import { MARKUP_SOURCE, pulseAvailable, startPulse } from "./pulse.mjs";

const skip = !existsSync(binary)
  ? `the kelvanto program is not built (${binary || "KELVANTO_BINARY unset"})`
  : !pulseAvailable
    ? "pulseaudio is missing; run scripts/install-deps.sh"
    : false;
const tinyModels = process.env.KELVANTO_TINY_MODELS ?? "";

// Each switch of the restart test with its key in settings.json.
const SWITCH_KEYS = {
  "detection-enabled": "detection_enabled",
  "auto-stop": "auto_stop_on_meeting_end",
  autostart: "autostart_at_login",
  "hide-dock": "hide_dock_icon",
  "system-audio": "system_audio_enabled",
  "auto-attribution": "auto_attribution_enabled",
};
const SWITCHES = Object.keys(SWITCH_KEYS);

const HEADINGS = [
  "Microphone",
  "Capture",
  "Meeting detection",
  "Transcription",
  "Speaker identification",
  "Automatic speaker attribution",
  "Voice ID",
  "Voice data & consent",
  "Participant notice",
  "Meeting summaries",
  "Smarter search",
  "Agent access",
  "Calendar",
  "Updates",
  "Privacy",
  "Storage",
  "General",
  "Acknowledgements",
];

let browser;
let pulse;
let scratch;
before(async () => {
  if (skip) return;
  pulse = await startPulse();
  browser = await launchBrowser();
  scratch = mkdtempSync(join(tmpdir(), "kelvanto-settings-"));
});
after(async () => {
  await browser?.close();
  await pulse?.stop();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

const settingsFile = (app) => join(app.home, "data", "ing.kelvanto.app", "settings.json");
const storedSettings = (app) => JSON.parse(readFileSync(settingsFile(app), "utf8"));

// The settings page, settled; every command the page calls is recorded by name.
async function openSettings(app, options = {}) {
  const opened = await openPage(browser, app, { fragment: "#/settings", ...options });
  opened.commands = [];
  opened.page.on("request", (request) => {
    const match = request.url().match(/\/invoke\/([a-z_]+)/);
    if (match) opened.commands.push(match[1]);
  });
  await opened.page.waitForSelector("#settings-view[data-settled]");
  return opened;
}

async function withSettings({ env = {}, ...options } = {}, body) {
  const app = await startApp({ env: { PULSE_SERVER: pulse.server, ...env }, ...options });
  let opened;
  try {
    opened = await openSettings(app);
    await body({ app, ...opened });
    assert.deepEqual(opened.problems, []);
  } finally {
    await opened?.context.close();
    await stopApp(app);
  }
}

// A switch is clicked where a user clicks it: on its label.
const flip = (page, id) => page.locator(`label.switch:has(#${id})`).click();

// Marks the page so that a redraw of the whole page (after "vault:changed") can be waited for.
const markPage = (page) => page.evaluate(() => (document.getElementById("settings-view").dataset.stale = "1"));
const redrawn = (page) => page.waitForSelector("#settings-view[data-settled]:not([data-stale])");

// Waits for the status to show a text; a timeout names the text it showed instead.
async function statusShows(status, text, timeout = 30000) {
  try {
    await status.filter({ hasText: text }).waitFor({ timeout });
  } catch (error) {
    const shown = await status.textContent().catch(() => "(unreadable)");
    throw new Error(`the status never showed ${text} within ${timeout} ms; it shows "${shown}"`, { cause: error });
  }
}

const waitForCommand = (opened, name) =>
  opened.page.waitForRequest((request) => request.url().endsWith(`/invoke/${name}`));

describe("the settings page", { skip, timeout: 300000 }, () => {
  test("shows its sections in order with Smarter search hidden, one screenshot each", async () => {
    await withSettings({}, async ({ page }) => {
      const headings = await page.locator(".settings-section h2").allTextContents();
      assert.deepEqual(headings, HEADINGS);
      assert.equal(await page.locator("#section-smarter-search").isHidden(), true);
      // Every value of the core is text: the source named with markup is an option, never an element.
      const options = await page.locator("#mic-device option").allTextContents();
      assert.ok(options.includes(MARKUP_SOURCE), options.join(" | "));
      assert.equal(await page.locator("#settings-microphone b, #settings-microphone i").count(), 0);
      // The fast English engine is a provider of this build.
      assert.equal(
        await page.locator("#settings-acknowledgements").textContent(),
        "Kelvanto includes the following third-party models.Parakeet-TDT by NVIDIA — licensed under CC BY 4.0 (Creative Commons Attribution 4.0 International).",
      );
      for (const section of await page.locator(".settings-section:visible").all()) {
        const id = (await section.getAttribute("id")).replace(/^section-/, "");
        await section.screenshot({ path: await artifactPath(`settings-${id}`) });
      }
      await screenshot(page, "settings");
    });
  });

  test("copies the participant notice to the clipboard", async () => {
    await withSettings({}, async ({ app, page, context }) => {
      await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: app.origin });
      await page.locator('[data-copy-notice="written-notice"]').click();
      await page.locator("#toast-host.toast--shown").filter({ hasText: "Copied to clipboard" }).waitFor();
      const copied = await page.evaluate(() => navigator.clipboard.readText());
      assert.match(copied, /^A note on recording: I use a local note-taking app/);
      assert.equal(copied, copied.trim());
    });
  });

  test("tests the microphone: countdown, stop, the core's own end and leaving the page", async () => {
    await withSettings({}, async (opened) => {
      const { page } = opened;
      const button = page.locator("#mic-test");
      const status = page.locator("#mic-test-status");
      await button.click();
      await statusShows(status, /^Listening on Sine source at 440 Hz… \d+ s left\.$/);
      assert.equal(await button.textContent(), "Stop test");
      // The sine wave fills the meter and shows its peak.
      await page.waitForFunction(() => parseFloat(document.querySelector(".level-meter__fill").style.width) > 50);
      assert.equal(await page.locator("#mic-meter .level-meter__peak").isVisible(), true);
      await button.click();
      await statusShows(status, /^Stopped\.$/);
      assert.equal(await page.locator("#mic-meter .level-meter__fill").getAttribute("style"), "width: 0%;");

      // Starting again at once, with the stop held back as a busy core may: were the start sent before the
      // stop was answered, the late stop would end the new test.
      await button.click();
      await statusShows(status, "s left.");
      let releaseStop;
      const stopHeld = new Promise((resolve) => (releaseStop = resolve));
      await page.route("**/invoke/stop_mic_test", async (route) => route.continue(await stopHeld), { times: 1 });
      await page.route(
        "**/invoke/start_mic_test",
        async (route) => {
          const response = await route.fetch();
          releaseStop();
          await route.fulfill({ response });
        },
        { times: 1 },
      );
      await button.click();
      await button.click();
      await statusShows(status, "Opening microphone…");
      releaseStop();
      await statusShows(status, "s left.");
      // The core ends a test by itself after its ten seconds.
      await statusShows(status, /^Stopped after/, 30000);
      assert.match(await status.textContent(), /^Stopped after 10\.\d s\.$/);
      assert.equal(await button.textContent(), "Test microphone");

      // Leaving the page stops a running test.
      await button.click();
      await statusShows(status, "s left.");
      const stopped = waitForCommand(opened, "stop_mic_test");
      await page.evaluate(() => (window.location.hash = "#/todos"));
      await stopped;
    });
  });

  test("follows the tray's system-audio toggle", async () => {
    await withSettings({ env: { KELVANTO_TEST_TRAY: "1" } }, async ({ app, page }) => {
      const box = page.locator("#system-audio");
      assert.equal(await box.isChecked(), false);
      const click = async () => {
        const response = await fetch(`${app.origin}/test/tray/toggle_system_audio`, {
          method: "POST",
          headers: { Authorization: `Bearer ${app.token}` },
        });
        assert.ok(response.ok, `tray answered ${response.status}`);
      };
      await click();
      await page.waitForFunction(() => document.querySelector("#system-audio").checked);
      await click();
      await page.waitForFunction(() => !document.querySelector("#system-audio").checked);
      // PulseAudio needs no Screen Recording access: no notice either way.
      assert.equal(await page.locator("#capture-notice").count(), 0);
    });
  });

  test("changes the storage folder: the core's refusal, Browse…, the move dialog and the lock while recording", async () => {
    const picked = join(scratch, "picked");
    const empty = join(scratch, "empty");
    const file = join(scratch, "a-file.txt");
    mkdirSync(picked, { recursive: true });
    mkdirSync(empty, { recursive: true });
    writeFileSync(file, "not a folder");
    const answers = join(scratch, "dialog-answers.txt");
    writeFileSync(answers, `${picked}\n`);
    // The default vault (no override) starts empty; the fixture copy is the first folder switched to.
    await withSettings({ env: { KELVANTO_VAULT: "", KELVANTO_TEST_DIALOG_ANSWERS: answers } }, async (opened) => {
      const { app, page } = opened;
      const input = page.locator("#storage-folder");
      const status = page.locator("#storage-status");
      await input.fill(file);
      await page.locator("#storage-save").click();
      await page.locator("#storage-status.storage-status-bad").filter({ hasText: "That path points to a file, not a folder." }).waitFor();

      await input.fill("");
      await page.locator("#storage-browse").click();
      await page.waitForFunction((path) => document.querySelector("#storage-folder").value === path, picked);

      // A current folder with nothing in it switches at once, without asking.
      await input.fill(app.vault);
      await markPage(page);
      await page.locator("#storage-save").click();
      // The core's "vault:changed" redraws the page, maybe before the answer: the toast carries the result.
      await page.locator("#toast-host").filter({ hasText: /^Switched folders — now showing \d+ meetings?/ }).waitFor();
      await redrawn(page);
      assert.equal(await page.locator("#storage-effective").textContent(), app.vault);

      // Now the current folder holds meetings: Escape answers "cancel".
      await page.locator("#storage-folder").fill(empty);
      await page.locator("#storage-save").click();
      const dialog = page.locator("#storage-move-dialog");
      await dialog.waitFor();
      assert.match(await dialog.textContent(), /Your current folder has \d+ meetings?.*Do you want to move this data/);
      await page.keyboard.press("Escape");
      await status.filter({ hasText: "No change — kept your current folder." }).waitFor();
      assert.equal(await page.locator("#storage-effective").textContent(), app.vault);

      // Recording locks the section, stopping unlocks it.
      assert.ok("ok" in (await invoke(app, "acknowledge_recording_consent")));
      const started = await invoke(app, "start_capture", {});
      assert.ok("ok" in started, JSON.stringify(started));
      await page.locator("#storage-locked").waitFor();
      assert.equal(await page.locator("#storage-save").isDisabled(), true);
      assert.equal(await page.locator("#storage-button-row").getAttribute("title"), "Stop recording to change your data folder.");
      await screenshot(page, "settings-storage-locked");
      assert.ok("ok" in (await invoke(app, "stop_capture", {})));
      await page.locator("#storage-locked").waitFor({ state: "detached" });
      assert.equal(await page.locator("#storage-save").isDisabled(), false);
    });
  });

  test("keeps every change in settings.json and on screen after a restart", async () => {
    let app = await startApp({ env: { PULSE_SERVER: pulse.server, KELVANTO_VAULT: "" } });
    let opened;
    try {
      opened = await openSettings(app);
      let { page } = opened;
      const flipped = {};
      for (const id of SWITCHES) {
        flipped[id] = !(await page.locator(`#${id}`).isChecked());
        await flip(page, id);
        await page.waitForFunction(([sel, want]) => {
          const element = document.getElementById(sel);
          return element.checked === want && !element.disabled;
        }, [id, flipped[id]]);
      }
      await page.locator("#mic-device").selectOption(MARKUP_SOURCE);
      await page.waitForFunction(() => !document.querySelector("#mic-device").disabled);
      await page.locator("details.advanced summary").click();
      // The core clamps a threshold; the field shows what it stored.
      await page.locator("#tau-abs").fill("1.5");
      await page.locator("#tau-abs").press("Enter");
      await page.waitForFunction(() => document.querySelector("#tau-abs").value === "0.99");
      let model = page.locator('form[data-provider-form="local-whisper"] select');
      const choices = await model.locator("option").evaluateAll((options) => options.map((option) => option.value));
      const current = await model.inputValue();
      const other = choices.find((value) => value !== current);
      await model.selectOption(other);
      await page.locator("#provider-save-local-whisper").click();
      await page.locator("#provider-save-local-whisper").filter({ hasText: "Saved" }).waitFor();
      const folder = join(scratch, "kept-folder");
      mkdirSync(folder, { recursive: true });
      await page.locator("#storage-folder").fill(folder);
      await markPage(page);
      await page.locator("#storage-save").click();
      await page.locator("#toast-host").filter({ hasText: /^Switched folders/ }).waitFor();
      await redrawn(page);
      assert.deepEqual(opened.problems, []);
      await opened.context.close();
      opened = null;

      const stored = storedSettings(app);
      assert.equal(stored.mic_device_id, MARKUP_SOURCE);
      assert.equal(stored.transcript_folder, folder);
      assert.equal(stored.transcription.configs["local-whisper"].model, other);
      for (const id of SWITCHES) assert.equal(stored[SWITCH_KEYS[id]], flipped[id], id);
      assert.equal(stored.auto_attribution_tau_abs, 0.99);

      app = await restartApp(app);
      opened = await openSettings(app);
      page = opened.page;
      model = page.locator('form[data-provider-form="local-whisper"] select');
      for (const id of SWITCHES) assert.equal(await page.locator(`#${id}`).isChecked(), flipped[id], id);
      assert.equal(await page.locator("#mic-device").inputValue(), MARKUP_SOURCE);
      assert.equal(await page.locator("#tau-abs").inputValue(), "0.99");
      assert.equal(await model.inputValue(), other);
      assert.equal(await page.locator("#storage-folder").inputValue(), folder);
      assert.deepEqual(opened.problems, []);
    } finally {
      await opened?.context.close();
      await stopApp(app);
    }
  });

  test("chooses local calendars and refuses to uncheck the last one", async () => {
    const store = join(scratch, "calendar-store.json");
    writeFileSync(
      store,
      JSON.stringify({
        os_major: 14,
        status: 3,
        calendars: [
          { id: "work", title: "Work <team>" },
          { id: "home", title: "Home" },
        ],
        events: [],
      }),
    );
    await withSettings({ env: { KELVANTO_TEST_CALENDAR_STORE: store } }, async ({ app, page }) => {
      await flip(page, "calendar-enabled");
      const boxes = page.locator("#local-calendar-panel input[data-calendar-id]");
      await boxes.first().waitFor();
      assert.deepEqual(await page.locator("#local-calendar-panel label").allTextContents(), [" Work <team>", " Home"]);
      assert.deepEqual(await boxes.evaluateAll((all) => all.map((box) => box.checked)), [true, true]);
      const status = page.locator("#local-calendar-status");
      await page.locator("#local-calendar-0").uncheck();
      await status.filter({ hasText: /^Saved\.$/ }).waitFor();
      assert.deepEqual(storedSettings(app).calendar.calendar_ids, ["home"]);
      await page.locator("#local-calendar-1").click();
      await status.filter({ hasText: "Keep at least one calendar, or turn off Use local calendars." }).waitFor();
      assert.equal(await page.locator("#local-calendar-1").isChecked(), true);
      assert.deepEqual(storedSettings(app).calendar.calendar_ids, ["home"]);
    });
  });

  test("greys what the administrator's policy forces", async () => {
    const policy = join(scratch, "policy.json");
    writeFileSync(policy, JSON.stringify({ force_agent_read_only: true, disable_calendar_integration: true }));
    await withSettings({ env: { KELVANTO_MANAGED_POLICY_FILE: policy } }, async ({ page }) => {
      const calendar = page.locator("#calendar-enabled");
      assert.equal(await calendar.isDisabled(), true);
      assert.equal(await calendar.isChecked(), false);
      assert.equal(await page.locator("#settings-calendar label.switch").textContent(), "Use calendar context");
      assert.equal(await page.locator("#calendar-managed").textContent(), "Calendar integration is turned off by your organization.");
      await page.locator("#calendar-forget").click();
      await page.locator("#calendar-forget-status").filter({ hasText: /^(No calendar data to clear\.|Cleared calendar data from \d+ notes?\.)$/ }).waitFor();

      await flip(page, "agent-access-enabled");
      await page.locator("#agent-access-pill").filter({ hasText: "On · read-only · managed" }).waitFor();
      assert.match(await page.locator("#agent-access-hint").textContent(), / This access level is managed by your organization\.$/);
      await page.locator("#agent-activity").filter({ hasText: /No activity yet|connected|ran/ }).waitFor();
      await screenshot(page, "settings-managed");
    });
  });

  test("works from the keyboard, and a failed save is shown and undone", async () => {
    await withSettings({}, async (opened) => {
      const { page } = opened;
      // Tab order follows the page: the device list, then the test button.
      await page.locator("#mic-device").focus();
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement?.id), "mic-test");
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement?.id), "system-audio");

      // Space flips a switch and the core stores it.
      const detection = page.locator("#detection-enabled");
      const was = await detection.isChecked();
      await detection.focus();
      const saved = waitForCommand(opened, "set_detection_enabled");
      await page.keyboard.press("Space");
      await saved;
      await page.waitForFunction(() => !document.querySelector("#detection-enabled").disabled);
      assert.equal(await detection.isChecked(), !was);

      // Enter on a button runs it; the core's answer is the line shown.
      await page.locator("#update-check").focus();
      await page.keyboard.press("Enter");
      await page.locator("#update-status").filter({ hasText: /^(Kelvanto is up to date\.|Version .* is available\..*|Update check failed: .+)$/ }).waitFor();

      // A setter that fails: the switch goes back and the reason stands beside it.
      await page.route("**/invoke/set_auto_stop_on_meeting_end", (route) =>
        route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ error: "disk <full>" }) }),
      );
      const autoStop = page.locator("#auto-stop");
      const stored = await autoStop.isChecked();
      await autoStop.focus();
      await page.keyboard.press("Space");
      await page.locator("#auto-stop-error").filter({ hasText: "Couldn't save — disk <full>" }).waitFor();
      assert.equal(await autoStop.isChecked(), stored);
      assert.equal(await page.locator("#auto-stop").isDisabled(), false);
      // The failure is a warning for the console, not an error.
    });
  });

  test("says when a change could not be written to disk", async () => {
    await withSettings({}, async ({ app, page }) => {
      // A folder where the file goes: the core's save fails as on a full disk, and the setter still answers.
      const file = settingsFile(app);
      rmSync(file, { force: true });
      mkdirSync(join(file, "in-the-way"), { recursive: true });
      try {
        const detection = page.locator("#detection-enabled");
        const was = await detection.isChecked();
        await flip(page, "detection-enabled");
        await page
          .locator("#toast-host.toast--shown")
          .filter({ hasText: /^Your settings change could not be saved \(.+\)\. It applies only until Kelvanto quits\.$/ })
          .waitFor();
        assert.equal(await detection.isChecked(), !was);
        await screenshot(page, "settings-save-failed");
      } finally {
        rmSync(file, { recursive: true, force: true });
      }
    });
  });

  test("says what an absent command answers", async () => {
    await withSettings({}, async ({ page }) => {
      // The core serves the remote calendar commands: the part offers its three accounts.
      await page.locator("#settings-remote-calendar h3").filter({ hasText: "Connect a calendar account" }).waitFor();
      assert.equal(await page.locator("#settings-remote-calendar [data-connect]").count(), 3);
      await page.route("**/invoke/check_for_update", (route) =>
        route.fulfill({
          status: 200,
          contentType: "application/json",
          body: JSON.stringify({ error: "Command check_for_update not found" }),
        }),
      );
      await page.locator("#update-check").click();
      await page.locator("#update-status").filter({ hasText: "Update check failed: Command check_for_update not found" }).waitFor();
      assert.equal(await page.locator("#update-check").isDisabled(), false);
    });
  });
});

describe("voice enrollment and the voice record", { skip: skip || (!tinyModels && "KELVANTO_TINY_MODELS unset"), timeout: 300000 }, () => {
  // A microphone that plays espeak-ng reading a passage once, at its own pace.
  function speakingMic() {
    const wav = join(scratch, "phrase.wav");
    const spoken = spawnSync("espeak-ng", [
      "-w",
      wav,
      "The quick brown fox jumps over the lazy dog while the morning sun rises slowly over the quiet hills. I usually take my coffee black.",
    ]);
    assert.equal(spoken.status, 0, String(spoken.stderr));
    const bytes = readFileSync(wav);
    const data = bytes.indexOf("data") + 8;
    const values = [];
    for (let at = data; at + 1 < bytes.length; at += 2) values.push(bytes.readInt16LE(at));
    const script = join(scratch, "audio.json");
    writeFileSync(
      script,
      JSON.stringify({
        devices: [
          {
            id: 0,
            name: "Desk Mic",
            input: true,
            format: { rate: 22050, channels: 1, sample: "I16" },
            signal: { kind: "values", values },
            pacing: "realtime",
          },
        ],
        default_input: 0,
      }),
    );
    return script;
  }

  test("enrolls, shows the core's refusal, cancels on close, exports, erases and shows the terms", async () => {
    const mic = speakingMic();
    const saveTo = join(scratch, "consent.md");
    await withSettings(
      {
        env: {
          KELVANTO_TEST_AUDIO: mic,
          KELVANTO_DIARIZE_SEGMENTATION: join(tinyModels, "segmentation.onnx"),
          KELVANTO_DIARIZE_EMBEDDING: join(tinyModels, "embedding.onnx"),
          KELVANTO_TEST_SAVE_DIALOG: saveTo,
        },
      },
      async (opened) => {
        const { app, page } = opened;
        const toggle = page.locator("#enroll-toggle");
        const record = page.locator("[data-enroll-record]");
        const status = page.locator("[data-enroll-status]");

        // A reading is saved under the typed name.
        await toggle.click();
        await page.locator("#enroll-name").fill("Ana <Owner>");
        await record.click();
        await status.filter({ hasText: /^Keep reading… \d+s$/ }).waitFor();
        await status.filter({ hasText: /^Sounding good — [5-9]s\. Tap “Stop & save” when you're done\.$/ }).waitFor();
        const commands = opened.commands.length;
        await record.click();
        await page.locator("#settings-voice-id strong").filter({ hasText: "Ana <Owner>" }).waitFor({ timeout: 60000 });
        assert.ok(!opened.commands.slice(commands).includes("cancel_self_enrollment"));
        await screenshot(page, "settings-voice-id-enrolled");

        // A take the core no longer holds (as after its own time limit): its message, and the panel records again.
        await toggle.click();
        await record.click();
        await record.filter({ hasText: "Stop & save" }).waitFor();
        assert.ok("ok" in (await invoke(app, "cancel_self_enrollment")));
        await record.click();
        await status.filter({ hasText: "no enrollment in progress" }).waitFor();
        assert.equal(await record.textContent(), "Record");

        // Closing the panel while recording cancels in the core.
        await record.click();
        await record.filter({ hasText: "Stop & save" }).waitFor();
        const cancelled = waitForCommand(opened, "cancel_self_enrollment");
        await toggle.click();
        await cancelled;
        assert.equal(await page.locator("#enroll-panel").isHidden(), true);

        // The consent record now has a row; the export goes where the save dialog says.
        assert.ok("ok" in (await invoke(app, "record_contract_acceptance", {
          docVersions: [
            { id: "tos", version: "2026-08-17" },
            { id: "privacy", version: "2026-08-17" },
            { id: "biometric", version: "2026-08-17" },
          ],
        })));
        await page.evaluate(() => (window.location.hash = "#/"));
        await page.evaluate(() => (window.location.hash = "#/settings"));
        await page.waitForSelector("#settings-view[data-settled]");
        assert.equal(await page.locator(".consent-table tbody tr").count() >= 1, true);
        assert.match(await page.locator(".consent-table tbody").textContent(), /Ana <Owner> \(you\)Explicit enrollment/);
        const terms = await page.locator("#terms-acceptance li").allTextContents();
        assert.deepEqual(terms, [
          "Terms of Service & EULA v2026-08-17",
          "Privacy Policy v2026-08-17",
          "Biometric & Voice Data Notice v2026-08-17",
        ]);
        await page.locator('[data-export="markdown"]').click();
        await page.locator("#toast-host.toast--shown").filter({ hasText: "Voice data & consent exported" }).waitFor();
        assert.match(readFileSync(saveTo, "utf8"), /Ana <Owner>/);

        // Erasing asks twice.
        const privacy = page.locator("#settings-privacy");
        await privacy.locator("[data-erase-start]").click();
        await privacy.locator("[data-erase-strip]").filter({ hasText: "Erase every voiceprint on this device? This can't be undone." }).waitFor();
        await privacy.locator("[data-erase-cancel]").click();
        assert.equal(await privacy.locator("[data-erase-start]").isVisible(), true);
        await privacy.locator("[data-erase-start]").click();
        await privacy.locator("[data-erase-confirm]").click();
        await privacy.locator("[data-erase-done]").filter({ hasText: "All voice data erased." }).waitFor();
        assert.deepEqual((await invoke(app, "list_voices")).ok, []);
      },
    );
  });
});

async function artifactPath(name) {
  const folder = process.env.KELVANTO_ARTIFACTS || join(scratch, "artifacts");
  mkdirSync(folder, { recursive: true });
  return join(folder, `${name}.png`);
}
