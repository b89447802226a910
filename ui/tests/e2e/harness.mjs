// Starts `kelvanto --headless --bridge` on a copy of the fixture vault and Debian's Chromium on its page.
import { spawn } from "node:child_process";
import { cpSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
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
      ...env,
    },
    stdio: ["ignore", "pipe", "inherit"],
  });
  try {
    const bridge = await waitForBridge(child);
    return { ...bridge, child, home, vault: vaultPath };
  } catch (error) {
    child.kill();
    rmSync(home, { recursive: true, force: true });
    throw error;
  }
}

export async function stopApp(app) {
  const exited = new Promise((resolve) => app.child.once("exit", resolve));
  app.child.kill();
  await exited;
  rmSync(app.home, { recursive: true, force: true });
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

// A fresh page on the program; it records console errors and any request that leaves the program's origin.
export async function openPage(browser, app, { fragment = "", viewport = { width: 900, height: 720 } } = {}) {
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
  await page.goto(`${app.url}${fragment}`);
  await page.waitForSelector("html[data-events=live]");
  return { context, page, problems };
}

export async function screenshot(page, name) {
  if (!artifacts) return;
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, `${name}.png`), fullPage: true });
}
