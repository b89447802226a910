// The settings page in Chromium with a settings.json of about 1 MB and 200 input devices: time from the
// route change until every section has settled (median of 7). Run with
//   KELVANTO_BINARY=build/app/kelvanto nice node ui/bench/settings.bench.mjs
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { invoke, launchBrowser, openPage, restartApp, startApp, stopApp } from "../tests/e2e/harness.mjs";

const DEVICES = 200;
const ROUNDS = 7;
const SETTINGS_BYTES = 1_000_000;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Scripted microphones: silence, each a device of its own.
function writeDevices(folder) {
  const devices = Array.from({ length: DEVICES }, (_, id) => ({
    id,
    name: `USB Audio Device ${id} <analog-stereo>`,
    input: true,
    format: { rate: 48000, channels: 1, sample: "F32" },
    signal: { kind: "silence" },
  }));
  const path = join(folder, "audio.json");
  writeFileSync(path, JSON.stringify({ devices, default_input: 0 }));
  return path;
}

// A stored configuration for many providers fills the file to about 1 MB.
function growSettings(file) {
  const settings = existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : {};
  settings.transcription ??= {};
  settings.transcription.selected ??= "local-whisper";
  settings.transcription.configs ??= {};
  let i = 0;
  while (JSON.stringify(settings).length < SETTINGS_BYTES) {
    settings.transcription.configs[`provider-${i}`] = { model: "base", note: "x".repeat(200), endpoint: `https://example.invalid/${i}` };
    i++;
  }
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file, JSON.stringify(settings, null, 2));
}

const scratch = mkdtempSync(join(tmpdir(), "kelvanto-settings-bench-"));
let app = await startApp({ env: { KELVANTO_TEST_AUDIO: writeDevices(scratch) } });
const browser = await launchBrowser();
try {
  const settingsFile = join(app.home, "data", "ing.kelvanto.app", "settings.json");
  // A first visit, then the settings file is grown and read by a fresh start.
  const first = await openPage(browser, app, { fragment: "#/settings" });
  await first.page.waitForSelector("#settings-view[data-settled]");
  await first.context.close();
  await stopApp(app, { keepHome: true });
  growSettings(settingsFile);
  app = await restartApp(app);
  // A file the core could not read would be replaced by the defaults.
  const reply = JSON.stringify(await invoke(app, "get_settings")).length;
  if (reply < SETTINGS_BYTES * 0.9) throw new Error(`get_settings answers only ${reply} bytes`);
  const settled = [];
  for (let round = 0; round < ROUNDS; round++) {
    const { context, page, problems } = await openPage(browser, app);
    await page.waitForSelector(".row, .empty, #app > *");
    settled.push(
      await page.evaluate(async () => {
        const begin = performance.now();
        window.location.hash = "#/settings";
        while (!document.querySelector("#settings-view[data-settled]")) await new Promise(requestAnimationFrame);
        return performance.now() - begin;
      }),
    );
    const options = await page.locator("#mic-device option").count();
    if (options !== DEVICES + 1) throw new Error(`the device list shows ${options} options`);
    if (problems.length > 0) throw new Error(problems.join("\n"));
    await context.close();
  }
  console.log(
    `settings.json: ${(statSync(settingsFile).size / 1e6).toFixed(2)} MB (get_settings answers ${(reply / 1e6).toFixed(2)} MB), ` +
      `input devices: ${DEVICES}, rounds: ${ROUNDS}`,
  );
  console.log(`route change until every section settled (median): ${median(settled).toFixed(0)} ms`);
} finally {
  await browser.close();
  await stopApp(app);
  rmSync(scratch, { recursive: true, force: true });
}
