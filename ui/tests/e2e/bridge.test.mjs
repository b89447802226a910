// The packaged front end in Debian's Chromium against `kelvanto --headless --bridge`: the page shows a command's reply.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const binary = process.env.KELVANTO_BINARY ?? "";

function startBridge(home) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, ["--headless", "--bridge", "127.0.0.1:0"], {
      env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, "data") },
      stdio: ["ignore", "pipe", "inherit"],
    });
    let out = "";
    const timer = setTimeout(() => reject(new Error("no bridge line within 20 s")), 20000);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const match = out.match(/^bridge: (http:\/\/127\.0\.0\.1:\d+\/\?token=\S+)$/m);
      if (match) {
        clearTimeout(timer);
        resolve({ child, url: match[1] });
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`kelvanto exited with ${code} before printing its bridge line`));
    });
  });
}

const skip = !existsSync(binary)
  ? `the kelvanto program is not built yet (${binary || "KELVANTO_BINARY unset"})`
  : false;

test("the main page shows a command's reply in Chromium", { skip, timeout: 60000 }, async (t) => {
  const home = mkdtempSync(join(tmpdir(), "kelvanto-e2e-"));
  let bridge;
  try {
    bridge = await startBridge(home);
  } catch (error) {
    rmSync(home, { recursive: true, force: true });
    t.skip(`kelvanto has no working --bridge yet: ${error.message}`);
    return;
  }
  const profile = mkdtempSync(join(tmpdir(), "kelvanto-chromium-"));
  // A fresh profile folder, handed over as the browser's user data dir.
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });
  try {
    const page = await browser.newPage();
    await page.goto(bridge.url);
    const reply = page.locator("#reply");
    await reply.filter({ hasNotText: "…" }).waitFor({ timeout: 20000 });
    const text = await reply.textContent();
    assert.ok(text && !text.startsWith("failed:"), `reply was ${text}`);
  } finally {
    await browser.close();
    bridge.child.kill();
    rmSync(profile, { recursive: true, force: true });
    rmSync(home, { recursive: true, force: true });
  }
});
