// First-run set-up, model downloads, the consent dialogs and the resource status bar, in Chromium against the
// real core, whose model downloads go to a loopback HTTPS host of the test's own.
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { binary, emit, invoke, launchBrowser, screenshot, startApp, startModelHost, stopApp, withOpenPage } from "./harness.mjs";

const skip = existsSync(binary) ? false : `the kelvanto program is not built (${binary || "KELVANTO_BINARY unset"})`;
const ROADMAP = "01KJ0000000000000000000004";
const SPEECH = "ggml-large-v3-turbo-q5_0.bin";
const SPEAKER = "wespeaker_en_voxceleb_resnet34.onnx";
const SEGMENTATION = "pyannote-segmentation-3-0.onnx";
const ARCHIVE = "sherpa-onnx-pyannote-segmentation-3-0.tar.bz2";
const SPEAKING_MIC = {
  devices: [
    { id: 0, name: "Fake Mic", input: true, format: { rate: 16000, channels: 1, sample: "F32" }, signal: { kind: "constant", value: 0.2 }, pacing: "realtime", chunk: 320 },
    { id: 1, name: "Fake Speakers", input: false, output: true, transport: "bltn" },
  ],
  default_input: 0,
  default_output: 1,
};

const bytesOf = (size, seed) => Buffer.from(Array.from({ length: size }, (_, i) => (i * 31 + seed) % 251));

let browser;
let host;
let folder;
before(async () => {
  if (skip) return;
  browser = await launchBrowser();
  host = await startModelHost();
  folder = mkdtempSync(join(tmpdir(), "kelvanto-setup-"));
  host.serve(SPEECH, bytesOf(1_200_000, 1));
  host.serve(SPEAKER, bytesOf(300_000, 2));
  host.serveSegmentationArchive(ARCHIVE);
  writeFileSync(join(folder, "audio.json"), JSON.stringify(SPEAKING_MIC));
});
after(async () => {
  await browser?.close();
  await host?.close();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

// Points every model file at `route` of the host; `speechRoute` for the speech model alone.
function sources(name, route, speechRoute = route) {
  const path = join(folder, `${name}.json`);
  host.writeSources(path, {
    [SPEECH]: [speechRoute, SPEECH],
    [SPEAKER]: [route, SPEAKER],
    [SEGMENTATION]: [route, ARCHIVE],
  });
  return path;
}

const modelEnv = (path) => ({ KELVANTO_TEST_MODEL_SOURCES: path, KELVANTO_TEST_CA_FILE: host.caFile });

// A program of its own and a fresh page; the page must end without console errors or foreign requests.
async function withApp(options, body) {
  const app = await startApp({ env: options.env ?? {}, agreements: options.agreements ?? true });
  try {
    await withOpenPage(browser, app, options, body);
  } finally {
    await stopApp(app);
  }
}

const focusedText = (page) => page.evaluate(() => document.activeElement?.textContent?.trim() ?? "");

// The commands the page calls from now on, in order.
function watchCommands(page) {
  const seen = [];
  page.on("request", (request) => {
    const match = new URL(request.url()).pathname.match(/^\/invoke\/(.+)$/);
    if (match) seen.push(match[1]);
  });
  return seen;
}

describe("first-run setup and consent", { skip, timeout: 300000 }, () => {
  test("the terms dialog needs every section opened and refuses to close until agreed", async () => {
    await withApp({ agreements: ["recording", "notice"] }, async ({ app, page }) => {
      const dialog = page.locator("dialog#contract-clickwrap-dialog");
      await dialog.waitFor();
      assert.equal(await dialog.locator("h2").textContent(), "Before you get started");
      const agree = dialog.getByRole("button", { name: "I agree" });
      for (let i = 0; i < 3; i++) await page.keyboard.press("Escape");
      await page.mouse.click(4, 4);
      assert.equal(await dialog.evaluate((node) => node.open), true);
      assert.equal(await agree.isDisabled(), true);

      const sections = dialog.locator("summary");
      assert.deepEqual(await sections.allTextContents(), [
        "Terms of Service & EULA v2026-08-17",
        "Privacy Policy v2026-08-17",
        "Biometric & Voice Data Notice v2026-08-17",
      ]);
      for (let i = 0; i < 3; i++) {
        assert.equal(await agree.isDisabled(), true);
        await sections.nth(i).focus();
        await page.keyboard.press("Enter");
      }
      // Closing a section again does not undo having read it.
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => !document.querySelector("#contract-clickwrap-dialog [data-agree]").disabled);
      const link = dialog.getByRole("link", { name: "Read the full Privacy Policy" });
      assert.match(await link.getAttribute("href"), /^https:\/\//);
      assert.equal(await link.getAttribute("target"), "_blank");
      assert.equal(await link.getAttribute("rel"), "noopener");
      assert.match(await dialog.locator(".terms__section").nth(2).textContent(), /voice fingerprints/);
      await screenshot(page, "terms-dialog");

      await agree.click();
      await dialog.waitFor({ state: "detached" });
      const records = (await invoke(app, "contract_acceptance_status")).ok;
      assert.deepEqual(records.at(-1).doc_versions, [
        { id: "tos", version: "2026-08-17" },
        { id: "privacy", version: "2026-08-17" },
        { id: "biometric", version: "2026-08-17" },
      ]);
    });
  });

  test("recording and importing wait for recording consent, which can switch automatic naming off", async () => {
    const env = { KELVANTO_TEST_AUDIO: join(folder, "audio.json") };
    await withApp({ agreements: ["terms", "notice"], env }, async ({ app, page }) => {
      await page.waitForSelector(".row");
      const dialog = page.locator("dialog#recording-consent-dialog");
      const record = page.getByRole("button", { name: "Start recording" });

      // Escape closes it with the focus back on its opener, and nothing is recorded.
      await record.click();
      await dialog.waitFor();
      assert.equal(await dialog.locator("h2").textContent(), "Before you record");
      assert.equal(await dialog.getByRole("switch", { name: "Auto-name speakers when the match is confident" }).isChecked(), true);
      await screenshot(page, "recording-consent-dialog");
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      assert.equal(await focusedText(page), "Start recording");
      assert.equal((await invoke(app, "recording_consent_status")).ok.acknowledged, false);
      assert.equal(await page.locator("#rec-banner").isHidden(), true);

      // An import before consent goes through the same dialog, and "Not now" opens nothing.
      await page.locator("#import-btn").click();
      await dialog.waitFor();
      await dialog.getByRole("button", { name: "Not now" }).click();
      await dialog.waitFor({ state: "detached" });
      assert.equal(await page.locator("dialog#import-error").count(), 0);

      const seen = watchCommands(page);
      await record.click();
      await dialog.getByRole("switch").uncheck();
      await dialog.getByRole("button", { name: "I understand — continue" }).click();
      await page.locator("#rec-banner").waitFor();
      const order = ["set_auto_attribution_enabled", "acknowledge_recording_consent", "start_capture"].map((name) => seen.indexOf(name));
      assert.ok(order[0] >= 0 && order[0] < order[1] && order[1] < order[2], seen.join(", "));
      assert.equal((await invoke(app, "get_settings")).ok.auto_attribution_enabled, false);
      assert.equal((await invoke(app, "recording_consent_status")).ok.acknowledged, true);
      await invoke(app, "stop_capture", { options: {} });
    });
  });

  test("the recording-law notice stays dismissed after a reload", async () => {
    await withApp({ agreements: ["terms", "recording"] }, async ({ page }) => {
      const notice = page.locator("#law-notice");
      await notice.waitFor();
      assert.match(await notice.textContent(), /You are responsible for complying with local recording laws/);
      await page.reload();
      await notice.waitFor();
      await notice.getByRole("button", { name: "I understand" }).click();
      await notice.waitFor({ state: "detached" });
      await page.reload();
      await page.waitForSelector(".row");
      assert.equal(await notice.count(), 0);
    });
  });

  test("the set-up card asks once, comes back after Choose later and downloads every component", async () => {
    await withApp({ env: modelEnv(sources("setup", "slow")) }, async ({ app, page }) => {
      const card = page.locator("#setup-card");
      await card.waitFor();
      // The size is what the rows weigh: 548 + 33 MB, with no summarizer companion to download for.
      assert.match(await card.textContent(), /Kelvanto needs to download ~581 MB of models to transcribe and recognise speakers on-device\./);
      // The card takes over: neither offer shows on this showing.
      assert.equal(await page.locator("#summary-offer, #search-offer").count(), 0);
      await screenshot(page, "setup-card");
      await card.getByRole("button", { name: "Choose later" }).click();
      await card.waitFor({ state: "detached" });
      await page.evaluate(() => (window.location.hash = "#/todos"));
      await page.waitForSelector(".page-title");
      await page.evaluate(() => (window.location.hash = "#/"));
      await card.waitFor();

      await card.getByRole("button", { name: "Download & continue" }).click();
      const entries = card.locator(".setup-list__entry");
      await entries.first().waitFor();
      assert.deepEqual(await entries.locator(".setup-list__label").allTextContents(), [
        "Transcription — turn speech into text",
        "Speaker recognition — know who's speaking",
      ]);
      await card.locator("[data-line]").filter({ hasText: "Ready — everything's set up." }).waitFor({ timeout: 60000 });
      assert.deepEqual(await entries.evaluateAll((nodes) => nodes.map((node) => node.dataset.status)), ["done", "done"]);
      await card.waitFor({ state: "detached" });
      assert.equal((await invoke(app, "setup_status")).ok.ready, true);

      // Without the summarizer companion the next showing says the AI features are unavailable.
      await page.evaluate(() => (window.location.hash = "#/todos"));
      await page.waitForSelector(".page-title");
      await page.evaluate(() => (window.location.hash = "#/"));
      const offer = page.locator("#summary-offer");
      await offer.waitFor();
      assert.equal(await offer.locator(".offer__title").textContent(), "AI features unavailable");
      assert.equal(
        await offer.locator(".offer__text").textContent(),
        "Meeting summaries and Ask need the summarizer companion program (kelvanto-summarize-sidecar), which this build doesn't include, so they are turned off. Transcription and speaker identification work without it.",
      );
      assert.equal(await offer.locator("button").count(), 0);
      assert.equal(await page.locator("#setup-card").count(), 0);
      await screenshot(page, "summary-offer");
    });
  });

  test("the transcription-model dialog offers, shows progress, cancels, fails and retries", async () => {
    const path = sources("speech", "files", "stall");
    await withApp({ env: modelEnv(path) }, async ({ app, page }) => {
      await page.waitForSelector(".row");
      await emit(app, "transcription:status", { note_id: ROADMAP, state: "failed", error: "transcription failed: model not found at /nowhere/ggml.bin" });
      const download = page.getByRole("button", { name: "Download transcription model" });
      await download.click();
      const modal = page.locator("dialog#model-modal");
      await modal.locator("h2", { hasText: "Set up local transcription" }).waitFor();
      assert.match(await modal.textContent(), /Kelvanto will download what it needs for transcription \(~548MB\)\./);
      assert.equal(await modal.getByRole("link", { name: "Settings → Transcription" }).getAttribute("href"), "#/settings");
      await screenshot(page, "model-offer-dialog");

      await modal.getByRole("button", { name: "Download now" }).click();
      await modal.locator("h2", { hasText: "Setting up transcription" }).waitFor();
      await page.waitForFunction(() => document.querySelector("#model-modal [data-pct]")?.textContent === "5%");
      assert.equal(await modal.locator("[data-bytes]").textContent(), "64.0 KB / 1.1 MB");
      assert.equal(await modal.getByRole("progressbar", { name: "Setting up transcription" }).getAttribute("value"), "5");
      await screenshot(page, "model-download-dialog");
      // While it downloads the dialog cannot be closed.
      for (let i = 0; i < 3; i++) await page.keyboard.press("Escape");
      assert.equal(await modal.evaluate((node) => node.open), true);

      await modal.getByRole("button", { name: "Cancel" }).click();
      await modal.locator("h2", { hasText: "Download cancelled" }).waitFor();
      assert.equal(await modal.locator("pre").textContent(), "download cancelled by user");

      host.writeSources(path, { [SPEECH]: ["fail", SPEECH] });
      await modal.getByRole("button", { name: "Retry" }).click();
      await modal.locator("h2", { hasText: "Couldn't download the model" }).waitFor();
      const core = (await invoke(app, "download_default_model")).error;
      assert.equal(await modal.locator("pre").textContent(), core);
      assert.match(core, /500/);
      await screenshot(page, "model-download-failed");

      host.writeSources(path, { [SPEECH]: ["files", SPEECH] });
      const seen = watchCommands(page);
      // The focus goes back to the opener as the dialog closes (the retried transcription may hide it a
      // moment later, before the close event's task).
      await modal.evaluate((node) => {
        const watch = new MutationObserver(() => {
          if (node.open) return;
          watch.disconnect();
          window.focusAtClose = document.activeElement?.textContent;
        });
        watch.observe(node, { attributes: true, attributeFilter: ["open"] });
      });
      await modal.getByRole("button", { name: "Retry" }).click();
      await page.waitForFunction(() => window.focusAtClose !== undefined);
      assert.equal(await page.evaluate(() => window.focusAtClose), "Download transcription model");
      assert.equal((await invoke(app, "model_download_disclosure_state")).ok.default_model_installed, true);
      // Then the failed transcription is tried again.
      await page.waitForFunction(() => performance.getEntriesByType("resource").some((entry) => entry.name.includes("/invoke/retry_transcription")));
      assert.ok(seen.indexOf("download_default_model") < seen.indexOf("retry_transcription"), seen.join(", "));
    });
  });

  test("the status bar follows the resource ticks", async () => {
    await withApp({}, async ({ app, page }) => {
      const bar = page.locator("#app-status-bar");
      await bar.locator(".app-status-bar__label").first().filter({ hasText: /^CPU \d/ }).waitFor();
      // The core's own ticks go on meanwhile: the bar is read at the moment it shows the emitted one.
      const shown = async (cpu, payload) => {
        await page.evaluate((expected) => {
          window.barShown = new Promise((resolve) => {
            const footer = document.getElementById("app-status-bar");
            const observer = new MutationObserver(() => {
              const labels = [...footer.querySelectorAll(".app-status-bar__label")].map((node) => node.textContent);
              if (labels[0] !== expected) return;
              observer.disconnect();
              const tooltip = document.getElementById("app-status-bar-tooltip");
              resolve({
                labels,
                className: footer.className,
                points: [...footer.querySelectorAll("polyline")].map((line) => line.getAttribute("points")),
                placeholders: [...footer.querySelectorAll("svg line")].map((line) => line.style.display),
                head: tooltip.querySelector("p")?.textContent,
                rows: [...tooltip.querySelectorAll("tr")].map((row) => row.textContent),
              });
            });
            observer.observe(footer, { subtree: true, childList: true, characterData: true });
          });
        }, cpu);
        await emit(app, "metrics:tick", payload);
        return page.evaluate(() => window.barShown);
      };

      const single = await shown("CPU 3.1%", { cpu_pct: 3.14, mem_mb: 1536, history: [{ cpu_pct: 3, mem_mb: 1536 }], processes: [] });
      assert.deepEqual(single.labels, ["CPU 3.1%", "Mem 1.5 GB"]);
      assert.deepEqual(single.points, ["", ""]);
      assert.deepEqual(single.placeholders, ["", ""]);
      assert.equal(single.className, "app-status-bar status-active");

      const busy = await shown("CPU 43%", {
        cpu_pct: 42.6,
        mem_mb: 512,
        history: [{ cpu_pct: 0, mem_mb: 350 }, { cpu_pct: 100, mem_mb: 700 }],
        processes: [
          { pid: 10, name: "kelvanto", cpu_pct: 42.6, mem_mb: 500 },
          { pid: 11, name: "", cpu_pct: 0.05, mem_mb: 0 },
          { pid: 12, name: "idle helper", cpu_pct: 0, mem_mb: 0 },
        ],
      });
      assert.deepEqual(busy.labels, ["CPU 43%", "Mem 512 MB"]);
      assert.deepEqual(busy.points, ["0.00,13.00 60.00,1.00", "0.00,8.90 60.00,4.80"]);
      assert.deepEqual(busy.placeholders, ["none", "none"]);
      assert.equal(busy.head, "CPU 43%  ·  Mem 512 MB");
      assert.deepEqual(busy.rows, ["kelvanto43%500 MB", "pid 110.1%0 MB"]);

      // The tooltip opens on keyboard focus and on hover.
      const tooltip = page.locator("#app-status-bar-tooltip");
      await bar.focus();
      await tooltip.waitFor();
      await screenshot(page, "status-bar-tooltip");
      await page.keyboard.press("Escape");
      await tooltip.waitFor({ state: "hidden" });
      await page.locator("h1").first().hover();
      await bar.hover();
      await tooltip.waitFor();
    });
  });
});
