// The main window's views in Chromium against the real core on a copy of the fixture vault. Where a command
// fails for a real reason (no consent, no model, no such person) the view must show that failure.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { tmpdir } from "node:os";
import { binary, emit, invoke, launchBrowser, restartApp, screenshot, startApp, stopApp, withOpenPage } from "./harness.mjs";

const skip = existsSync(binary) ? false : `the kelvanto program is not built (${binary || "KELVANTO_BINARY unset"})`;
const ROADMAP = "01KJ0000000000000000000004";
const PRICING = "01KJ0000000000000000000002";
const CALL = "01KJ0000000000000000000003";

let browser;
// Tests that leave the vault as it was share one program; those that change it, or need their own
// environment, start their own.
let shared;
before(async () => {
  if (skip) return;
  browser = await launchBrowser();
  shared = await startApp();
});
after(async () => {
  await browser?.close();
  if (shared) await stopApp(shared);
});

// A fresh page (and so fresh local storage) per test, on `options.app` when given; it must end without console
// errors or foreign requests.
async function withPage(options, body) {
  const own = !options.app && (options.changesVault || options.env);
  const app = options.app ?? (own ? await startApp({ env: options.env, agreements: options.agreements }) : shared);
  try {
    await withOpenPage(browser, app, options, body);
  } finally {
    if (own) await stopApp(app);
  }
}

// Every text and style the pill shows from now on, in order.
const watchPill = (page) =>
  page.evaluate(() => {
    const pill = document.getElementById("rec-pill");
    window.pillSeen = [];
    new MutationObserver(() => window.pillSeen.push([pill.textContent, pill.className])).observe(pill, {
      childList: true,
      characterData: true,
      subtree: true,
      attributes: true,
    });
  });
const pillSeen = (page) => page.evaluate(() => window.pillSeen);

// A scripted sound card whose only microphone cannot be opened.
const BUSY_MIC = JSON.stringify({
  devices: [
    { id: 0, name: "Broken Mic", input: true, format: { rate: 16000, channels: 1, sample: "F32" }, open_error: "device busy" },
    { id: 1, name: "Speakers", input: false, output: true, transport: "bltn" },
  ],
  default_input: 0,
  default_output: 1,
});

const rowOf = (page, id) => page.locator(`.row[data-note-id="${id}"]`);
const focusedText = (page) =>
  page.evaluate(() => {
    const element = document.activeElement;
    return element?.getAttribute("aria-label") || element?.textContent?.trim() || element?.tagName;
  });

describe("the main window", { skip, timeout: 240000 }, () => {
  test("the meeting list groups by month, escapes titles and keeps the fold across starts", async () => {
    await withPage({}, async ({ page }) => {
      await page.waitForSelector(".month");
      const heads = await page.locator(".month__toggle").allTextContents();
      assert.deepEqual(heads, ["March 2026 · 3", "February 2026 · 1"]);
      // Only the newest month is open the first time.
      assert.equal(await page.locator('.month[data-month="2026-03"] .row').count(), 3);
      assert.equal(await page.locator('.month[data-month="2026-02"] .row').count(), 0);
      const title = rowOf(page, PRICING).locator(".row__title");
      assert.equal(await title.textContent(), "Pricing <b>review</b>");
      assert.equal(await title.locator("b").count(), 0);
      const roadmap = rowOf(page, ROADMAP);
      assert.equal(await roadmap.locator(".row__people").textContent(), "Ana Souza, Bruno Lima +1");
      assert.deepEqual(await roadmap.locator(".tag").allTextContents(), ["roadmap", "planning", "q2", "+1"]);
      assert.equal(await roadmap.locator(".row__status").textContent(), "transcript");
      // The imported call has no audio file: the row says so, as its note view does.
      assert.match(await rowOf(page, CALL).locator(".row__meta").textContent(), /Imported.*no audio/);
      await screenshot(page, "meeting-list");

      await page.locator(".month__toggle").first().click();
      await page.locator(".month__toggle").nth(1).click();
      await page.reload();
      await page.waitForSelector("html[data-events=live] .month");
      assert.equal(await page.locator('.month[data-month="2026-03"]').getAttribute("class"), "month month--collapsed");
      assert.equal(await page.locator('.month[data-month="2026-02"] .row').count(), 1);
    });
  });

  test("search, its keys, Tab order and Enter on a row", async () => {
    await withPage({}, async ({ page }) => {
      await page.waitForSelector(".row");
      // Without the models the first-run set-up card stands between the recorder and the list.
      await page.locator("#setup-card").waitFor();
      const stops = [];
      for (let i = 0; i < 9; i++) {
        await page.keyboard.press("Tab");
        stops.push(await focusedText(page));
      }
      assert.deepEqual(stops, [
        "Todos", "Contacts", "Settings", "Import", "Start recording", "Download & continue", "Choose later", "Select",
        "Search past meetings",
      ]);
      await page.locator("#search").blur();

      await page.keyboard.press("/");
      assert.equal(await focusedText(page), "Search past meetings");
      const searches = [];
      page.on("request", (request) => request.url().endsWith("/invoke/search_notes") && searches.push(request.postData()));
      // Keys quicker than the search's wait: each prefix arrives within one task, so no wait can
      // run out between two of them however slow the machine is.
      await page.evaluate((text) => {
        const field = document.getElementById("search");
        for (let i = 1; i <= text.length; i++) {
          field.value = text.slice(0, i);
          field.dispatchEvent(new Event("input", { bubbles: true }));
        }
      }, "roadmap bruno");
      await page.locator("#search-status").filter({ hasText: 'result for "roadmap bruno"' }).waitFor();
      assert.equal(await page.locator("#search-status").textContent(), '1 result for "roadmap bruno"');
      assert.deepEqual(await page.locator(".row__title").allTextContents(), ["Roadmap planning"]);
      // Quick typing sends one search, after the last key.
      assert.deepEqual(searches, ['{"query":"roadmap bruno","limit":200}']);

      await page.locator("#search").fill("nobody-at-all");
      await page.locator(".empty").waitFor();
      assert.equal(await page.locator(".empty").textContent(), 'No meetings match "nobody-at-all". Try a name, tag, or person.');
      assert.equal(await page.locator("#search-status").textContent(), 'No results for "nobody-at-all"');
      await page.keyboard.press("Escape");
      assert.equal(await page.locator("#search").inputValue(), "");
      await page.locator(".row").first().waitFor();
      assert.equal(await page.locator("#search-status").isHidden(), true);
      await page.keyboard.press("Escape");
      assert.notEqual(await focusedText(page), "Search past meetings");

      await rowOf(page, ROADMAP).focus();
      await page.keyboard.press("Enter");
      await page.waitForURL(`**#/notes/${ROADMAP}`);
      const back = page.locator("a[data-back-link]");
      assert.equal(await back.getAttribute("href"), "#/");
      assert.equal(await back.getAttribute("aria-label"), "Back to Meetings");
    });
  });

  test("the list's search shows the core's hits: words in My notes and action items", async () => {
    await withPage({ changesVault: true }, async ({ app, page }) => {
      await page.waitForSelector(".row");
      // Words only the core's index holds: none is in a title, a tag or a name.
      assert.ok("ok" in (await invoke(app, "set_manual_notes", { id: PRICING, notes: "Ask Zanzibar about the discount." })));
      assert.ok("ok" in (await invoke(app, "add_manual_action_item", { id: ROADMAP, text: "Book the venue in Zagreb" })));
      const search = page.locator("#search");
      for (const [query, titles] of [
        ["zanzibar", ["Pricing <b>review</b>"]],
        ["zagreb", ["Roadmap planning"]],
      ]) {
        await search.fill(query);
        await page.locator("#search-status").filter({ hasText: `for "${query}"` }).waitFor();
        assert.deepEqual(await page.locator(".row__title").allTextContents(), titles, query);
      }
      await search.fill("zanzibar");
      await page.locator("#search-status").filter({ hasText: '1 result for "zanzibar"' }).waitFor();
      // One clear button: the field's own, not the browser's beside it.
      const browserButtonHidden = await search.evaluate((input) =>
        [...document.styleSheets]
          .flatMap((sheet) => [...sheet.cssRules])
          .some((rule) => {
            const [field, pseudo] = (rule.selectorText ?? "").split("::");
            return pseudo === "-webkit-search-cancel-button" && rule.style.display === "none" && input.matches(field);
          }),
      );
      assert.equal(browserButtonHidden, true);
      assert.equal(await page.locator("#search-clear").isVisible(), true);
      await screenshot(page, "search-my-notes");
    });
  });

  test("deleting asks twice, asks again after a change, and removes the note's file", async () => {
    await withPage({ changesVault: true }, async ({ app, page }) => {
      await page.waitForSelector(".row");
      await page.getByRole("button", { name: "Select" }).click();
      const box = page.locator(`.row__check[data-note-id="${CALL}"]`);
      await box.check();
      const remove = page.locator("#delete-btn");
      assert.equal(await page.locator("#selection-count").textContent(), "1 selected");
      await remove.click();
      assert.equal(await remove.textContent(), "Delete 1 permanently?");
      await box.uncheck();
      await box.check();
      assert.equal(await remove.textContent(), "Delete");
      await remove.click();
      await remove.click();
      await page.getByRole("button", { name: "Select" }).waitFor();
      await page.waitForFunction((id) => !document.querySelector(`[data-note-id="${id}"]`), CALL);
      assert.equal(existsSync(join(app.vault, "meetings", "2026-03-12T1400-customer-call.md")), false);
      assert.equal(await page.locator(".month__toggle").first().textContent(), "March 2026 · 2");
    });
  });

  test("recorder failures show in the pill and the import error dialog closes on Escape", async () => {
    // Before consent, recording and importing ask for it first; Escape leaves both undone.
    await withPage({ env: {}, agreements: ["terms", "notice"] }, async ({ page }) => {
      await page.waitForSelector(".row");
      await watchPill(page);
      const consent = page.locator("dialog#recording-consent-dialog");
      for (const name of ["Start recording", "Import"]) {
        await page.getByRole("button", { name }).click();
        await consent.waitFor();
        await page.keyboard.press("Escape");
        await consent.waitFor({ state: "detached" });
        assert.equal(await focusedText(page), name);
      }
      assert.deepEqual(await pillSeen(page), []);
      assert.equal(await page.locator("dialog#import-error").count(), 0);
    });
    // With consent given, a microphone that cannot be opened.
    const folder = mkdtempSync(join(tmpdir(), "kelvanto-audio-"));
    const devices = join(folder, "audio.json");
    writeFileSync(devices, BUSY_MIC);
    // The file chooser answers a file that is not audio.
    writeFileSync(join(folder, "notes.txt"), "not audio");
    writeFileSync(join(folder, "answers"), `${join(folder, "notes.txt")}\n`);
    after(() => rmSync(folder, { recursive: true, force: true }));
    await withPage({ env: { KELVANTO_TEST_AUDIO: devices, KELVANTO_TEST_DIALOG_ANSWERS: join(folder, "answers") } }, async ({ app, page }) => {
      await page.waitForSelector(".row");
      assert.ok("ok" in (await invoke(app, "acknowledge_recording_consent")));
      await watchPill(page);
      await page.getByRole("button", { name: "Start recording" }).click();
      await page.waitForFunction(() => window.pillSeen.some(([text]) => text.startsWith("Error:")));
      // The poll after the failed start leaves the error, and the banner says why.
      await page.locator("#mic-reason").filter({ hasText: /^Recording could not start: .*device busy/ }).waitFor();
      const seen = await pillSeen(page);
      const failed = seen.find(([text]) => text.startsWith("Error:"));
      assert.match(failed[0], /^Error: .*device busy/);
      assert.equal(failed[1], "status-pill status-pill--error");
      assert.equal(seen.some(([text]) => text === "Idle"), false);
      assert.equal(await page.locator("#rec-banner").isHidden(), true);

      await page.locator("#import-btn").click();
      const dialog = page.locator("dialog#import-error");
      await dialog.waitFor();
      assert.equal(await dialog.locator("h2").textContent(), "Unsupported file type");
      await screenshot(page, "import-error-dialog");
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      assert.equal(await focusedText(page), "Import");
    });
  });

  test("events reach the banners, the row chips and the page", async () => {
    await withPage({}, async ({ app, page }) => {
      await page.waitForSelector(".row");
      await emit(app, "capture:lane_silent", { lane: "system", silent: true });
      await page.locator("#silent-banner").waitFor();
      assert.equal(await page.locator("#silent-headline").textContent(), "We're not hearing the other participants.");
      await emit(app, "capture:lane_silent", { lane: "system", silent: false });
      await page.locator("#silent-banner").waitFor({ state: "hidden" });
      await emit(app, "capture:output_route_risky", { device_name: "Pods <Pro>", transport: "Bluetooth" });
      await page.locator("#route-banner").waitFor();
      assert.match(await page.locator("#route-text").textContent(), /^Your device's audio output is "Pods <Pro>" \(Bluetooth\), which/);
      await emit(app, "capture:fault", { message: "The microphone went away" });
      await page.locator("#silent-banner").filter({ hasText: "The microphone went away" }).waitFor();

      await emit(app, "transcription:progress", { note_id: PRICING, phase: "", pct: 40 });
      await rowOf(page, PRICING).locator(".chip").filter({ hasText: "Transcribing… 40%" }).waitFor();
      await emit(app, "transcription:progress", { note_id: PRICING, phase: "loading_models", pct: -1 });
      await rowOf(page, PRICING).locator(".chip").filter({ hasText: "Loading models…" }).waitFor();
      await emit(app, "enrichment:progress", { note_id: ROADMAP, phase: "diarizing", pct: 30, run_pct: 45 });
      const chip = rowOf(page, ROADMAP).locator(".chip");
      await chip.filter({ hasText: "Step 2 of 3 · Identifying speakers… 45%" }).waitFor();
      assert.equal(await chip.getAttribute("aria-label"), "Step 2 of 3, Identifying speakers…");
      await emit(app, "enrichment:status", { note_id: ROADMAP, state: "failed" });
      await rowOf(page, ROADMAP).locator(".pill--warning").filter({ hasText: "processing incomplete" }).waitFor();

      await emit(app, "transcription:status", { note_id: PRICING, state: "failed", error: "Model not found at /models/x" });
      await page.locator("#tx-label").filter({ hasText: "Transcription model not installed." }).waitFor();
      assert.equal(await page.locator("#tx-download").isVisible(), true);
      assert.equal(await page.locator("#tx-retry").isVisible(), false);
      await emit(app, "transcription:status", { note_id: PRICING, state: "failed", error: "decoder <crashed>" });
      await page.locator("#tx-label").filter({ hasText: "Transcription failed." }).waitFor();
      assert.equal(await page.locator("#tx-error").textContent(), "decoder <crashed>");
      await rowOf(page, PRICING).locator(".pill--error").filter({ hasText: "transcription failed" }).waitFor();
      await page.getByRole("button", { name: "Retry transcription" }).click();
      // The fixture note has no audio to transcribe again.
      await page.locator("#tx-error").filter({ hasText: `note ${PRICING} has no audio` }).waitFor();
      assert.equal(await page.locator("#tx-label").textContent(), "Transcription failed.");
      await screenshot(page, "meeting-list-events");
      await emit(app, "transcription:status", { note_id: PRICING, state: "done" });
      await page.locator("#tx-label").filter({ hasText: "Transcript ready." }).waitFor();
      await page.locator("#tx-banner").waitFor({ state: "hidden", timeout: 6000 });

      // Two changes inside the delay draw the page once.
      const loads = [];
      page.on("request", (request) => request.url().endsWith("/invoke/list_notes") && loads.push(request.url()));
      // Both sent at once, so a loaded machine cannot stretch the gap past the 200 ms delay.
      const reloaded = page.waitForRequest((request) => request.url().endsWith("/invoke/list_notes"));
      await Promise.all([emit(app, "vault:changed", {}), emit(app, "vault:changed", {})]);
      await reloaded;
      await page.waitForTimeout(700);
      assert.equal(loads.length, 1);
    });
  });

  test("a transcription that failed shows as failed in the list after a restart, as its note says", async () => {
    let app = await startApp();
    try {
      // The pricing note waits for a transcript of a recording that cannot be read.
      const note = join(app.vault, "meetings", "2026-03-03T1000-pricing.md");
      writeFileSync(
        note,
        readFileSync(note, "utf8").replace(
          "summary: Tiers replace seats.\n",
          "summary: Tiers replace seats.\naudio: ./2026-03-03T1000-pricing/audio.wav\nprocessing_status: transcribing\n",
        ),
      );
      mkdirSync(join(app.vault, "meetings", "2026-03-03T1000-pricing"));
      writeFileSync(join(app.vault, "meetings", "2026-03-03T1000-pricing", "audio.wav"), "not audio");
      assert.ok("error" in (await invoke(app, "transcribe_note", { noteId: PRICING })));
      assert.match(readFileSync(note, "utf8"), /\nprocessing_status: transcription_failed\n/);

      app = await restartApp(app);
      await withPage({ app }, async ({ page }) => {
        await rowOf(page, PRICING).locator(".pill--error").filter({ hasText: "transcription failed" }).waitFor();
        assert.equal(await rowOf(page, CALL).locator(".row__status").textContent(), "no audio");
      });
    } finally {
      await stopApp(app);
    }
  });

  test("a to-do's status change is saved to its note", async () => {
    await withPage({ fragment: "#/todos", changesVault: true }, async ({ app, page }) => {
      await page.waitForSelector(".todo");
      const metas = await page.locator(".todo__meta").allTextContents();
      assert.deepEqual(metas, ["Ana Souza · Due Friday", "Unassigned · Due 2026-03-10", "Bruno Lima", "Chen Wu"]);
      assert.equal(await page.locator(".todo__text").nth(2).textContent(), "Email the <i>finance</i> team");
      await screenshot(page, "todos");
      const select = page.getByLabel("Status for Draft the tier table");
      await select.selectOption("done");
      await page.locator(".todo__saved").filter({ hasText: "Saved" }).waitFor();
      await page.waitForFunction(() => document.querySelectorAll(".todo select:disabled").length === 0);
      assert.equal(await page.getByLabel("Status for Draft the tier table").inputValue(), "done");
      // A done item looks done: struck through, unlike the open ones.
      const done = page.locator(".todo", { has: page.getByLabel("Status for Draft the tier table") });
      await page.locator(".todo.todo--done").waitFor();
      assert.equal(await page.locator(".todo.todo--done").count(), 1);
      const looks = (row) => row.locator(".todo__text").evaluate((text) => getComputedStyle(text).textDecorationLine);
      assert.equal(await looks(done), "line-through");
      assert.notEqual(await looks(page.locator(".todo").first()), "line-through");
      const note = readFileSync(join(app.vault, "meetings", "2026-03-03T1000-pricing.md"), "utf8");
      assert.match(note, /text: Draft the tier table\n(?:\s+\w+: .*\n)*?\s+status: done/);
    });
  });

  test("without any microphone the banner sends the user to Linux's own sound settings", async () => {
    const folder = mkdtempSync(join(tmpdir(), "kelvanto-audio-"));
    const devices = join(folder, "audio.json");
    writeFileSync(devices, JSON.stringify({ devices: [{ id: 1, name: "Speakers", input: false, output: true, transport: "bltn" }], default_output: 1 }));
    try {
      await withPage({ env: { KELVANTO_TEST_AUDIO: devices } }, async ({ page }) => {
        const banner = page.locator("#mic-banner");
        await banner.waitFor();
        const text = await banner.textContent();
        assert.match(text, /your desktop's sound or privacy settings \(or in pavucontrol\)/);
        assert.doesNotMatch(text, /System Settings|Privacy & Security/);
        assert.equal(await banner.getByRole("link", { name: "Open Settings" }).getAttribute("href"), "#/settings");
      });
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });

  test("to-do rows off screen are left unrendered until scrolled to", async () => {
    await withPage({ fragment: "#/todos" }, async ({ page }) => {
      await page.waitForSelector(".todo");
      const rows = page.locator(".todo");
      assert.deepEqual(await rows.evaluateAll((all) => all.map((row) => getComputedStyle(row).contentVisibility)), ["auto", "auto", "auto", "auto"]);
      // The fixture's four rows fit on screen: moved far below it, Chromium stops rendering their contents.
      const drawn = (wanted) =>
        [...document.querySelectorAll(".todo__text")].every((text) => text.checkVisibility({ contentVisibilityAuto: true }) === wanted);
      await page.waitForFunction(drawn, true);
      await page.evaluate(() => (document.querySelector(".todo-list").style.marginTop = "4000px"));
      await page.waitForFunction(drawn, false);
      await rows.last().scrollIntoViewIfNeeded();
      await page.waitForFunction(drawn, true);
    });
  });

  test("routes, back links and scroll memory", async () => {
    await withPage({ viewport: { width: 900, height: 320 } }, async ({ page }) => {
      await page.waitForSelector(".row");
      await page.locator(".month__toggle").nth(1).click();
      await page.evaluate(() => window.scrollTo(0, 180));
      await page.waitForFunction(() => window.scrollY === 180);
      // A click without the scrolling into view that a pointer click would do first.
      await rowOf(page, "01KH0000000000000000000001").dispatchEvent("click");
      await page.waitForURL("**#/notes/01KH0000000000000000000001");
      assert.equal(await page.evaluate(() => window.scrollY), 0);
      await page.locator("a[data-back-link]").click();
      await page.waitForSelector(".row");
      await page.waitForFunction(() => window.scrollY === 180);

      await page.getByRole("link", { name: "Todos" }).click();
      await page.waitForSelector(".todo");
      assert.equal(await page.evaluate(() => window.scrollY), 0);

      for (const [fragment, heading] of [
        ["#/todos-archive", "Todos"],
        ["#/contacts/review?x=1", "Voice review"],
        ["#/contacts/J%C3%BCrgen", "Person"],
        ["#/settings", "Settings"],
      ]) {
        await page.evaluate((hash) => (window.location.hash = hash), fragment);
        await page.locator(".page-title").filter({ hasText: heading }).waitFor();
      }
      await page.evaluate(() => (window.location.hash = "#/nothing-here"));
      await page.waitForSelector(".month");
    });
    await withPage({ fragment: "#/contacts/J%C3%BCrgen" }, async ({ page }) => {
      const back = page.locator("a[data-back-link]");
      await back.waitFor();
      assert.equal(await back.getAttribute("href"), "#/contacts");
      assert.equal(await back.getAttribute("aria-label"), "Back to Contacts");
      await page.locator("#contact-body").filter({ hasText: "This person no longer exists." }).waitFor();
    });
  });

  test("a long list is drawn in order, its last row reachable by the keyboard and kept by the scroll memory", async () => {
    await withPage({ viewport: { width: 900, height: 480 } }, async ({ app, context, page }) => {
      // 3,000 more notes in the open month, before the fixture's: most are added after the first screen.
      const extra = Array.from({ length: 3000 }, (_, i) => ({
        id: `01KZ${String(i).padStart(22, "0")}`,
        title: `Standup ${i}`,
        started_at: new Date(Date.UTC(2026, 2, 25, 20) - i * 10000).toISOString().replace(".000", ""),
        has_transcript: false,
        audio: null,
      }));
      await context.route("**/invoke/list_notes", async (route) => {
        const response = await route.fetch();
        const reply = await response.json();
        await route.fulfill({ response, json: { ok: [...extra, ...reply.ok] } });
      });
      await page.reload();
      await page.waitForSelector("html[data-events=live] .row");
      await page.waitForFunction(() => !document.getElementById("meeting-list").hasAttribute("aria-busy"));
      const ids = [...extra.map((note) => note.id), ROADMAP, CALL, PRICING];
      const march = page.locator('.month[data-month="2026-03"] .row');
      assert.deepEqual(await march.evaluateAll((rows) => rows.map((row) => row.dataset.noteId)), ids);
      assert.equal(await page.locator(".month__toggle").first().textContent(), "March 2026 · 3003");

      const focusedNote = () => page.evaluate(() => document.activeElement?.dataset.noteId);
      await page.locator(".month__toggle").first().focus();
      const reached = [];
      for (let i = 0; i < 3; i++) {
        await page.keyboard.press("Tab");
        reached.push(await focusedNote());
      }
      assert.deepEqual(reached, ids.slice(0, 3));
      // Back from the next month's header: the last row of this one.
      await page.locator(".month__toggle").nth(1).focus();
      await page.keyboard.press("Shift+Tab");
      assert.equal(await focusedNote(), PRICING);

      // A reload of the list (here after a recording stopped) and the frame's scroll memory both scroll back at
      // once, before the rest of the rows is added: the rows down to there must be drawn by then.
      const offset = await page.evaluate(() => window.scrollY);
      const top = await page.evaluate(() => document.activeElement.getBoundingClientRect().top);
      assert.ok(offset > 10000, `scrolled to ${offset}`);
      await page.evaluate(() => {
        const scrollTo = window.scrollTo.bind(window);
        window.scrolled = [];
        window.scrollTo = (options) => {
          scrollTo(options);
          window.scrolled.push([options.top, window.scrollY]);
        };
      });
      const scrolledBack = async () => {
        await page.waitForFunction((wanted) => window.scrolled.some(([asked]) => asked === wanted), offset);
        assert.deepEqual(await page.evaluate((wanted) => window.scrolled.find(([asked]) => asked === wanted), offset), [offset, offset]);
        await page.waitForFunction(() => !document.getElementById("meeting-list").hasAttribute("aria-busy"));
        assert.equal(await rowOf(page, PRICING).evaluate((row) => row.getBoundingClientRect().top), top);
      };
      await emit(app, "capture:stopped", {});
      await scrolledBack();
      await rowOf(page, PRICING).focus();
      await page.evaluate(() => (window.scrolled = []));
      await page.keyboard.press("Enter");
      await page.waitForURL(`**#/notes/${PRICING}`);
      await page.locator("a[data-back-link]").click();
      await scrolledBack();
    });
  });

  test("people pages show the vault's contacts and the chat panel its failure and empty states", async () => {
    await withPage({ fragment: "#/contacts" }, async ({ page }) => {
      const row = page.locator("#contact-list .contact-row");
      await row.first().waitFor();
      assert.equal(await row.count(), 1);
      assert.equal(await row.getAttribute("href"), "#/contacts/ana-souza");
      assert.equal(await row.locator(".contact-row__name").textContent(), "Ana Souza");
      assert.equal(await row.locator(".muted").textContent(), "Product lead · ACME Corp");
      assert.equal(await page.locator("#contacts-empty").isHidden(), true);
      // Aliases are searched too.
      await page.locator("#contact-search").fill("ana");
      assert.equal(await row.isVisible(), true);
      await page.locator("#contact-search").fill("bruno");
      assert.equal(await row.isHidden(), true);
      await page.locator("#contact-search").fill("");
      await screenshot(page, "contacts");

      await row.click();
      await page.waitForURL("**#/contacts/ana-souza");
      const form = page.locator("#contact-form");
      await form.waitFor();
      assert.equal(await page.locator("#contact-body h2").textContent(), "Ana Souza");
      const values = {};
      for (const name of ["name", "company", "role", "email", "phone", "aliases", "notes"]) {
        values[name] = (await form.locator(`[name=${name}]`).inputValue()).trim();
      }
      assert.deepEqual(values, {
        name: "Ana Souza",
        company: "ACME Corp",
        role: "Product lead",
        email: "ana@example.com",
        phone: "",
        aliases: "Ana",
        notes: "Leads pricing.",
      });
      assert.deepEqual(await page.locator(".contact-meetings a").allTextContents(), ["Roadmap planning", "Project kickoff"]);
      await screenshot(page, "contact");

      await page.evaluate(() => (window.location.hash = "#/contacts/review"));
      await page
        .locator("#review-body")
        .filter({ hasText: "Nothing to review right now. New suggestions show up here as you record more meetings." })
        .waitFor();
      await screenshot(page, "voice-review");

      const toggle = page.getByRole("button", { name: "Open chat" });
      await toggle.click();
      assert.equal(await toggle.getAttribute("aria-expanded"), "true");
      const input = page.getByLabel("Message");
      assert.equal(await focusedText(page), "Message");
      await input.press("Shift+Enter");
      assert.equal(await input.inputValue(), "\n");
      await input.fill("Who is <b>Ana</b>?");
      await input.press("Enter");
      const log = page.getByRole("log", { name: "Conversation" });
      // Neither the summarizer companion nor its model is beside the test program.
      await log.locator(".chat__entry--error").waitFor();
      assert.deepEqual(await log.locator(".chat__entry").allTextContents(), [
        "Who is <b>Ana</b>?",
        "Ask needs the summarizer companion program (kelvanto-summarize-sidecar), which this build doesn't include.",
      ]);
      const size = page.locator(".chat__size");
      await size.click();
      assert.equal(await size.getAttribute("aria-label"), "Restore chat size");
      assert.equal(await size.getAttribute("aria-pressed"), "true");
      await screenshot(page, "chat");
      await page.getByRole("button", { name: "New chat" }).click();
      await log.filter({ hasText: "Ask about your meetings and people — all answered on your device." }).waitFor();
      await page.getByRole("button", { name: "Hide chat" }).click();
      assert.equal(await page.locator("#chat-panel").isHidden(), true);
      assert.equal(await focusedText(page), "Open chat");

      // On a small window the panel's header stays on screen, and Escape closes it as it does a dialog.
      await page.setViewportSize({ width: 800, height: 600 });
      await toggle.click();
      const header = await page.locator("#chat-panel .chat__header").boundingBox();
      assert.ok(header.y >= 0, `the chat header starts at ${header.y}`);
      const hide = await page.getByRole("button", { name: "Hide chat" }).boundingBox();
      assert.ok(hide.y >= 0 && hide.x + hide.width <= 800, JSON.stringify(hide));
      await input.press("Escape");
      assert.equal(await page.locator("#chat-panel").isHidden(), true);
      assert.equal(await focusedText(page), "Open chat");
    });
  });
});
