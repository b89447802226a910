// A page load from the loopback bridge: the main script fetched with `Accept-Encoding: br` (also gzip and
// none), until its last byte, and the meeting list's first row in Chromium from the start of navigation,
// medians of 15 and 7. With KELVANTO_BASELINE_BINARY an older build is measured the same way in the same
// run. Run with
//   KELVANTO_BINARY=build/app/kelvanto [KELVANTO_BASELINE_BINARY=<older kelvanto>] nice node ui/bench/page_load.bench.mjs
import { request } from "node:http";
import { launchBrowser, openPage, startApp, stopApp } from "../tests/e2e/harness.mjs";

const FETCHES = 15;
const PAINTS = 7;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Milliseconds until the last byte of `path`, and the bytes on the wire.
function fetchOnce(app, path, encoding) {
  return new Promise((resolve, reject) => {
    const begin = performance.now();
    const headers = { Host: new URL(app.origin).host, Authorization: `Bearer ${app.token}` };
    if (encoding) headers["Accept-Encoding"] = encoding;
    const sent = request(`${app.origin}${path}`, { headers }, (response) => {
      let bytes = 0;
      response.on("data", (chunk) => (bytes += chunk.length));
      response.on("end", () => resolve({ ms: performance.now() - begin, bytes, status: response.statusCode, coding: response.headers["content-encoding"] ?? "none" }));
    });
    sent.on("error", reject);
    sent.end();
  });
}

async function measure(program, label, browser) {
  const app = await startApp({ program });
  try {
    const page = await fetchOnce(app, `/?token=${app.token}`, "");
    const html = await new Promise((resolve, reject) => {
      request(`${app.origin}/index.html?token=${app.token}`, { headers: { Host: new URL(app.origin).host } }, (response) => {
        let text = "";
        response.on("data", (chunk) => (text += chunk));
        response.on("end", () => resolve(text));
      })
        .on("error", reject)
        .end();
    });
    const script = html.match(/src="(\/assets\/index-[^"]+\.js)"/)?.[1];
    if (!script || page.status !== 200) throw new Error(`no main script in the page (${page.status})`);
    const row = { label, script };
    for (const encoding of ["br", "gzip", ""]) {
      const runs = [];
      for (let i = 0; i < FETCHES; i++) runs.push(await fetchOnce(app, script, encoding));
      row[encoding || "none"] = `${median(runs.map((run) => run.ms)).toFixed(1)} ms (${runs[0].bytes} B ${runs[0].coding})`;
    }
    const painted = [];
    for (let i = 0; i < PAINTS; i++) {
      const { context, page: tab } = await openPage(browser, app);
      await tab.waitForSelector(".row");
      painted.push(await tab.evaluate(() => performance.now()));
      await context.close();
    }
    row.firstRow = `${median(painted).toFixed(0)} ms`;
    return row;
  } finally {
    await stopApp(app);
  }
}

const browser = await launchBrowser();
try {
  const rows = [await measure(process.env.KELVANTO_BINARY, "this build", browser)];
  if (process.env.KELVANTO_BASELINE_BINARY) rows.push(await measure(process.env.KELVANTO_BASELINE_BINARY, "baseline", browser));
  for (const row of rows) console.log(JSON.stringify(row));
} finally {
  await browser.close();
}
