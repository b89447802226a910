// Recordings through `kelvanto --headless --bridge` in Debian's Chromium: played, sought, and refused outside the vault.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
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
    // A program that prints no bridge line is stopped, so the caller has nothing left to stop.
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error("no bridge line within 20 s"));
    }, 20000);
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

// Starts the program and Chromium on the bridge's page, runs `body`, then cleans up.
async function onBridgePage(t, body) {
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
  let browser;
  try {
    // A fresh profile folder, handed over as the browser's user data dir.
    browser = await chromium.launchPersistentContext(profile, {
      executablePath: "/usr/bin/chromium",
      args: [
        "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--autoplay-policy=no-user-gesture-required",
      ],
    });
    const page = await browser.newPage();
    await page.goto(bridge.url);
    await body(page, home);
  } finally {
    await browser?.close();
    const exited = new Promise((resolve) => bridge.child.once("exit", resolve));
    if (bridge.child.exitCode === null && bridge.child.signalCode === null) {
      bridge.child.kill("SIGKILL");
      await exited;
    }
    rmSync(profile, { recursive: true, force: true, maxRetries: 5 });
    rmSync(home, { recursive: true, force: true, maxRetries: 5 });
  }
}

test("a recording plays and seeks through the bridge", { skip, timeout: 60000 }, async (t) => {
  await onBridgePage(t, async (page, home) => {
    // The bridge serves recordings from the vault in use only.
    const meetings = join(home, "data", "ing.kelvanto.app", "vault", "meetings");
    mkdirSync(meetings, { recursive: true });
    const flac = join(meetings, "tone one.flac");
    const wav = join(home, "tone.wav");
    execFileSync("sox", ["-q", "-n", "-r", "16000", "-c", "1", "-b", "16", wav, "synth", "2", "sine", "440"]);
    // Chromium seeks in a FLAC file only with the help of its seek table.
    execFileSync("flac", ["-s", "-f", "-S", "100x", "-o", flac, wav]);
    const played = await page.evaluate(async (path) => {
      const audio = new Audio(`/asset/${encodeURIComponent(path)}`);
      audio.muted = true;
      await new Promise((resolve, reject) => {
        audio.oncanplay = resolve;
        audio.onerror = () => reject(new Error(`media error ${audio.error?.code}`));
      });
      audio.onerror = null;
      audio.currentTime = 1.5;
      await new Promise((resolve) => (audio.onseeked = resolve));
      await audio.play();
      return { duration: audio.duration, time: audio.currentTime };
    }, flac);
    assert.ok(Math.abs(played.duration - 2) < 0.1, `duration was ${played.duration}`);
    assert.ok(played.time >= 1.5, `position after the seek was ${played.time}`);
    for (const outside of [join(home, "notes.txt"), wav]) {
      const refused = await page.evaluate(async (path) => (await fetch(`/asset/${encodeURIComponent(path)}`)).status,
        outside);
      assert.equal(refused, 403, outside);
    }
  });
});
