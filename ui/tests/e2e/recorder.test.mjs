// The recorder's failures and the pipeline's jobs on the page, against the real core: a start that fails
// keeps its error, a microphone lost mid-recording is reported live and on the stopped note, and a
// transcription that runs shows as running after a reload and a restart, with no second start offered.
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { tmpdir } from "node:os";
import { binary, invoke, launchBrowser, restartApp, startApp, stopApp, withOpenPage } from "./harness.mjs";
import { pulseAvailable, startPulse } from "./pulse.mjs";

const skip = existsSync(binary) ? false : `the kelvanto program is not built (${binary || "KELVANTO_BINARY unset"})`;

let browser;
before(async () => {
  if (!skip) browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const withPage = (app, options, body) => withOpenPage(browser, app, options, body);

const ok = (reply, what) => {
  assert.ok("ok" in reply, `${what}: ${JSON.stringify(reply)}`);
  return reply.ok;
};

const notesIn = (vault) => {
  const found = [];
  const walk = (folder) => {
    for (const entry of readdirSync(folder, { withFileTypes: true })) {
      const path = join(folder, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (entry.name.endsWith(".md")) found.push(path);
    }
  };
  walk(join(vault, "meetings"));
  return found;
};

describe("the recorder and the pipeline's jobs on the page", { skip, timeout: 240000 }, () => {
  test("a start without a sound server keeps its error and the microphone banner says why", async () => {
    const app = await startApp({ env: { PULSE_SERVER: "unix:/nonexistent/kelvanto-no-sound-server" } });
    try {
      await withPage(app, {}, async ({ page }) => {
        await page.waitForSelector(".row");
        await page.getByRole("button", { name: "Start recording" }).click();
        const pill = page.locator("#rec-pill");
        await pill.filter({ hasText: /^Error: / }).waitFor();
        const reason = page.locator("#mic-banner #mic-reason");
        await reason.filter({ hasText: /^Recording could not start: / }).waitFor();
        const shown = await pill.textContent();
        // Long enough for several polls of the recorder's state.
        await new Promise((resolve) => setTimeout(resolve, 2000));
        assert.equal(await pill.textContent(), shown);
        assert.equal(await pill.getAttribute("class"), "status-pill status-pill--error");
        assert.equal(await page.locator("#mic-banner").isVisible(), true);
        assert.equal(await reason.textContent(), `Recording could not start: ${shown.slice("Error: ".length)}`);
      });
    } finally {
      await stopApp(app);
    }
  });

  test("a microphone unloaded mid-recording is reported within seconds and on the stopped note", { skip: pulseAvailable ? false : "pulseaudio is not installed" }, async () => {
    const pulse = await startPulse();
    const env = { ...process.env, PULSE_SERVER: pulse.server };
    let app;
    try {
      const loaded = spawnSync("pactl", ["load-module", "module-sine-source", "source_name=kelvanto_virtual", "frequency=300", "source_properties=device.description=Virtual_Microphone"], { env, encoding: "utf8" });
      assert.equal(loaded.status, 0, loaded.stderr);
      const module = loaded.stdout.trim();
      app = await startApp({ env: { PULSE_SERVER: pulse.server } });
      const devices = ok(await invoke(app, "list_input_devices"), "list_input_devices");
      const virtual = devices.find((device) => /Virtual_Microphone/.test(JSON.stringify(device)));
      assert.ok(virtual, JSON.stringify(devices));
      ok(await invoke(app, "set_mic_device", { deviceId: virtual.id }), "set_mic_device");
      await withPage(app, {}, async ({ page }) => {
        await page.waitForSelector(".row");
        await page.getByRole("button", { name: "Start recording" }).click();
        await page.locator("#rec-pill").filter({ hasText: /^Recording · .*Virtual_Microphone/ }).waitFor();
        const started = Date.now();
        await new Promise((resolve) => setTimeout(resolve, 1500));
        const unloaded = spawnSync("pactl", ["unload-module", module], { env, encoding: "utf8" });
        assert.equal(unloaded.status, 0, unloaded.stderr);
        const lostAt = Date.now();
        const banner = page.locator("#silent-banner");
        await banner.filter({ hasText: "no longer receives audio from your microphone" }).waitFor({ timeout: 5000 });
        // Shown, not merely made: within 5 s of the unload.
        assert.ok(Date.now() - lostAt < 5000);
        await page.getByRole("button", { name: "Stop recording" }).click();
        const stoppedAt = Date.now();
        await banner.filter({ hasText: /The microphone stopped sending audio \d+ s into the recording/ }).waitFor();
        await page.locator("#rec-pill").filter({ hasText: "Idle" }).waitFor();

        const [file] = notesIn(app.vault).filter((path) => readFileSync(path, "utf8").includes("mic_lane_lost_at_ms"));
        assert.ok(file, "the stopped note keeps the lost lane");
        const header = readFileSync(file, "utf8");
        // The recording keeps its time: the silence after the loss is in it.
        const duration = Number(header.match(/^duration_seconds: (\d+)$/m)?.[1]);
        const recorded = (stoppedAt - started) / 1000;
        // The recording began before its pill showed; without the silence it would hold about 2 s.
        assert.ok(duration >= Math.floor(recorded) - 1 && duration <= Math.ceil(recorded) + 2, `${duration} s of ${recorded} s`);
        const lost = Number(header.match(/^ {2}mic_lane_lost_at_ms: (\d+)$/m)?.[1]);
        // Recording time runs from before the pill showed, so the unload came at most a second later than this.
        assert.ok(lost >= 0 && lost <= lostAt - started + 1000, `lost at ${lost} ms`);

        // The note says where its audio stops.
        const id = header.match(/^id: (\S+)$/m)[1];
        await page.evaluate((note) => (window.location.hash = `#/notes/${encodeURIComponent(note)}`), id);
        await page.locator("#note-lost-lanes").filter({ hasText: /^The microphone stopped sending audio \d+ s into this recording/ }).waitFor();
      });
    } finally {
      if (app) await stopApp(app);
      await pulse.stop();
    }
  });

  test("a transcription that runs shows as running after a reload and a restart, and is not offered again", async () => {
    const folder = mkdtempSync(join(tmpdir(), "kelvanto-jobs-"));
    writeFileSync(
      join(folder, "audio.json"),
      JSON.stringify({
        devices: [
          { id: 0, name: "Fake Mic", input: true, format: { rate: 16000, channels: 1, sample: "F32" }, signal: { kind: "constant", value: 0.2 }, pacing: "realtime", chunk: 320 },
          { id: 1, name: "Fake Speakers", input: false, output: true, transport: "bltn" },
        ],
        default_input: 0,
        default_output: 1,
      }),
    );
    writeFileSync(join(folder, "model.bin"), "scripted");
    const env = {
      KELVANTO_TEST_AUDIO: join(folder, "audio.json"),
      KELVANTO_WHISPER_MODEL: join(folder, "model.bin"),
      KELVANTO_TEST_WHISPER_ENGINE: JSON.stringify({ segments: [{ text: " Held", t0: 0, t1: 100 }] }),
      // The job waits here after its first progress event, for the whole test.
      KELVANTO_TEST_TRANSCRIBE_DELAY_MS: "600000",
    };
    let app = await startApp({ env });
    try {
      ok(await invoke(app, "start_capture", { options: {} }), "start_capture");
      await new Promise((resolve) => setTimeout(resolve, 600));
      const stopped = ok(await invoke(app, "stop_capture", { options: {} }), "stop_capture");
      const id = stopped.note.id;
      const running = async (page) => {
        // The list's row, then the note with no start offered.
        await page.locator(`[data-note-id="${id}"] .chip`).filter({ hasText: "Transcribing…" }).waitFor();
        assert.equal(await page.locator(`[data-note-id="${id}"] .row__status`).textContent().then((text) => text.includes("audio only")), false);
        await page.evaluate((note) => (window.location.hash = `#/notes/${encodeURIComponent(note)}`), id);
        await page.locator("#tx-status[data-state=running]").waitFor();
        const start = page.locator('[data-action="transcribe"]');
        assert.equal(await start.isDisabled(), true);
        assert.equal(await start.textContent(), "Transcribing…");
        assert.doesNotMatch(await page.locator("#note-view").textContent(), /No transcript yet/);
      };
      for (const round of ["first window", "reload", "second window", "restart"]) {
        if (round === "restart") app = await restartApp(app);
        await withPage(app, {}, async ({ page }) => {
          if (round === "reload") await page.reload().then(() => page.waitForSelector("html[data-events=live]"));
          await running(page);
          if (round === "restart") {
            // Reloaded on the note itself.
            await page.reload();
            await page.locator("#tx-status[data-state=running]").waitFor();
            assert.equal(await page.locator('[data-action="transcribe"]').isDisabled(), true);
          }
        });
      }
      const jobs = ok(await invoke(app, "pipeline_jobs"), "pipeline_jobs");
      assert.deepEqual(Object.keys(jobs.transcriptions), [id]);
    } finally {
      await stopApp(app);
      rmSync(folder, { recursive: true, force: true });
    }
  });
});
