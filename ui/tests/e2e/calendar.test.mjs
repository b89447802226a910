// A note recorded during a calendar meeting, in Chromium against the real core with the fake system
// calendar store: opening it shows the meeting's title and a button that copies its Zoom link.
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { binary, invoke, launchBrowser, openPage, screenshot, startApp, stopApp } from "./harness.mjs";

const skip = existsSync(binary) ? false : `the kelvanto program is not built (${binary || "KELVANTO_BINARY unset"})`;
const PRICING = "01KJ0000000000000000000002";

let browser;
let storeDir;
before(async () => {
  if (skip) return;
  browser = await launchBrowser();
  storeDir = mkdtempSync(join(tmpdir(), "kelvanto-calendar-store-"));
  writeFileSync(
    join(storeDir, "store.json"),
    JSON.stringify({
      os_major: 14,
      status: 3,
      calendars: [{ id: "work", title: "Work" }],
      events: [
        {
          title: "Pricing sync",
          calendar_id: "work",
          start: "2026-03-03T09:55:00Z",
          end: "2026-03-03T10:45:00Z",
          attendees: ["Bruno Lima"],
          notes: "Join at https://us02web.zoom.us/j/8675309?pwd=tiers",
        },
      ],
    }),
  );
});
after(async () => {
  await browser?.close();
  if (storeDir) rmSync(storeDir, { recursive: true, force: true });
});

describe("the calendar line of a note", { skip, timeout: 120000 }, () => {
  test("shows the meeting's title and copies its Zoom link", async () => {
    const app = await startApp({ env: { KELVANTO_TEST_CALENDAR_STORE: join(storeDir, "store.json") } });
    try {
      assert.ok("ok" in (await invoke(app, "set_calendar_selection", { calendarIds: ["work"] })));
      assert.ok("ok" in (await invoke(app, "set_calendar_enabled", { enabled: true })));
      const opened = await openPage(browser, app, { fragment: `#/notes/${PRICING}` });
      try {
        const line = opened.page.locator("#note-calendar");
        await line.locator('button:text("Copy Zoom link")').waitFor();
        // The title comes from the header the first enrichment wrote; reopening the note reads it back.
        if (!(await line.textContent()).includes("Pricing sync")) {
          await opened.page.evaluate(() => (window.location.hash = "#/"));
          await opened.page.evaluate((target) => (window.location.hash = target), `#/notes/${PRICING}`);
        }
        await line.locator('span:text("Pricing sync")').waitFor();
        await screenshot(opened.page, "note-calendar-line");
        assert.deepEqual(opened.problems, []);
      } finally {
        await opened.context.close();
      }
    } finally {
      await stopApp(app);
    }
  });
});
