// The note view with a 5,000-segment transcript (time from the route change until the turns are drawn) and
// 7,200 live partials through the event hook (mean time per event until the page has drawn it). Run with
//   KELVANTO_BINARY=build/app/kelvanto nice node ui/bench/note_live.bench.mjs
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { emit, launchBrowser, openPage, startApp, stopApp } from "../tests/e2e/harness.mjs";

const SEGMENTS = 5000;
const PARTIALS = 7200;
const ROUNDS = 5;
const ID = "01KB0000000000000000000001";

function writeVault() {
  const vault = mkdtempSync(join(tmpdir(), "kelvanto-bench-note-"));
  const folder = join(vault, "meetings", "2026-01-05T0900-long");
  mkdirSync(folder, { recursive: true });
  const segments = Array.from({ length: SEGMENTS }, (_, i) => ({
    id: `s${i}`,
    start_ms: i * 2000,
    end_ms: i * 2000 + 1900,
    text: `Line ${i} of a long meeting about plans and follow-ups.`,
    speaker: `Speaker 0${(Math.floor(i / 3) % 4) + 1}`,
  }));
  writeFileSync(join(folder, "transcript.json"), JSON.stringify({
      model: "base.en",
      source_path: "audio.flac",
      source_sample_rate_hz: 16000,
      source_channels: 1,
      duration_ms: SEGMENTS * 2000,
      created_at: "2026-01-05T10:00:00Z",
      segments,
    }),
  );
  writeFileSync(
    join(vault, "meetings", "2026-01-05T0900-long.md"),
    `---\nschema_version: 2\nid: ${ID}\ntitle: Long meeting\nstarted_at: 2026-01-05T09:00:00Z\n` +
      `transcript: ./2026-01-05T0900-long/transcript.json\nparticipants: []\ntags: []\n---\n`,
  );
  return vault;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const vault = writeVault();
const app = await startApp({ vault });
const browser = await launchBrowser();
try {
  const drawn = [];
  for (let round = 0; round < ROUNDS; round++) {
    const { context, page } = await openPage(browser, app);
    await page.waitForSelector(".row");
    drawn.push(
      await page.evaluate(async (id) => {
        const begin = performance.now();
        window.location.hash = `#/notes/${id}`;
        while (!document.querySelector(".turn")) await new Promise(requestAnimationFrame);
        return performance.now() - begin;
      }, ID),
    );
    await context.close();
  }
  console.log(`note view, ${SEGMENTS} segments, route change until drawn: ${median(drawn).toFixed(0)} ms (median of ${ROUNDS})`);

  const { context, page } = await openPage(browser, app);
  await emit(app, "transcription:started", { draft_id: "bench" });
  await page.waitForSelector("#live-view");
  await emit(app, "transcription:speakers", {
    draft_id: "bench",
    bands: Array.from({ length: 40 }, (_, i) => ({ start_ms: i * 90000, end_ms: (i + 1) * 90000, speaker: i % 3, label: String((i % 3) + 1) })),
  });
  const begin = performance.now();
  for (let i = 0; i < PARTIALS; i++)
    await emit(app, "transcription:partial", { draft_id: "bench", start_ms: i * 500, end_ms: i * 500 + 450, text: `Partial ${i} words words.` });
  await page.waitForFunction((n) => document.querySelectorAll("#live-groups p").length === n, PARTIALS, { timeout: 120000 });
  const perEvent = (performance.now() - begin) / PARTIALS;
  console.log(`live view, ${PARTIALS} partials through the hook: ${perEvent.toFixed(2)} ms per event (mean, hook round trip included)`);
  await context.close();
} finally {
  await browser.close();
  await stopApp(app);
  rmSync(vault, { recursive: true, force: true });
}
