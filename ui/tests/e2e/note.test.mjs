// The meeting note view in Chromium against the real core, on a vault with a note that has audio and a
// transcript (speakers, a segment past an hour) and one that has neither.
import { execFileSync } from "node:child_process";
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { binary, emit, invoke, launchBrowser, openPage, screenshot, startApp, stopApp } from "./harness.mjs";

const skip = existsSync(binary) ? false : `the kelvanto program is not built (${binary || "KELVANTO_BINARY unset"})`;
const REVIEW = "01KM0000000000000000000001";
const HALLWAY = "01KM0000000000000000000002";
const noteVault = join(dirname(fileURLToPath(import.meta.url)), "..", "fixtures", "note_vault");
const reviewFolder = (vault) => join(vault, "meetings", "2026-04-02T0900-design-review");

let browser;
let source;
before(async () => {
  if (skip) return;
  browser = await launchBrowser();
  // The fixture plus a long, silent recording: 3,730 s of 8 kHz mono FLAC stays small.
  source = mkdtempSync(join(tmpdir(), "kelvanto-note-vault-"));
  cpSync(noteVault, source, { recursive: true });
  execFileSync("sox", ["-n", "-r", "8000", "-c", "1", join(reviewFolder(source), "audio.flac"), "trim", "0", "3730"]);
});
after(async () => {
  await browser?.close();
  if (source) rmSync(source, { recursive: true, force: true });
});

// The page opens on the meeting list and then goes to `fragment`, so that every command the view sends
// is recorded, even on a slow machine.
async function withNote(fragment, body, env = {}, vault = source) {
  const app = await startApp({ vault, env });
  const commands = [];
  let opened;
  try {
    opened = await openPage(browser, app);
    opened.page.on("request", (request) => {
      const match = request.url().match(/\/invoke\/([a-z_]+)/);
      if (match) commands.push({ command: match[1], args: JSON.parse(request.postData() ?? "{}") });
    });
    if (fragment) await opened.page.evaluate((target) => (window.location.hash = target), fragment);
    await body({ app, ...opened, commands, sent: (name) => commands.filter((c) => c.command === name) });
    assert.deepEqual(opened.problems, []);
  } finally {
    await opened?.context.close();
    await stopApp(app);
  }
}

// A microphone that speaks without pause, in real time, and the computer's own output.
const SPEAKING_MIC = {
  devices: [
    { id: 0, name: "Fake Mic", input: true, format: { rate: 16000, channels: 1, sample: "F32" }, signal: { kind: "constant", value: 0.2 }, pacing: "realtime", chunk: 320 },
    { id: 1, name: "Fake Speakers", input: false, output: true, transport: "bltn" },
  ],
  default_input: 0,
  default_output: 1,
};

const transcriptOf = (app) => JSON.parse(readFileSync(join(reviewFolder(app.vault), "transcript.json"), "utf8"));

describe("the meeting note view", { skip, timeout: 240000 }, () => {
  test("draws the note from disk, seeks the audio from a timestamp and saves an edited line", async () => {
    await withNote(`#/notes/${REVIEW}`, async ({ app, page, sent }) => {
      // The strong match of the speakers side file is confirmed by itself; the transcript follows.
      await page.waitForSelector('.participant[data-row="0"] .badge:text("Auto")');
      assert.equal(await page.locator(".note__title").textContent(), "Design review");
      assert.match(await page.locator(".note__meta").textContent(), / · 1:05:09$/);
      assert.deepEqual(await page.locator(".turn__time").allTextContents(), ["00:00", "00:04", "00:06", "01:02:05"]);
      // The unlabelled segment is a turn of its own.
      assert.deepEqual(await page.locator(".turn__name").allTextContents(), ["Ana Souza", "Speaker 02", "Speaker 02"]);
      assert.deepEqual(await page.locator(".avatar").allTextContents(), ["AS", "02", "02"]);
      const escaped = page.locator('.line[data-index="1"] .line__text');
      assert.equal(await escaped.textContent(), "The <b>layout</b> first. ");
      assert.equal(await escaped.locator("b").count(), 0);
      await page.waitForSelector("#note-details .error, #note-details .details__rows");
      await screenshot(page, "note-view");

      // The body was drawn again by the refresh after the confirmation; a jump still starts one playback.
      await page.evaluate(() => {
        document.querySelector("audio").muted = true;
        const play = HTMLMediaElement.prototype.play;
        window.__plays = 0;
        HTMLMediaElement.prototype.play = function () {
          window.__plays++;
          return play.call(this);
        };
      });
      await page.getByRole("button", { name: "Jump to 01:02:05" }).click();
      await page.waitForFunction(() => document.querySelector("audio").currentTime >= 3725);
      assert.equal(await page.evaluate(() => window.__plays), 1);

      // A white-space-only change sends nothing.
      await page.locator('.line[data-index="0"] .line__edit').click();
      await page.keyboard.type("   ");
      await page.keyboard.press("Enter");
      await page.waitForSelector('.line[data-index="0"] .line__text');
      // Enter commits once; the blur that follows does not save again.
      await page.locator('.line[data-index="2"] .line__text').dblclick();
      const area = page.getByRole("textbox", { name: "Edit transcript line" });
      await area.fill("Agreed on the twelve-column grid.");
      await area.press("Enter");
      await page.waitForSelector('.toast--shown:text("Saved")');
      await page.locator(".note__title").click();
      assert.equal(sent("save_transcript").length, 1);
      const saved = transcriptOf(app);
      assert.equal(saved.segments[2].text, "Agreed on the twelve-column grid.");
      assert.equal(saved.segments[2].id, "s3");
      assert.equal(saved.segments[1].text, "The <b>layout</b> first.");
      assert.equal(await page.locator('.line[data-index="2"] .line__text').textContent(), "Agreed on the twelve-column grid. ");

      // Escape puts the line back untouched.
      await page.locator('.line[data-index="3"] .line__edit').click();
      await page.keyboard.type(" changed");
      await page.keyboard.press("Escape");
      assert.equal(await page.locator('.line[data-index="3"] .line__text').textContent(), "A remark from the room. ");
      assert.equal(sent("save_transcript").length, 1);

      // The dialog: find with its keys, then a save of one line fewer drops the last segment.
      await page.getByRole("button", { name: "View" }).click();
      const dialog = page.locator("#transcript-dialog");
      const text = dialog.getByRole("textbox", { name: "Editable transcript" });
      assert.match(await text.inputValue(), /^Ana Souza: Welcome to the review\.\nThe <b>layout<\/b> first\.\nSpeaker 02: Agreed.*\nA remark from the room\.\nSpeaker 02: Any/);
      await page.keyboard.press("Control+f");
      const find = dialog.getByRole("searchbox", { name: "Find in transcript" });
      await find.fill("the");
      assert.equal(await dialog.locator(".find-bar__count").textContent(), "1 of 4");
      await find.press("Shift+Enter");
      assert.equal(await dialog.locator(".find-bar__count").textContent(), "4 of 4");
      await screenshot(page, "transcript-dialog");
      await find.press("Escape");
      assert.equal(await dialog.locator(".find-bar").isHidden(), true);
      assert.equal(await dialog.isVisible(), true);
      const lines = (await text.inputValue()).split("\n");
      await text.fill(lines.slice(0, -1).join("\n"));
      await dialog.getByRole("button", { name: "Save" }).click();
      await dialog.waitFor({ state: "detached" });
      assert.deepEqual(transcriptOf(app).segments.map((s) => s.id), ["s1", "s2", "s3", "s4"]);
      await page.waitForSelector(".turn");
      await page.getByRole("button", { name: "View" }).click();
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
    });
  });

  test("rename, my notes, and the two-step delete", async () => {
    await withNote(`#/notes/${REVIEW}`, async ({ app, page, sent }) => {
      await page.waitForSelector(".turn");
      await page.getByRole("button", { name: "Rename" }).click();
      const name = page.getByRole("textbox", { name: "Meeting name" });
      await name.fill("  Design review ");
      await name.press("Enter");
      await page.waitForSelector(".note__title");
      assert.equal(sent("rename_note").length, 0);
      await page.getByRole("button", { name: "Rename" }).click();
      await name.fill("Design review, final");
      await name.press("Enter");
      await page.waitForSelector('.note__title:text("Design review, final")');

      const mine = page.getByRole("textbox", { name: "My notes" });
      // The autosave waits 600 ms after the last keystroke; on a loaded machine the reply can take longer.
      const saved = page.waitForResponse((response) => response.url().includes("/invoke/set_manual_notes"));
      await mine.fill("Follow up on the grid.");
      await saved;
      assert.equal(sent("set_manual_notes").length, 1);
      await page.reload();
      await page.waitForFunction(() => document.querySelector("#my-notes")?.value === "Follow up on the grid.");

      await page.getByRole("button", { name: "Delete" }).click();
      assert.equal(await page.getByRole("button", { name: "Rename" }).isDisabled(), true);
      await page.getByRole("button", { name: "Cancel" }).click();
      await page.getByRole("button", { name: "Delete" }).click();
      await page.locator(".note__confirm").getByRole("button", { name: "Delete" }).click();
      await page.waitForURL(/#\/$/);
      assert.equal((await invoke(app, "get_note", { id: REVIEW })).ok ?? null, null);
    });
  });

  test("a note without audio or transcript, its progress events, and a slow reply after the user moved on", async () => {
    await withNote(`#/notes/${HALLWAY}`, async ({ app, page }) => {
      await page.waitForSelector("text=No audio attached.");
      assert.equal(await page.locator("audio").count(), 0);
      assert.match(await page.locator("#transcript-body").textContent(), /^No transcript yet\. Press Transcribe to generate one\.$/);
      assert.deepEqual(await page.locator(".note__actions .button").allTextContents(), ["Transcribe"]);
      await emit(app, "transcription:progress", { note_id: HALLWAY, phase: "transcribing", pct: 40 });
      await page.locator("#tx-status", { hasText: "Transcribing… 40%" }).waitFor();
      await emit(app, "transcription:status", { note_id: HALLWAY, state: "failed", error: "model not found at /m/base.bin" });
      await page.locator("#tx-status", { hasText: "Transcription model not installed." }).waitFor();

      // The note's reply is held until the user is on another page; once the page has read it, nothing of
      // the note may follow (no further note commands, no note view).
      await page.evaluate(() => {
        const read = Response.prototype.json;
        window.__invoked = [];
        const fetch = window.fetch;
        window.fetch = (url, init) => {
          window.__invoked.push(String(url));
          return fetch(url, init);
        };
        Response.prototype.json = function () {
          const url = this.url;
          return read.call(this).then((value) => {
            // A task after the reader's own continuation has run to its next wait.
            if (url.endsWith("/invoke/get_note")) setTimeout(() => (window.__noteRead = true), 0);
            return value;
          });
        };
      });
      let release;
      const held = new Promise((resolve) => (release = resolve));
      await page.route("**/invoke/get_note", async (route) => {
        await held;
        await route.continue();
      });
      await page.evaluate((id) => (window.location.hash = `#/notes/${id}`), REVIEW);
      await page.waitForRequest("**/invoke/get_note");
      await page.evaluate(() => (window.location.hash = "#/todos"));
      await page.waitForSelector(".page-title:text('Todos')");
      release();
      await page.waitForFunction(() => window.__noteRead === true);
      const after = await page.evaluate(() => window.__invoked.slice(window.__invoked.findLastIndex((url) => url.endsWith("/invoke/get_note"))));
      assert.deepEqual(after.filter((url) => /note_speakers|get_transcript|note_audio_path/.test(url)), []);
      assert.equal(await page.locator("#note-view").count(), 0);
      assert.equal(await page.locator(".page-title").textContent(), "Todos");
    });
  });
});

describe("a note whose pipeline steps were skipped", { skip, timeout: 240000 }, () => {
  const STANDUP = "01KM0000000000000000000003";
  let vault;
  before(() => {
    if (skip) return;
    // Transcribed, but with neither speakers nor a summary: the fresh data folder has no speaker
    // models and no summarizer program stands beside the binary.
    vault = mkdtempSync(join(tmpdir(), "kelvanto-skipped-vault-"));
    cpSync(source, vault, { recursive: true });
    const folder = join(vault, "meetings", "2026-04-04T0900-standup");
    mkdirSync(folder);
    writeFileSync(
      join(folder, "transcript.json"),
      JSON.stringify({ model: "base.en", duration_ms: 4000, created_at: "2026-04-04T09:05:00Z", segments: [{ id: "s1", start_ms: 0, end_ms: 4000, text: "Quick standup today." }] }),
    );
    writeFileSync(
      join(vault, "meetings", "2026-04-04T0900-standup.md"),
      "---\nschema_version: 2\nid: " + STANDUP + "\ntitle: Standup\nstarted_at: 2026-04-04T09:00:00Z\nended_at: 2026-04-04T09:05:00Z\n" +
        "transcript: ./2026-04-04T0900-standup/transcript.json\nparticipants: []\ntags: []\n---\n\n## Transcript\n\nQuick standup today.\n",
    );
  });
  after(() => vault && rmSync(vault, { recursive: true, force: true }));

  test("says in one line which step was skipped and why, and where to set it up", async () => {
    await withNote(
      `#/notes/${STANDUP}`,
      async ({ app, page }) => {
        const line = page.locator("#note-skipped");
        await line.waitFor();
        assert.equal(
          await line.textContent(),
          "No speakers or summary: the speaker models aren't installed; the summarizer companion program isn't part of this build. Set this up in Settings",
        );
        assert.equal(await line.getByRole("link", { name: "Set this up in Settings" }).getAttribute("href"), "#/settings");
        await screenshot(page, "note-skipped-steps");

        // With speaker identification switched off, that is the reason given.
        assert.ok("ok" in (await invoke(app, "set_diarization_enabled", { enabled: false })));
        await page.evaluate(() => window.location.reload());
        await page.waitForSelector("html[data-events=live]");
        await line.filter({ hasText: "speaker identification is off" }).waitFor();

        // A note without a transcript, on a machine without the speech model, says so too.
        await page.evaluate((id) => (window.location.hash = `#/notes/${id}`), HALLWAY);
        await line.filter({ hasText: "No transcript: the speech model isn't installed." }).waitFor();
        // A note that has everything says nothing.
        await page.evaluate((id) => (window.location.hash = `#/notes/${id}`), REVIEW);
        await page.waitForSelector(".note__audio");
        await page.locator("#note-details .details__summary").waitFor();
        assert.equal(await line.isHidden(), true);
      },
      {},
      vault,
    );
  });
});

const speakersOf = (app) => JSON.parse(readFileSync(join(reviewFolder(app.vault), "speakers.json"), "utf8")).participants;
const rowOf = (page, cluster) => page.locator(`.participant[data-row="${cluster}"]`);

describe("the participants panel", { skip, timeout: 240000 }, () => {
  test("confirms the strong match once by itself, asks about the weaker one, names and discards by keyboard", async () => {
    await withNote(`#/notes/${REVIEW}`, async ({ app, page, sent }) => {
      await rowOf(page, 0).locator('.badge:text("Auto")').waitFor();
      assert.deepEqual(sent("confirm_suggestion").map((c) => c.args), [{ id: REVIEW, cluster: 0, via: "auto" }]);
      assert.deepEqual(
        speakersOf(app).map((p) => [p.label, p.matched, p.attribution]),
        [["Ana Souza", true, "auto"], ["Speaker 02", false, null]],
      );
      const weaker = rowOf(page, 1);
      assert.equal(await weaker.locator(".badge").textContent(), "Possible match");
      assert.equal(await weaker.getByRole("button", { name: "Is this Bruno Lima?" }).isVisible(), true);
      await screenshot(page, "note-participants");

      // A sample plays on the note's player from its stretch and stops at the stretch's end.
      await page.evaluate(() => (document.querySelector("audio").muted = true));
      const play = page.getByRole("button", { name: "Play a sample of Speaker 02" });
      await play.focus();
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => document.querySelector("audio").currentTime >= 4);
      await page.waitForFunction(() => !document.querySelector("[data-play][aria-label='Play a sample of Speaker 02']").hasAttribute("aria-pressed"));
      // The pause comes from the page's own clock, which a loaded machine may delay a little.
      assert.ok(await page.evaluate(() => document.querySelector("audio").currentTime) < 8);

      // Naming by keyboard.
      await page.getByRole("button", { name: "Name this person for Speaker 02" }).focus();
      await page.keyboard.press("Enter");
      const field = page.getByRole("textbox", { name: "Name for Speaker 02" });
      await page.waitForFunction(() => document.activeElement?.matches("[data-name-field]"));
      await page.keyboard.type("Chen Wu");
      // Analysis news while the field is open redraws only the participants, keeping the unsaved name.
      await page.evaluate(() => {
        document.querySelector(".note__meta").dataset.kept = "yes";
        document.querySelector("[data-name-field]").dataset.before = "yes";
      });
      await emit(app, "enrichment:speakers", { note_id: REVIEW });
      await page.waitForSelector("[data-name-field]:not([data-before])");
      assert.equal(await field.inputValue(), "Chen Wu");
      assert.equal(await page.locator(".note__meta").getAttribute("data-kept"), "yes");
      assert.equal(await page.evaluate(() => document.activeElement?.matches("[data-name-field]")), true);
      // Save stays disabled (and so out of the tab order) until the consent box is ticked.
      await page.keyboard.press("Tab");
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement?.matches("[data-consent]")), true);
      await page.keyboard.press("Space");
      const named = page.waitForResponse((response) => response.url().endsWith("/invoke/name_participants"));
      await field.press("Enter");
      await named;
      assert.deepEqual(sent("name_participants").map((c) => c.args), [{ id: REVIEW, renames: [{ cluster: 1, name: "Chen Wu" }] }]);
      await rowOf(page, 1).locator(".participant__name", { hasText: "Chen Wu" }).waitFor();
      assert.deepEqual(await page.locator(".turn__name").allTextContents(), ["Ana Souza", "Chen Wu", "Chen Wu"]);

      // Discard takes two presses.
      const discard = page.getByRole("button", { name: "Discard Chen Wu — not a real speaker" });
      await discard.focus();
      await page.keyboard.press("Enter");
      assert.equal(sent("discard_participant").length, 0);
      await page.getByRole("button", { name: "Click again to confirm discarding this participant" }).press("Enter");
      await page.locator(".participant").filter({ hasText: "Chen Wu" }).waitFor({ state: "detached" });
      assert.deepEqual(speakersOf(app).map((p) => p.cluster), [0]);
      assert.deepEqual(await page.locator(".turn__name").allTextContents(), ["Ana Souza"]);
      assert.equal(sent("confirm_suggestion").length, 1);
    });
  });

  test("with auto-naming switched off nothing is confirmed until the user says so", async () => {
    await withNote("", async ({ app, page, sent }) => {
      assert.equal((await invoke(app, "set_auto_attribution_enabled", { enabled: false })).error, undefined);
      await page.evaluate((id) => (window.location.hash = `#/notes/${id}`), REVIEW);
      const strong = rowOf(page, 0);
      await strong.locator(".badge", { hasText: "Strong match" }).waitFor();
      assert.equal(sent("confirm_suggestion").length, 0);
      await strong.getByRole("button", { name: "Is this Ana Souza?" }).click();
      await strong.getByRole("img", { name: "Recognised from a previous meeting" }).waitFor();
      assert.deepEqual(sent("confirm_suggestion").map((c) => c.args), [{ id: REVIEW, cluster: 0 }]);
      assert.equal(await strong.locator(".badge", { hasText: "Auto" }).count(), 0);
      assert.equal(speakersOf(app)[0].attribution, "confirmed");
    });
  });
});

describe("the analysis banner", { skip, timeout: 240000 }, () => {
  test("shows the steps and the time left, then the end of the pass", async () => {
    await withNote(`#/notes/${HALLWAY}`, async ({ app, page }) => {
      await page.waitForSelector("text=No audio attached.");
      const banner = page.locator("#analysis-banner");
      await emit(app, "enrichment:status", { note_id: HALLWAY, state: "running" });
      await banner.locator(".analysis__step--active", { hasText: "Loading models" }).waitFor();
      const now = Date.now();
      await emit(app, "enrichment:progress", {
        note_id: HALLWAY, phase: "diarizing", pct: 40, run_pct: 20, run_started_at_ms: now - 30000, step_started_at_ms: now - 65000,
      });
      await banner.locator(".analysis__step--active", { hasText: "Identifying speakers" }).waitFor();
      assert.match(await banner.locator(".analysis__head").textContent(), /^Analysing meeting ~\dm( \d+s)? left$/);
      assert.match(await banner.locator(".analysis__step--active .analysis__detail").textContent(), /^1:\d\d elapsed$/);
      assert.equal(await banner.locator(".analysis__hint").textContent(), "Matching voices to speakers.");
      await screenshot(page, "note-analysis-banner");
      await emit(app, "enrichment:status", { note_id: HALLWAY, state: "failed" });
      await banner.locator("text=Speaker & summary processing didn't finish. The transcript is saved.").waitFor();
      assert.deepEqual(
        await banner.locator(".analysis__step").evaluateAll((rows) => rows.map((row) => row.className.split("--")[1])),
        ["done", "failed", "not_attempted"],
      );
      await emit(app, "enrichment:status", { note_id: HALLWAY, state: "running" });
      await emit(app, "enrichment:status", { note_id: HALLWAY, state: "done" });
      await banner.locator("text=Meeting analysed").waitFor();
      await banner.waitFor({ state: "hidden" });
    });
  });
});

describe("the details panel", { skip, timeout: 240000 }, () => {
  test("shows the note's details and saves tags and the form, by keyboard", async () => {
    await withNote("", async ({ app, page, sent }) => {
      // Nothing but the details changes the note here.
      await invoke(app, "set_auto_attribution_enabled", { enabled: false });
      await page.evaluate((id) => (window.location.hash = `#/notes/${id}`), REVIEW);
      const details = page.locator("#note-details");
      await details.locator(".details__rows").waitFor();
      assert.deepEqual(await details.locator(".details__participants .chip").allTextContents(), ["Ana Souza", "Bruno Lima"]);
      assert.equal(await details.locator(".details__summary").textContent(), "The layout was agreed.");

      const tagsSaved = page.waitForResponse((response) => response.url().endsWith("/invoke/update_note_tags"));
      await details.getByRole("textbox", { name: "Add tag" }).focus();
      await page.keyboard.type("Roadmap,");
      await tagsSaved;
      assert.deepEqual((await invoke(app, "get_note_metadata", { id: REVIEW })).ok.tags, ["design", "Roadmap"]);

      await details.getByRole("button", { name: "Edit details" }).focus();
      await page.keyboard.press("Enter");
      const people = details.locator("[data-participants]");
      await people.waitFor();
      await people.focus();
      await page.keyboard.press("End");
      await page.keyboard.type(", Chen Wu");
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement?.matches("[data-summary]")), true);
      await page.keyboard.press("Control+a");
      await page.keyboard.type("Grid agreed.");
      await details.getByRole("button", { name: "+ Add action item" }).press("Enter");
      await details.locator(".action-row [data-text]").last().focus();
      await page.keyboard.type("Send the grid");
      const saved = page.waitForResponse((response) => response.url().endsWith("/invoke/update_note_metadata"));
      await details.getByRole("button", { name: "Save" }).press("Enter");
      await saved;
      await details.locator(".details__rows").waitFor();
      const stored = (await invoke(app, "get_note_metadata", { id: REVIEW })).ok;
      assert.deepEqual(stored.participants, ["Ana Souza", "Bruno Lima", "Chen Wu"]);
      assert.equal(stored.summary, "Grid agreed.");
      assert.deepEqual(stored.action_items.map((item) => [item.text, item.source, item.done === true]), [["Send the grid", "manual", false]]);
      assert.equal(sent("update_note_metadata").length, 1);
    });
  });
});

describe("keyboard use of the note view", { skip, timeout: 240000 }, () => {
  test("the line editor, the rename form and the dialogs work from the keyboard", async () => {
    await withNote(`#/notes/${REVIEW}`, async ({ app, page, sent }) => {
      await page.waitForSelector(".participant");
      // The editor: the pen opens it, Shift+Enter breaks the line, Enter saves once.
      await page.locator('.line[data-index="3"] .line__edit').focus();
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Edit transcript line");
      await page.keyboard.type(" Loud");
      await page.keyboard.press("Shift+Enter");
      await page.keyboard.type("and clear.");
      const saved = page.waitForResponse((response) => response.url().endsWith("/invoke/save_transcript"));
      await page.keyboard.press("Enter");
      await saved;
      await page.waitForSelector('.line[data-index="3"] .line__text');
      assert.equal(transcriptOf(app).segments[3].text, "A remark from the room. Loud\nand clear.");
      assert.equal(sent("save_transcript").length, 1);

      // Re-transcribing the edited transcript asks first; the dialog's buttons work from the keyboard.
      const retranscribe = page.getByRole("button", { name: "Re-transcribe" });
      await retranscribe.focus();
      await page.keyboard.press("Enter");
      const conflict = page.locator("#retranscribe-conflict");
      await conflict.waitFor();
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Keep current");
      await page.keyboard.press("Enter");
      await conflict.waitFor({ state: "detached" });
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Re-transcribe");
      await page.keyboard.press("Enter");
      await conflict.waitFor();
      const overwrite = page.waitForRequest((request) => request.url().endsWith("/invoke/retry_transcription") && request.postData().includes("true"));
      await page.keyboard.press("Tab");
      await page.keyboard.press("Tab");
      await page.keyboard.press("Enter");
      await overwrite;
      // There is no speech model here, so the fresh transcription stops at once.
      await page.locator("#tx-status", { hasText: "Transcription model not installed." }).waitFor();
      assert.deepEqual(sent("retry_transcription").map((c) => c.args.overwriteEdits), [false, false, true]);
      assert.equal(transcriptOf(app).segments[3].text, "A remark from the room. Loud\nand clear.");

      // Rename: Escape leaves it, Enter saves.
      await page.getByRole("button", { name: "Rename" }).focus();
      await page.keyboard.press("Enter");
      await page.keyboard.press("Escape");
      await page.getByRole("button", { name: "Rename" }).waitFor();
      await page.getByRole("button", { name: "Rename" }).focus();
      await page.keyboard.press("Space");
      await page.keyboard.type("Layout review");
      await page.keyboard.press("Enter");
      await page.waitForSelector('.note__title:text("Layout review")');

      // The transcript dialog: opened by keyboard, find by Control+F, Escape twice, focus back on View.
      const view = page.getByRole("button", { name: "View" });
      await view.focus();
      await page.keyboard.press("Enter");
      const dialog = page.locator("#transcript-dialog");
      await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Editable transcript");
      await page.keyboard.press("Control+f");
      await page.keyboard.type("grid");
      assert.equal(await dialog.locator(".find-bar__count").textContent(), "1 of 1");
      await page.keyboard.press("Escape");
      assert.equal(await dialog.locator(".find-bar").isHidden(), true);
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "View");
    });
  });
});

describe("the live view", { skip, timeout: 240000 }, () => {
  test("opens on the start event, groups partials by band, finds, keeps topics and hands over to the note", async () => {
    await withNote("", async ({ app, page, sent }) => {
      const DRAFT = "01KM00000000000000000000LV";
      await page.waitForSelector(".month");
      await emit(app, "transcription:started", { draft_id: DRAFT });
      await page.waitForURL(/#\/live$/);
      await page.waitForSelector("text=Listening…");
      const partials = [
        [0, 900, "We start with the <b>budget</b>."],
        [900, 1800, "Then the hiring plan."],
        [2100, 2900, "I think the plan works."],
        [9000, 9500, "Someone else, far later."],
      ];
      for (const [start_ms, end_ms, text] of partials) await emit(app, "transcription:partial", { draft_id: DRAFT, start_ms, end_ms, text });
      await emit(app, "transcription:partial", { draft_id: "another", start_ms: 0, end_ms: 10, text: "not ours" });
      await page.locator("#live-groups p", { hasText: "far later" }).waitFor();
      await emit(app, "transcription:speakers", {
        draft_id: DRAFT,
        bands: [
          { start_ms: 0, end_ms: 2000, speaker: 0, label: "1", name: "Ana Souza" },
          { start_ms: 2000, end_ms: 3000, speaker: 1, label: "2" },
        ],
      });
      await page.locator(".live-group .chip", { hasText: "Speaker 2" }).waitFor();
      assert.deepEqual(await page.locator(".live-group .chip").allTextContents(), ["Ana Souza", "Speaker 2"]);
      assert.equal(await page.locator(".live-group").count(), 3);
      assert.equal(await page.locator("#live-groups p").count(), 4);
      assert.equal(await page.locator("#live-groups b").count(), 0);

      await page.keyboard.press("Control+f");
      const find = page.getByRole("searchbox", { name: "Find in transcript" });
      await find.fill("THE");
      assert.equal(await page.locator("#live-find-count").textContent(), "1 of 4");
      await find.press("Enter");
      assert.equal(await page.locator("#live-find-count").textContent(), "2 of 4");
      assert.equal(await page.locator("#live-groups mark").count(), 4);
      assert.equal(await page.locator("#live-groups p").first().textContent(), "We start with the <b>budget</b>.");
      await screenshot(page, "live-view");
      await find.press("Escape");
      assert.equal(await page.locator("#live-groups mark").count(), 0);

      // A partial that arrives while a name is being corrected waits for the form to close.
      // The chip opens its form from the keyboard too.
      await page.locator(".live-group .chip", { hasText: "Speaker 2" }).focus();
      await page.keyboard.press("Enter");
      const speaker = page.getByRole("textbox", { name: "Speaker name" });
      await speaker.waitFor();
      await emit(app, "transcription:partial", { draft_id: DRAFT, start_ms: 2900, end_ms: 2990, text: "Late words." });
      // Events arrive in order: once these topics show, the partial before them has been handled.
      await emit(app, "transcription:topics", { draft_id: DRAFT, topics: ["Budget", "Hiring"] });
      await page.locator("#live-topics li", { hasText: "Hiring" }).waitFor();
      assert.equal(await page.locator("#live-groups p").count(), 4);
      await speaker.fill("Chen Wu");
      await speaker.press("Enter");
      await page.locator(".live-group .chip", { hasText: "Chen Wu" }).first().waitFor();
      assert.equal(await page.locator("#live-groups p").count(), 5);

      await emit(app, "transcription:topics", { draft_id: DRAFT, topics: ["Budget", "Hiring"] });
      await page.locator("#live-topics li", { hasText: "Hiring" }).waitFor();
      const topic = page.getByRole("textbox", { name: "Add a topic" });
      await topic.fill("budget ");
      await topic.press("Enter");
      await topic.fill("Launch");
      await topic.press("Enter");
      assert.equal(await page.locator("#live-topic-count").textContent(), "3");

      // The stop leads to the new note even from another page.
      await page.evaluate(() => (window.location.hash = "#/todos"));
      await page.waitForSelector(".page-title:text('Todos')");
      await emit(app, "capture:stopped", { note: { id: REVIEW, title: "Design review" } });
      await page.waitForURL(new RegExp(`#/notes/${REVIEW}$`));
      await page.waitForSelector(".note__title");
      assert.deepEqual(sent("set_manual_topics").at(-1).args, { id: DRAFT, topics: ["Launch"] });
    });
  });

  test("a recording on the scripted audio host goes from the list to the live view and on to its note", async () => {
    const folder = mkdtempSync(join(tmpdir(), "kelvanto-recording-"));
    writeFileSync(join(folder, "audio.json"), JSON.stringify(SPEAKING_MIC));
    // Any file stands for the speech model while the scripted engine decodes.
    writeFileSync(join(folder, "model.bin"), "scripted");
    const env = {
      KELVANTO_TEST_AUDIO: join(folder, "audio.json"),
      KELVANTO_WHISPER_MODEL: join(folder, "model.bin"),
      KELVANTO_TEST_WHISPER_ENGINE: JSON.stringify({ segments: [{ text: " Quarterly <b>budget</b> review", t0: 0, t1: 150 }] }),
    };
    try {
      await withNote("", async ({ app, page }) => {
        await page.waitForSelector(".month");
        assert.ok("ok" in (await invoke(app, "acknowledge_recording_consent")));
        await page.getByRole("button", { name: "Start recording" }).click();
        await page.waitForURL(/#\/live$/);
        const partial = page.locator("#live-groups p", { hasText: "Quarterly <b>budget</b> review" }).first();
        await partial.waitFor({ timeout: 60000 });
        assert.equal(await page.locator("#live-groups b").count(), 0);
        await screenshot(page, "live-recording");

        // An action item typed live is saved to the draft note and kept by the finished one.
        await page.locator("#live-action-open").click();
        await page.getByRole("textbox", { name: "What needs to be done?" }).fill("Send the budget");
        await page.getByRole("textbox", { name: "Owner" }).fill("Ana");
        const saved = page.waitForResponse((response) => response.url().endsWith("/invoke/add_manual_action_item"));
        await page.locator("#live-action-add").click();
        assert.deepEqual(await (await saved).json(), { ok: null });
        assert.equal(await page.locator("#live-action-list li").count(), 1);
        assert.equal(await page.locator("#toast-host.toast--shown").count(), 0);
        await screenshot(page, "live-recording-action-item");

        await page.getByRole("button", { name: "Stop recording" }).click();
        await page.waitForURL(/#\/notes\/[0-9A-Z]+$/, { timeout: 60000 });
        await page.waitForSelector(".note__title");
        // The live view ended with its recording: the note's back link goes past it, to the list.
        const back = page.locator("a[data-back-link]");
        assert.equal(await back.textContent(), "Meetings");
        assert.equal(await back.getAttribute("href"), "#/");
        // The players the view's redraws replace let go of their recording; only the one shown is kept.
        await page.evaluate(() => {
          window.__players = new Set();
          const keep = () => document.querySelectorAll("audio").forEach((audio) => window.__players.add(audio));
          keep();
          new MutationObserver(keep).observe(document.body, { childList: true, subtree: true });
        });
        await page.locator(".line__text", { hasText: "Quarterly <b>budget</b> review" }).first().waitFor({ timeout: 60000 });
        assert.equal(await page.locator("#transcript-body b").count(), 0);
        const id = decodeURIComponent(page.url().split("#/notes/")[1]);
        const metadata = await invoke(app, "get_note_metadata", { id });
        assert.deepEqual(metadata.ok.action_items.map((item) => [item.text, item.owner]), [["Send the budget", "Ana"]]);

        // The finished recording plays without a reload.
        await page.waitForFunction(() => {
          const audio = document.querySelector("#note-view audio");
          return audio !== null && audio.readyState >= 1 && audio.duration > 0;
        }, undefined, { timeout: 60000 });
        await page.evaluate(() => {
          const audio = document.querySelector("#note-view audio");
          audio.muted = true;
          return audio.play();
        });
        await page.waitForFunction(() => document.querySelector("#note-view audio").currentTime > 0);
        await screenshot(page, "note-after-recording-playing");
        const held = await page.evaluate(() =>
          [...window.__players].filter((audio) => !audio.isConnected && audio.networkState !== HTMLMediaElement.NETWORK_EMPTY).length,
        );
        assert.equal(held, 0);
      }, env);
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });
});
