// The two meeting prompt pages in Chromium against the real core, whose detection finds recording clients of
// the private sound server (run-with-pulseaudio.sh) as meetings; the answers start and stop real recordings.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { binary, invoke, launchBrowser, openPage, screenshot, startApp, stopApp } from "./harness.mjs";

const skip = !existsSync(binary)
  ? `the kelvanto program is not built (${binary || "KELVANTO_BINARY unset"})`
  : !process.env.PULSE_SERVER
    ? "needs a private sound server: run it under audio/tests/run-with-pulseaudio.sh"
    : false;
const PROMPT_SIZE = { width: 360, height: 132 };
const LONG = 60_000;

let browser;
let app;
const clients = new Map();
before(async () => {
  if (skip) return;
  browser = await launchBrowser();
  app = await startApp({ vault: null });
  assert.ok("ok" in (await invoke(app, "acknowledge_recording_consent")));
});
after(async () => {
  for (const name of [...clients.keys()]) await stopClient(name);
  await browser?.close();
  if (app) await stopApp(app);
});

// A recording client that the detection takes for the meeting application `binaryName`.
function startClient(binaryName) {
  const child = spawn("parecord", ["--raw", `--property=application.process.binary=${binaryName}`, "/dev/null"], {
    stdio: "ignore",
  });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  clients.set(binaryName, { child, exited });
}

async function stopClient(binaryName) {
  const client = clients.get(binaryName);
  clients.delete(binaryName);
  client.child.kill("SIGTERM");
  await client.exited;
}

// The page's calls of `command`, with their arguments, in order.
function watchCalls(page, command) {
  const seen = [];
  page.on("request", (request) => {
    if (request.url().endsWith(`/invoke/${command}`)) seen.push(JSON.parse(request.postData() ?? "{}"));
  });
  return seen;
}

function warnings(page) {
  const seen = [];
  page.on("console", (message) => {
    if (message.type() === "warning") seen.push(message.text());
  });
  return seen;
}

const until = async (what, ready, timeout = LONG) => {
  const end = Date.now() + timeout;
  while (!(await ready())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setImmediate(resolve));
  }
};
const recording = async () => (await invoke(app, "capture_status")).ok?.state === "recording";
// The page's width and height, and its content's height: the card fills the window and nothing scrolls.
const layout = (page) =>
  page.evaluate(() => [window.innerWidth, window.innerHeight, document.documentElement.scrollHeight]);
const cardText = (page) => page.locator(".prompt-card").textContent({ timeout: LONG });

test("both prompt pages against real meetings, recordings and their ends", { skip, timeout: 480_000 }, async () => {
  const detected = await openPage(browser, app, { page: "popup.html", viewport: PROMPT_SIZE });
  const ended = await openPage(browser, app, { page: "popup_end.html", viewport: PROMPT_SIZE });
  const answered = watchCalls(detected.page, "dismiss_meeting_prompt");
  const stops = watchCalls(ended.page, "dismiss_meeting_end_prompt");
  const detectedWarnings = warnings(detected.page);
  try {
    // Nothing pending: the page asks to hide, which the pages' grant refuses (seen on a second load).
    await detected.page.reload();
    await detected.page.waitForSelector("html[data-events=live]");
    await until("the hide request", () => detectedWarnings.some((text) => text.startsWith("hide popup failed")));
    assert.equal(await detected.page.locator(".prompt-card").count(), 0);

    startClient("zoom");
    await detected.page.getByText("Meeting detected in Zoom.").waitFor({ timeout: LONG });
    assert.match(await cardText(detected.page), /Start recording\?Not nowRecord/);
    assert.deepEqual(await layout(detected.page), [360, 132, 132]);
    await screenshot(detected.page, "popup-detected");

    // A second meeting replaces the card; left alone for 10 s, it is declined.
    startClient("slack");
    await detected.page.getByText("Meeting detected in Slack.").waitFor({ timeout: LONG });
    const shownAt = Date.now();
    await until("the automatic answer", () => answered.length === 1, 20_000);
    assert.ok(Date.now() - shownAt >= 9_000);
    assert.deepEqual(answered, [{ instanceId: 1, record: false }]);

    startClient("teams");
    await detected.page.getByText("Meeting detected in Microsoft Teams.").waitFor({ timeout: LONG });
    await detected.page.getByRole("button", { name: "Not now" }).click();
    await until("the answer", () => answered.length === 2);
    assert.deepEqual(answered[1], { instanceId: 2, record: false });
    assert.equal(await recording(), false);

    startClient("msedge");
    await detected.page.getByText("Meeting detected in com.microsoft.edgemac.").waitFor({ timeout: LONG });
    await detected.page.getByRole("button", { name: "Record" }).click();
    await until("the recording", recording);
    assert.deepEqual(answered[2], { instanceId: 3, record: true });

    // Zoom ends during the recording: Escape keeps it.
    await stopClient("zoom");
    await ended.page.getByText("Stops in 10s").waitFor({ timeout: LONG });
    assert.match(await cardText(ended.page), /Meeting ended — stop recording\?Zoom · Stops in 10sStop nowKeep recording/);
    await ended.page.getByText("Stops in 9s").waitFor({ timeout: 5_000 });
    assert.deepEqual(await layout(ended.page), [360, 132, 132]);
    await screenshot(ended.page, "popup-end-countdown");
    await ended.page.keyboard.press("Escape");
    await until("the answer", () => stops.length === 1);
    assert.deepEqual(stops, [{ instanceId: 0, stop: false }]);
    assert.equal(await recording(), true);

    // Slack ends: the countdown runs out and stops the recording, once.
    await stopClient("slack");
    await ended.page.getByText("Stops in 10s").waitFor({ timeout: LONG });
    await until("the stop", async () => !(await recording()), 30_000);
    await ended.page.getByText("Stops in 0s").waitFor({ timeout: 5_000 });
    assert.deepEqual(stops, [{ instanceId: 0, stop: false }, { instanceId: 1, stop: true }]);

    assert.deepEqual(detected.problems, []);
    assert.deepEqual(ended.problems, []);
  } finally {
    await detected.context.close();
    await ended.context.close();
  }
});
