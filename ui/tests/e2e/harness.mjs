// Starts `kelvanto --headless --bridge` on a copy of the fixture vault and Debian's Chromium on its page.
import { spawn } from "node:child_process";
import { cpSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { constants, tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const binary = process.env.KELVANTO_BINARY ?? "";
export const fixtureVault = join(dirname(fileURLToPath(import.meta.url)), "..", "fixtures", "vault");
const artifacts = process.env.KELVANTO_ARTIFACTS ?? "";

function waitForBridge(child) {
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("no bridge line within 20 s")), 20000);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const match = out.match(/^bridge: (http:\/\/127\.0\.0\.1:(\d+)\/\?token=(\S+))$/m);
      if (match) {
        clearTimeout(timer);
        resolve({ url: match[1], origin: `http://127.0.0.1:${match[2]}`, token: match[3] });
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`kelvanto exited with ${code} before printing its bridge line`));
    });
  });
}

// Programs still running, by pid: each leads a process group of its own (with whatever it starts) and
// has a temporary home. If the test file ends or is stopped without stopping one, the exit takes them along.
const running = new Map();
process.once("exit", () => {
  for (const [pid, home] of running) {
    killGroup(pid, "SIGKILL");
    rmSync(home, { recursive: true, force: true, maxRetries: 5 });
  }
});
for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) {
  process.once(signal, () => process.exit(128 + constants.signals[signal]));
}

function killGroup(pid, signal) {
  try {
    process.kill(-pid, signal);
  } catch {
    // The group is gone already.
  }
}

// The program on a fresh copy of `vault` (the fixture by default; null for none), with the event hook.
export async function startApp({ vault = fixtureVault, env = {} } = {}) {
  const home = mkdtempSync(join(tmpdir(), "kelvanto-ui-"));
  const vaultPath = join(home, "vault");
  if (vault) cpSync(vault, vaultPath, { recursive: true });
  else mkdirSync(vaultPath);
  const child = spawn(binary, ["--headless", "--bridge", "127.0.0.1:0"], {
    env: {
      PATH: process.env.PATH,
      HOME: home,
      XDG_DATA_HOME: join(home, "data"),
      KELVANTO_VAULT: vaultPath,
      KELVANTO_TEST_EMIT: "1",
      KELVANTO_LOG: "warn",
      // The private sound server of run-with-pulseaudio.sh, when the suite runs under it.
      ...(process.env.PULSE_SERVER ? { PULSE_SERVER: process.env.PULSE_SERVER } : {}),
      ...env,
    },
    stdio: ["ignore", "pipe", "inherit"],
    detached: true,
  });
  const exited = new Promise((resolve) => {
    child.once("exit", resolve);
    child.once("error", resolve);
  });
  running.set(child.pid, home);
  const app = { child, exited, home, vault: vaultPath };
  try {
    return { ...(await waitForBridge(child)), ...app };
  } catch (error) {
    await stopApp(app);
    throw error;
  }
}

// Stops the program and all it started, then removes its home.
export async function stopApp(app) {
  killGroup(app.child.pid, "SIGTERM");
  // One that does not stop within 10 s is killed.
  let timer;
  const late = new Promise((resolve) => (timer = setTimeout(resolve, 10000)));
  await Promise.race([app.exited, late]);
  clearTimeout(timer);
  killGroup(app.child.pid, "SIGKILL");
  await app.exited;
  running.delete(app.child.pid);
  rmSync(app.home, { recursive: true, force: true, maxRetries: 5 });
}

// Publishes an event through the program's emitter, as a core subsystem would.
export async function emit(app, event, payload) {
  const response = await fetch(`${app.origin}/test/emit/${event}`, {
    method: "POST",
    headers: { Authorization: `Bearer ${app.token}`, "Content-Type": "application/json" },
    body: JSON.stringify(payload ?? null),
  });
  if (response.status !== 204) throw new Error(`emit ${event} answered ${response.status}`);
}

export async function invoke(app, command, args = {}) {
  const response = await fetch(`${app.origin}/invoke/${command}`, {
    method: "POST",
    headers: { Authorization: `Bearer ${app.token}`, "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  return response.json();
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });
}

// A fresh page on the program (the main page, or `page` such as "popup.html"); it records console errors and
// any request that leaves the program's origin.
export async function openPage(browser, app, { page: path = "", fragment = "", viewport = { width: 900, height: 720 } } = {}) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const problems = [];
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console error: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("request", (request) => {
    const url = request.url();
    if (!url.startsWith(app.origin) && !url.startsWith("data:")) problems.push(`request to another origin: ${url}`);
  });
  await page.goto(`${path ? `${app.origin}/${path}?token=${app.token}` : app.url}${fragment}`);
  await page.waitForSelector("html[data-events=live]");
  return { context, page, problems };
}

export async function screenshot(page, name) {
  if (!artifacts) return;
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, `${name}.png`), fullPage: true });
}
