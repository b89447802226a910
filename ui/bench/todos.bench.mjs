// The to-do view over 1,000 notes (two action items each) in Chromium: time from the route change
// until the first rows are painted, and until every row is in the page. Run with
//   KELVANTO_BINARY=build/app/kelvanto nice node ui/bench/todos.bench.mjs
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { invoke, launchBrowser, openPage, startApp, stopApp } from "../tests/e2e/harness.mjs";

const NOTES = 1000;
const ROUNDS = 7;
const people = ["Ana Souza", "Bruno Lima", "Chen Wu", "Dara Okafor", "Eli Novak"];
const statuses = ["todo", "in_progress", "done", "deferred"];

function writeVault() {
  const vault = mkdtempSync(join(tmpdir(), "kelvanto-bench-vault-"));
  const meetings = join(vault, "meetings");
  mkdirSync(meetings);
  const start = Date.UTC(2024, 0, 1, 9);
  for (let i = 0; i < NOTES; i++) {
    const at = new Date(start + i * 9 * 3600 * 1000);
    const stamp = at.toISOString().slice(0, 16).replace(":", "");
    const id = `01KB${String(i).padStart(22, "0")}`;
    const item = (n) =>
      `  - text: Follow up ${n} on week ${i}\n    id: 01KC${String(i * 2 + n).padStart(22, "0")}\n` +
      `    owner: ${people[(i + n) % 5]}\n    status: ${statuses[(i + n) % 4]}\n    due_date: 2024-0${(i % 9) + 1}-1${n}\n`;
    writeFileSync(
      join(meetings, `${stamp}-meeting-${i}.md`),
      `---\nschema_version: 2\nid: ${id}\ntitle: Weekly sync ${i}\nstarted_at: ${at.toISOString().replace(".000", "")}\n` +
        `participants:\n  - ${people[i % 5]}\ntags:\n  - team\naction_items:\n${item(0)}${item(1)}---\n\n## Summary\n\nWeek ${i}.\n`,
    );
  }
  return vault;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const vault = writeVault();
const app = await startApp({ vault });
const browser = await launchBrowser();
try {
  const painted = [];
  const complete = [];
  const listed = [];
  for (let round = 0; round < ROUNDS; round++) {
    const begin = performance.now();
    await invoke(app, "list_todos");
    listed.push(performance.now() - begin);
    const { context, page } = await openPage(browser, app);
    await page.waitForSelector(".row");
    const [first, all] = await page.evaluate(async (rows) => {
      const begin = performance.now();
      window.location.hash = "#/todos";
      // Checked in each frame's callbacks: the frame that first finds a row is the one that paints it.
      while (!document.querySelector(".todo")) await new Promise(requestAnimationFrame);
      const shown = performance.now() - begin;
      while (document.querySelectorAll(".todo").length < rows) await new Promise(requestAnimationFrame);
      return [shown, performance.now() - begin];
    }, NOTES * 2);
    painted.push(first);
    complete.push(all);
    await context.close();
  }
  console.log(`notes: ${NOTES}, action items: ${NOTES * 2}, rounds: ${ROUNDS} (medians)`);
  console.log(`route change until the first rows are painted (list_todos included): ${median(painted).toFixed(0)} ms`);
  console.log(`list_todos alone, from the test process: ${median(listed).toFixed(0)} ms`);
  console.log(`route change until all ${NOTES * 2} rows are in the page: ${median(complete).toFixed(0)} ms`);
} finally {
  await browser.close();
  await stopApp(app);
  rmSync(vault, { recursive: true, force: true });
}
