// The meeting list's first paint in Chromium with 1,000, 5,000 and 20,000 notes, every month open (as after
// the user opened them, or for a search that finds them all): time from the route change until the first rows
// are on screen, and until every row is in the page, with the `list_notes` reply of the core on a vault of
// that many notes, and when the reply's first and last bytes reached the page. The page was opened on the
// to-do view, as a window the user moved around in. Nothing stands between the page and the core while
// measured (a routed request waits for this script). The same page of an older revision of the front end
// (KELVANTO_BASELINE_REV, by default the one before the list drew its first screen from the reply's leading
// notes) is measured in the same run against the same core: its files are served from here while the page
// loads, then the routes are removed. With KELVANTO_BASELINE_BINARY the baseline is instead an older build
// of the program, core and the front end it packs, on the same vault. Run with
//   KELVANTO_BINARY=build/app/kelvanto nice node ui/bench/meeting_list_paint.bench.mjs
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, extname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, openPage, startApp, stopApp } from "../tests/e2e/harness.mjs";

const SIZES = [1000, 5000, 20000];
const ROUNDS = 5;
const people = ["Ana Souza", "Bruno Lima", "Chen Wu", "Dara Okafor", "Eli Novak"];
const ui = join(dirname(fileURLToPath(import.meta.url)), "..");
const git = (...args) => execFileSync("git", ["-C", ui, ...args], { encoding: "utf8" }).trim();

const HOURS_APART = 3;

// Eight meetings a day, as a heavy user has them.
function writeVault(folder, count) {
  const meetings = join(folder, "meetings");
  mkdirSync(meetings, { recursive: true });
  const start = Date.UTC(2019, 0, 1, 9);
  for (let i = 0; i < count; i++) {
    const at = new Date(start + i * HOURS_APART * 3600 * 1000);
    const stamp = at.toISOString().slice(0, 16).replace(":", "");
    writeFileSync(
      join(meetings, `${stamp}-meeting-${i}.md`),
      `---\nschema_version: 2\nid: 01KB${String(i).padStart(22, "0")}\ntitle: Weekly sync ${i}\n` +
        `started_at: ${at.toISOString().replace(".000", "")}\nparticipants:\n  - ${people[i % 5]}\n  - ${people[(i + 2) % 5]}\n` +
        `tags:\n  - team\n  - q${(i % 4) + 1}\nsummary: Plans and follow-ups for week ${i}.\n---\n\n## Summary\n\nPlans for week ${i}.\n`,
    );
  }
}

// The older front end, built from that revision's sources with this checkout's packages.
function buildBaseline(folder) {
  const added = git("log", "--format=%H", "--diff-filter=A", "--", "src/leading_items.ts");
  const rev = process.env.KELVANTO_BASELINE_REV ?? (added ? `${added}^` : "HEAD");
  const source = join(folder, "source");
  mkdirSync(source);
  const archive = execFileSync("git", ["-C", ui, "archive", rev, "."], { maxBuffer: 1 << 30 });
  execFileSync("tar", ["-x", "-C", source], { input: archive });
  symlinkSync(join(ui, "node_modules"), join(source, "node_modules"));
  const dist = join(folder, "dist");
  execFileSync(process.execPath, ["node_modules/vite/bin/vite.js", "build", "--outDir", dist], { cwd: source, stdio: "inherit" });
  return { rev: git("rev-parse", "--short", rev), dist };
}

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };

// Serves the page's own files from `dist`; commands, events and the test hook still reach the core. Answers
// the function that removes the route.
async function serveFrom(context, app, dist) {
  const pattern = `${app.origin}/**`;
  await context.route(pattern, async (route) => {
    const path = new URL(route.request().url()).pathname;
    if (/^\/(invoke|events|test)\b/.test(path)) return route.fallback();
    const file = path === "/" ? "index.html" : path.slice(1);
    try {
      const body = readFileSync(join(dist, file));
      // The core's headers (its content security policy above all) for the page itself.
      if (file === "index.html") return route.fulfill({ response: await route.fetch(), body });
      return route.fulfill({ status: 200, contentType: TYPES[extname(file)] ?? "application/octet-stream", body });
    } catch {
      return route.fallback();
    }
  });
  return () => context.unroute(pattern);
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Waits until the start-up scan has listed the whole vault.
async function listed(app, count) {
  for (;;) {
    const response = await fetch(`${app.origin}/invoke/list_notes`, {
      method: "POST",
      headers: { Authorization: `Bearer ${app.token}`, "Content-Type": "application/json" },
      body: "{}",
    });
    const notes = (await response.json()).ok;
    if (Array.isArray(notes) && notes.length === count) return notes;
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
}

const baselineBinary = process.env.KELVANTO_BASELINE_BINARY;
const folder = mkdtempSync(join(tmpdir(), "kelvanto-bench-paint-"));
let app;
let baselineApp;
let browser;
try {
  const baseline = baselineBinary ? { rev: baselineBinary, dist: null } : buildBaseline(folder);
  browser = await launchBrowser();
  console.log(
    `rounds: ${ROUNDS} (medians), every month open; baseline: ${baselineBinary ? "the program" : "the front end at"} ${baseline.rev}`,
  );
  for (const size of SIZES) {
    const vault = join(folder, `vault-${size}`);
    writeVault(vault, size);
    app = await startApp({ vault });
    const notes = await listed(app, size);
    if (baselineBinary) {
      baselineApp = await startApp({ vault, program: baselineBinary });
      await listed(baselineApp, size);
    }
    rmSync(vault, { recursive: true, force: true });
    // The months as the page names them, in local time like it.
    const monthOf = (at) => `${at.getFullYear()}-${String(at.getMonth() + 1).padStart(2, "0")}`;
    const months = [...new Set(notes.map((note) => monthOf(new Date(note.started_at))))];
    for (const [name, core, dist] of [
      ["this", app, null],
      ["baseline", baselineApp ?? app, baseline.dist],
    ]) {
      const figures = { painted: [], complete: [], first: [], last: [] };
      for (let round = 0; round < ROUNDS; round++) {
        const { context, page } = await openPage(browser, core, { fragment: "#/todos" });
        if (dist) {
          const unroute = await serveFrom(context, core, dist);
          await page.reload();
          await page.waitForSelector("html[data-events=live]");
          await unroute();
        }
        await page.waitForSelector(".empty-state");
        const measured = await page.evaluate(
          async ({ rows, open }) => {
            // Opened by the user: the page reads the fold state each time it is shown.
            localStorage.setItem("kelvanto:month-collapsed", JSON.stringify(Object.fromEntries(open.map((m) => [m, false]))));
            // Checked in each frame's callbacks: the first frame to find them draws them, and a task queued
            // from there runs once that frame is on screen.
            const frameWith = async (drawn) => {
              for (;;) {
                await new Promise(requestAnimationFrame);
                if (drawn()) return new Promise((resolve) => setTimeout(resolve, 0));
              }
            };
            const begin = performance.now();
            window.location.hash = "#/";
            await frameWith(() => document.querySelector(".row"));
            const painted = performance.now() - begin;
            await frameWith(() => document.querySelectorAll(".row").length >= rows);
            const complete = performance.now() - begin;
            const reply = performance.getEntriesByType("resource").findLast((entry) => entry.name.endsWith("/invoke/list_notes"));
            return { painted, complete, first: reply.responseStart - begin, last: reply.responseEnd - begin };
          },
          { rows: size, open: months },
        );
        for (const [key, value] of Object.entries(measured)) figures[key].push(value);
        await context.close();
      }
      const [painted, complete, first, last] = ["painted", "complete", "first", "last"].map((key) =>
        median(figures[key]).toFixed(0),
      );
      console.log(
        `${size} notes, ${name}: first rows on screen ${painted} ms · every row in the page ${complete} ms · ` +
          `the reply's first byte in the page ${first} ms, its last ${last} ms`,
      );
    }
    await stopApp(app);
    app = undefined;
    if (baselineApp) await stopApp(baselineApp);
    baselineApp = undefined;
  }
} finally {
  await browser?.close();
  if (app) await stopApp(app);
  if (baselineApp) await stopApp(baselineApp);
  rmSync(folder, { recursive: true, force: true });
}
