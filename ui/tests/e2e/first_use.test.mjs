// What a new user meets on Linux, in Chromium against the real core: words true on this system, the
// absent summarizer said as it is, the offline set-up card, controls that work or say why they cannot,
// forms that fit, and the status bar kept clear of the control in use.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { binary, invoke, launchBrowser, screenshot, startApp, startModelHost, stopApp, withOpenPage } from "./harness.mjs";

const skip = existsSync(binary) ? false : `the kelvanto program is not built (${binary || "KELVANTO_BINARY unset"})`;
const parakeetModel = process.env.KELVANTO_TEST_PARAKEET_MODEL ?? "";
const ROADMAP = "01KJ0000000000000000000004";
const SPEECH = "ggml-large-v3-turbo-q5_0.bin";
const SPEAKER = "wespeaker_en_voxceleb_resnet34.onnx";
const SEGMENTATION = "pyannote-segmentation-3-0.onnx";
const ARCHIVE = "sherpa-onnx-pyannote-segmentation-3-0.tar.bz2";
const FAST_ENGLISH = "ggml-parakeet-tdt-0.6b-v3-q8_0.bin";
const UNTRUE_HERE = /macOS|\bMac\b|ScreenCaptureKit|\bDock\b|menu[ -]bar|⌘/;
const SUMMARIZER_MISSING =
  "Meeting summaries and Ask need the summarizer companion program (kelvanto-summarize-sidecar), which this build doesn't include, so they are turned off. Transcription and speaker identification work without it.";

// A microphone that speaks and the speakers whose monitor the system-audio lane records.
const DEVICES = {
  devices: [
    { id: 0, name: "Fake Mic", input: true, format: { rate: 16000, channels: 1, sample: "F32" }, signal: { kind: "constant", value: 0.2 }, pacing: "realtime", chunk: 320 },
    { id: 1, name: "Fake Speakers", input: false, output: true, transport: "bltn" },
  ],
  default_input: 0,
  default_output: 1,
  system: { targets: ["Fake Speakers"], signal: { kind: "constant", value: 0.1 } },
};

let browser;
let host;
let folder;
before(async () => {
  if (skip) return;
  browser = await launchBrowser();
  host = await startModelHost();
  folder = mkdtempSync(join(tmpdir(), "kelvanto-first-use-"));
  writeFileSync(join(folder, "audio.json"), JSON.stringify(DEVICES));
  host.serve(SPEECH, Buffer.alloc(200_000, 1));
  host.serve(SPEAKER, Buffer.alloc(100_000, 2));
  host.serveSegmentationArchive(ARCHIVE);
  // Any file stands for the speech model while the scripted engine decodes.
  writeFileSync(join(folder, "model.bin"), "scripted");
  if (parakeetModel) host.serve(FAST_ENGLISH, readFileSync(parakeetModel));
});
after(async () => {
  await browser?.close();
  await host?.close();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

// Points every model file at `route` of the host ("files", or "fail" for a host that answers 500).
function sources(name, route, path = join(folder, `${name}.json`)) {
  const entries = { [SPEECH]: [route, SPEECH], [SPEAKER]: [route, SPEAKER], [SEGMENTATION]: [route, ARCHIVE] };
  if (parakeetModel) entries[FAST_ENGLISH] = [route, FAST_ENGLISH];
  host.writeSources(path, entries);
  return path;
}

async function withApp({ env = {}, agreements = true, ...options } = {}, body) {
  const app = await startApp({
    env: { KELVANTO_TEST_AUDIO: join(folder, "audio.json"), KELVANTO_TEST_CA_FILE: host.caFile, ...env },
    agreements,
  });
  try {
    await withOpenPage(browser, app, options, body);
  } finally {
    await stopApp(app);
  }
}

// Every text of the page, hidden parts and the attributes a pointer or a screen reader shows included.
const pageWords = (page) =>
  page.evaluate(() => {
    const parts = [document.body.textContent ?? ""];
    for (const element of document.querySelectorAll("[title], [aria-label], [placeholder], [alt]")) {
      for (const name of ["title", "aria-label", "placeholder", "alt"]) parts.push(element.getAttribute(name) ?? "");
    }
    return parts.join("\n");
  });

async function assertTrueHere(page, where) {
  const words = await pageWords(page);
  const found = words.match(UNTRUE_HERE);
  assert.equal(found, null, `${where} shows "${found?.[0]}" in: …${words.slice(Math.max(0, (found?.index ?? 0) - 80), (found?.index ?? 0) + 80)}…`);
}

// One element's screenshot beside the pages' own.
async function shoot(locator, name) {
  const artifacts = process.env.KELVANTO_ARTIFACTS || join(folder, "artifacts");
  mkdirSync(artifacts, { recursive: true });
  await locator.screenshot({ path: join(artifacts, `${name}.png`) });
}

const go = (page, fragment) => page.evaluate((target) => (window.location.hash = target), fragment);

// Whether a field's placeholder, in its own font, fits inside the field's content box.
const placeholderFits = (field) =>
  field.evaluate((node) => {
    const style = getComputedStyle(node);
    const shown = getComputedStyle(node, "::placeholder");
    const context = document.createElement("canvas").getContext("2d");
    context.font = `${shown.fontWeight} ${shown.fontSize} ${shown.fontFamily}`;
    const room = node.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    return context.measureText(node.placeholder).width <= room;
  });

describe("the pages a new user meets", { skip, timeout: 300000 }, () => {
  test("no view names macOS, the Mac, ScreenCaptureKit, the Dock or the menu bar", async () => {
    const env = {
      KELVANTO_WHISPER_MODEL: join(folder, "model.bin"),
      KELVANTO_TEST_WHISPER_ENGINE: JSON.stringify({ segments: [{ text: " Budget review", t0: 0, t1: 150 }] }),
    };
    await withApp({ env }, async ({ app, page }) => {
      await page.waitForSelector(".row");
      await page.locator("#setup-card").waitFor();
      await assertTrueHere(page, "the meeting list with its set-up card");
      for (const [fragment, ready] of [
        ["#/todos", ".page-title"],
        ["#/contacts", ".contact-row"],
        ["#/contacts/review", "#review-body"],
        ["#/contacts/ana-souza", "#contact-body form, #contact-body .contact-form"],
        [`#/notes/${ROADMAP}`, ".note__title"],
        ["#/settings", "#settings-view[data-settled]"],
      ]) {
        await go(page, fragment);
        await page.waitForSelector(ready);
        await assertTrueHere(page, fragment);
      }
      await screenshot(page, "first-use-settings");

      // The recording strip and the live view, with system audio recorded from the output's monitor.
      await go(page, "#/");
      await page.waitForSelector(".row");
      assert.ok("ok" in (await invoke(app, "set_system_audio_enabled", { enabled: true })));
      await page.getByRole("button", { name: "Start recording" }).click();
      await page.waitForURL(/#\/live$/);
      await page.locator("#live-source").filter({ hasText: "Fake Mic" }).waitFor();
      assert.equal(await page.locator("#live-find-toggle").getAttribute("title"), "Find in transcript (Ctrl+F)");
      await assertTrueHere(page, "the live view");
      await go(page, "#/");
      const source = page.locator("#rec-source");
      await source.filter({ hasText: "Fake Mic" }).waitFor();
      assert.equal(await source.textContent(), "Fake Mic + system audio (monitor of the default output)");
      await assertTrueHere(page, "the recording strip");
      await screenshot(page, "first-use-recording-strip");
      await invoke(app, "stop_capture", { options: {} });
    });
  });

  test("the absent summarizer is said as it is", async () => {
    await withApp({ env: { KELVANTO_TEST_MODEL_SOURCES: sources("summaries", "files") } }, async ({ page }) => {
      // The banner shows once the set-up card is done with.
      const card = page.locator("#setup-card");
      await card.getByRole("button", { name: "Download & continue" }).click();
      await card.waitFor({ state: "detached", timeout: 60000 });
      await go(page, "#/todos");
      await page.waitForSelector(".page-title");
      await go(page, "#/");
      const offer = page.locator("#summary-offer");
      await offer.waitFor();
      assert.equal(await offer.locator(".offer__text").textContent(), SUMMARIZER_MISSING);
      await screenshot(page, "first-use-summarizer-banner");

      await go(page, "#/settings");
      await page.waitForSelector("#settings-view[data-settled]");
      assert.equal(await page.locator("#summaries-hint").textContent(), SUMMARIZER_MISSING);
      assert.equal(await page.locator("#summaries-download").count(), 0);

      // Ask names the missing program, not the model it would load.
      await page.getByRole("button", { name: "Open chat" }).click();
      const input = page.getByLabel("Message");
      assert.equal(await placeholderFits(input), true, "the chat placeholder is cut");
      await input.fill("What did we decide?");
      await input.press("Enter");
      await page.locator(".chat__entry--error").waitFor();
      assert.equal(
        await page.locator(".chat__entry--error").textContent(),
        "Ask needs the summarizer companion program (kelvanto-summarize-sidecar), which this build doesn't include.",
      );
      await screenshot(page, "first-use-chat");
    });
  });

  test("offline, the set-up card stops its spinners and Settings says what is missing, once", async () => {
    const table = sources("offline", "fail");
    await withApp({ env: { KELVANTO_TEST_MODEL_SOURCES: table } }, async ({ page }) => {
      const card = page.locator("#setup-card");
      // What it asks to download is what its rows weigh: 548 + 33 MB, nothing for summaries.
      await card.waitFor();
      assert.match(await card.textContent(), /download ~581 MB of models to transcribe and recognise speakers on-device\./);
      await card.getByRole("button", { name: "Download & continue" }).click();
      const line = card.locator("[data-line]");
      await line.filter({ hasText: "Setup paused (" }).waitFor({ timeout: 60000 });
      assert.match(await line.textContent(), /\. Reopen Kelvanto to resume\.$/);
      const entries = card.locator(".setup-list__entry");
      assert.deepEqual(await entries.evaluateAll((nodes) => nodes.map((node) => node.dataset.status)), ["paused", "paused"]);
      assert.equal(await card.locator(".setup-list__icon--active").count(), 0);
      await screenshot(page, "first-use-setup-paused");

      // Settings says what is missing beside the failure, and says "download" once.
      await go(page, "#/settings");
      await page.waitForSelector("#settings-view[data-settled]");
      await page.getByRole("button", { name: "Finish setup now" }).click();
      const status = page.locator("#diarization-status");
      await status.filter({ hasText: "Download failed: " }).waitFor({ timeout: 60000 });
      assert.doesNotMatch(await status.textContent(), /download failed: download/i);
      assert.equal(await page.locator("#diarization-missing").textContent(), "The speaker models (~33 MB) aren't installed yet.");
      await shoot(page.locator("#section-diarization"), "first-use-speakers-failed");
    });
  });

  test("Retry on the paused set-up card downloads what is still missing", async () => {
    const table = sources("retry", "fail");
    await withApp({ env: { KELVANTO_TEST_MODEL_SOURCES: table } }, async ({ app, page }) => {
      const card = page.locator("#setup-card");
      await card.getByRole("button", { name: "Download & continue" }).click();
      const retry = card.getByRole("button", { name: "Retry" });
      await retry.waitFor({ timeout: 60000 });
      sources("", "files", table);
      await shoot(card, "first-use-setup-retry");
      await retry.click();
      await card.locator("[data-line]").filter({ hasText: "Ready — everything's set up." }).waitFor({ timeout: 60000 });
      assert.equal((await invoke(app, "setup_status")).ok.ready, true);
    });
  });

  test("the consent dialog draws its switch, and Import and Browse… say they need the desktop window", async () => {
    await withApp({ agreements: ["terms", "notice"] }, async ({ page }) => {
      await page.waitForSelector(".row");
      await page.getByRole("button", { name: "Start recording" }).click();
      const dialog = page.locator("dialog#recording-consent-dialog");
      await dialog.waitFor();
      const track = await dialog.locator(".switch__track").boundingBox();
      assert.ok(track && track.width > 0 && track.height > 0, JSON.stringify(track));
      const colour = await dialog.locator(".switch__track").evaluate((node) => getComputedStyle(node).backgroundColor);
      assert.notEqual(colour, "rgba(0, 0, 0, 0)");
      await screenshot(page, "first-use-consent-switch");
      await dialog.getByRole("button", { name: "Not now" }).click();
      await dialog.waitFor({ state: "detached" });

      // Import asks for the same consent, then says why it cannot pick a file here.
      await page.locator("#import-btn").click();
      await dialog.getByRole("button", { name: "I understand — continue" }).click();
      const error = page.locator("dialog#import-error");
      await error.waitFor();
      assert.equal(await error.locator("h2").textContent(), "Import needs the desktop window");
      assert.match(await error.textContent(), /runs without its window \(--headless\), so there is no file picker/);
      await screenshot(page, "first-use-import-headless");
      await error.getByRole("button", { name: "OK" }).click();

      await go(page, "#/settings");
      await page.waitForSelector("#settings-view[data-settled]");
      await page.locator("#storage-browse").click();
      await page.locator("#storage-status").filter({ hasText: "Browse… needs the desktop window" }).waitFor();
    });
  });

  test("forms fit their fields, and the status bar covers no control reached by Tab", async () => {
    await withApp({ fragment: "#/settings" }, async ({ page }) => {
      await page.waitForSelector("#settings-view[data-settled]");
      // A click lands on the switch, not on the bar in front of it.
      await page.locator("label.switch:has(#autostart)").click({ timeout: 10000 });
      const bar = await page.locator(".app-status-bar").boundingBox();
      const focusable = page.locator(
        "#settings-view :is(a[href], button, input, select, textarea):not([disabled]):not([hidden]):visible",
      );
      const count = await focusable.count();
      await focusable.nth(Math.max(0, count - 25)).focus();
      for (let step = 0; step < 24; step++) {
        await page.keyboard.press("Tab");
        const box = await page.evaluate(() => {
          const rect = document.activeElement?.getBoundingClientRect();
          return rect ? { top: rect.top, bottom: rect.bottom, label: document.activeElement.textContent?.trim() || document.activeElement.id } : null;
        });
        if (!box || box.bottom === box.top) continue;
        assert.ok(box.bottom <= bar.y, `"${box.label}" ends at ${box.bottom}, under the status bar at ${bar.y}`);
      }
      await screenshot(page, "first-use-settings-end-focused");

      await page.locator('[data-connect="caldav"]').click();
      const server = page.locator("#caldav-server");
      await server.waitFor();
      for (const id of ["#caldav-server", "#caldav-username", "#caldav-password"]) {
        assert.equal(await page.locator(id).evaluate((node) => getComputedStyle(node).borderTopWidth), "1px", id);
      }
      assert.equal(await placeholderFits(server), true, "the server placeholder is cut");
      await shoot(page.locator("#caldav-form"), "first-use-caldav-form");

      await go(page, "#/contacts/ana-souza");
      const label = page.locator(".contact-form .field").first();
      await label.waitFor();
      const gap = await label.evaluate((node) => node.querySelector("input, textarea").getBoundingClientRect().top - node.querySelector("span").getBoundingClientRect().bottom);
      assert.ok(gap >= 3, `the label sits ${gap}px above its input`);
      await screenshot(page, "first-use-contact-form");
    });
  });

  test("Fast (English) offers version 3 and downloads it", { skip: !parakeetModel && "KELVANTO_TEST_PARAKEET_MODEL unset" }, async () => {
    await withApp({ fragment: "#/settings", env: { KELVANTO_TEST_MODEL_SOURCES: sources("fast", "files") } }, async ({ page }) => {
      await page.waitForSelector("#settings-view[data-settled]");
      const fast = page.locator('[data-provider="parakeet"]');
      const download = fast.locator("button[data-download-model]");
      assert.equal(await download.getAttribute("data-key"), "parakeet-tdt-0.6b-v3-q8_0");
      await download.click();
      await fast.locator(".pill", { hasText: "Ready" }).waitFor({ timeout: 60000 });
      await shoot(fast, "first-use-fast-english-ready");
    });
  });
});
