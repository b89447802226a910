// The meeting list of 2,000 notes in Chromium: time until drawn when the page opens, when the list is
// opened again, and for a search whose results show every month expanded. Run with
//   KELVANTO_BINARY=build/app/kelvanto nice node ui/bench/meeting_list.bench.mjs
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser, openPage, startApp, stopApp } from "../tests/e2e/harness.mjs";

const NOTES = 2000;
const ROUNDS = 7;
const people = ["Ana Souza", "Bruno Lima", "Chen Wu", "Dara Okafor", "Eli Novak"];

function writeVault() {
  const vault = mkdtempSync(join(tmpdir(), "kelvanto-bench-vault-"));
  const meetings = join(vault, "meetings");
  mkdirSync(meetings);
  const start = Date.UTC(2024, 0, 1, 9);
  for (let i = 0; i < NOTES; i++) {
    const at = new Date(start + i * 9 * 3600 * 1000);
    const stamp = at.toISOString().slice(0, 16).replace(":", "").replace(/-/g, "-");
    const id = `01KB${String(i).padStart(22, "0")}`;
    writeFileSync(
      join(meetings, `${stamp}-meeting-${i}.md`),
      `---\nschema_version: 2\nid: ${id}\ntitle: Weekly sync ${i}\nstarted_at: ${at.toISOString().replace(".000", "")}\n` +
        `participants:\n  - ${people[i % 5]}\n  - ${people[(i + 2) % 5]}\ntags:\n  - team\n  - q${(i % 4) + 1}\n` +
        `summary: Plans and follow-ups for week ${i}.\n---\n\n## Summary\n\nPlans and follow-ups for week ${i}.\n`,
    );
  }
  return vault;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const vault = writeVault();
const app = await startApp({ vault });
const browser = await launchBrowser();
try {
  const opened = [];
  const reopened = [];
  const searched = [];
  for (let round = 0; round < ROUNDS; round++) {
    const { context, page } = await openPage(browser, app);
    await page.waitForSelector(".row");
    opened.push(await page.evaluate(() => performance.now()));
    reopened.push(
      await page.evaluate(async () => {
        window.location.hash = "#/todos";
        await new Promise((resolve) => setTimeout(resolve, 300));
        const begin = performance.now();
        window.location.hash = "#/";
        while (!document.querySelector(".row")) await new Promise(requestAnimationFrame);
        return performance.now() - begin;
      }),
    );
    searched.push(
      await page.evaluate(async (notes) => {
        const field = document.getElementById("search");
        field.value = "team";
        const begin = performance.now();
        field.dispatchEvent(new Event("input"));
        while (document.querySelectorAll(".row").length < notes) await new Promise(requestAnimationFrame);
        return performance.now() - begin - 200;
      }, NOTES),
    );
    await context.close();
  }
  console.log(`notes: ${NOTES}, rounds: ${ROUNDS} (medians)`);
  console.log(`page opened until the list is drawn: ${median(opened).toFixed(0)} ms`);
  console.log(`list opened again (list_notes and drawing): ${median(reopened).toFixed(0)} ms`);
  console.log(`search drawing all ${NOTES} rows, after the 200 ms delay: ${median(searched).toFixed(0)} ms`);
} finally {
  await browser.close();
  await stopApp(app);
  rmSync(vault, { recursive: true, force: true });
}
