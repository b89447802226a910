// Starts `kelvanto --headless --bridge` on a copy of the fixture vault and Debian's Chromium on its page.
import { execFileSync, spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { constants, tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import assert from "node:assert/strict";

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

// The three agreements the main window asks for once. Seeded by default so that suites about other views
// are not stopped by the terms dialog, the recording-consent dialog or the recording-law notice.
export const AGREEMENTS = ["terms", "recording", "notice"];
const DOC_VERSIONS = [
  { id: "tos", version: "2026-08-17" },
  { id: "privacy", version: "2026-08-17" },
  { id: "biometric", version: "2026-08-17" },
];

async function seedAgreements(app, agreements) {
  const seeded = agreements === true ? AGREEMENTS : agreements || [];
  if (seeded.includes("terms")) {
    const reply = await invoke(app, "record_contract_acceptance", { docVersions: DOC_VERSIONS });
    if (!("ok" in reply)) throw new Error(`record_contract_acceptance: ${reply.error}`);
  }
  if (seeded.includes("recording")) {
    const reply = await invoke(app, "acknowledge_recording_consent");
    if (!("ok" in reply)) throw new Error(`acknowledge_recording_consent: ${reply.error}`);
  }
  return seeded;
}

// The program on a fresh copy of `vault` (the fixture by default; null for none), with the event hook.
// `agreements`: true for all three, false for none, or a list of AGREEMENTS.
// With `home`, the program starts again on that home as it was left (see restartApp); `program` is another
// build of it (a benchmark's baseline).
export async function startApp({ vault = fixtureVault, env = {}, agreements = true, home: reused = null, program = binary } = {}) {
  const home = reused ?? mkdtempSync(join(tmpdir(), "kelvanto-ui-"));
  const vaultPath = join(home, "vault");
  if (reused) {
    // The settings and the vault stay as the last run left them.
  } else if (vault) cpSync(vault, vaultPath, { recursive: true });
  else mkdirSync(vaultPath);
  // setpriv (util-linux) makes the program die with node, even when node is killed outright.
  const child = spawn("setpriv", ["--pdeathsig", "KILL", "--", program, "--headless", "--bridge", "127.0.0.1:0"], {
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
  // Should node be killed outright, its end of this pipe closes: the reaper then kills what the program
  // started and removes the home once that group is gone. A stop kills the reaper first.
  const reap = 'read -r _; kill -KILL -"$2"; while kill -0 -"$2" 2>/dev/null; do sleep 0.05; done; rm -rf -- "$1"';
  const reaper = spawn("sh", ["-c", reap, "reap", home, String(child.pid)], { stdio: ["pipe", "ignore", "ignore"], detached: true });
  reaper.unref();
  reaper.stdin.unref();
  const app = { child, exited, home, vault: vaultPath, env, reaper };
  try {
    const started = { ...(await waitForBridge(child)), ...app };
    started.agreements = await seedAgreements(started, agreements);
    return started;
  } catch (error) {
    await stopApp(app);
    throw error;
  }
}

// Stops the program and all it started, then removes its home unless `keepHome`.
export async function stopApp(app, { keepHome = false } = {}) {
  killGroup(app.child.pid, "SIGTERM");
  // One that does not stop within 10 s is killed.
  let timer;
  const late = new Promise((resolve) => (timer = setTimeout(resolve, 10000)));
  await Promise.race([app.exited, late]);
  clearTimeout(timer);
  killGroup(app.child.pid, "SIGKILL");
  await app.exited;
  running.delete(app.child.pid);
  killGroup(app.reaper.pid, "SIGKILL");
  app.reaper.stdin.destroy();
  if (!keepHome) rmSync(app.home, { recursive: true, force: true, maxRetries: 5 });
}

// Stops the program and starts it again on the same home, with the same environment and `env` over it.
export async function restartApp(app, { env = {} } = {}) {
  await stopApp(app, { keepHome: true });
  return startApp({ home: app.home, env: { ...app.env, ...env } });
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
  if (app.agreements?.includes("notice")) {
    await context.addInitScript(() => localStorage.setItem("kelvanto:liability-ack", "1"));
  }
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

// Runs `body({ app, context, page, problems })` on a fresh page of `app` (see openPage), which must end
// without console errors or foreign requests; the page's context is closed whatever happens.
export async function withOpenPage(browser, app, options, body) {
  let opened;
  try {
    opened = await openPage(browser, app, options);
    await body({ app, ...opened });
    assert.deepEqual(opened.problems, []);
  } finally {
    await opened?.context.close();
  }
}

export async function screenshot(page, name) {
  if (!artifacts) return;
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, `${name}.png`), fullPage: true });
}

// A loopback HTTPS host standing in for the model hosts, trusted through its own CA (KELVANTO_TEST_CA_FILE).
// Routes: /files/<name> whole; /slow/<name> in small pieces; /stall/<name> one piece, then nothing until the
// client leaves; /fail/<name> HTTP 500.
export async function startModelHost() {
  const folder = mkdtempSync(join(tmpdir(), "kelvanto-models-"));
  const file = (name) => join(folder, name);
  writeFileSync(file("san.ext"), "subjectAltName=IP:127.0.0.1\n");
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  const quiet = { stdio: "ignore" };
  execFileSync("openssl", ["req", "-x509", ...ec, "-days", "2", "-subj", "/CN=kelvanto-test-ca", "-keyout", file("ca.key"), "-out", file("ca.pem")], quiet);
  execFileSync("openssl", ["req", ...ec, "-subj", "/CN=127.0.0.1", "-keyout", file("server.key"), "-out", file("server.csr")], quiet);
  execFileSync("openssl", ["x509", "-req", "-in", file("server.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", file("san.ext"), "-out", file("server.pem")], quiet);
  const bodies = new Map();
  const requests = [];
  const open = new Set();
  const server = createServer({ key: readFileSync(file("server.key")), cert: readFileSync(file("server.pem")) }, (request, response) => {
    requests.push(request.url);
    const [, route, name] = request.url.split("/");
    const body = bodies.get(decodeURIComponent(name ?? ""));
    if (!body || route === "fail") {
      response.writeHead(body ? 500 : 404).end();
      return;
    }
    response.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": body.length });
    if (route === "files") {
      response.end(body);
    } else if (route === "stall") {
      response.write(body.subarray(0, 65536));
    } else {
      let at = 0;
      const next = () => {
        if (response.destroyed) return;
        if (at >= body.length) return void response.end();
        response.write(body.subarray(at, (at += 32768)));
        setTimeout(next, 15);
      };
      next();
    }
  });
  server.on("secureConnection", (socket) => {
    open.add(socket);
    socket.once("close", () => open.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const url = (path) => `https://127.0.0.1:${server.address().port}${path}`;
  // Serves `bytes` under `name`; answers its SHA-256.
  const serve = (name, bytes) => {
    bodies.set(name, Buffer.from(bytes));
    return createHash("sha256").update(bodies.get(name)).digest("hex");
  };
  return {
    caFile: file("ca.pem"),
    requests,
    serve,
    // Serves under `name` a bzip2 tar archive holding a segmentation model, as its real host ships it.
    serveSegmentationArchive(name) {
      const member = "sherpa-onnx-pyannote-segmentation-3-0/model.onnx";
      const staging = file("staging");
      mkdirSync(join(staging, dirname(member)), { recursive: true });
      writeFileSync(join(staging, member), "segmentation model bytes");
      execFileSync("tar", ["-C", staging, "-cjf", file(name), member]);
      return serve(name, readFileSync(file(name)));
    },
    url,
    // Writes a KELVANTO_TEST_MODEL_SOURCES table: each entry {name: [route, served file]} points at the host.
    writeSources(path, entries) {
      const table = {};
      for (const [name, [route, served]] of Object.entries(entries)) {
        table[name] = { url: url(`/${route}/${served}`), sha256: createHash("sha256").update(bodies.get(served)).digest("hex") };
      }
      writeFileSync(path, JSON.stringify(table));
    },
    folder,
    async close() {
      for (const socket of open) socket.destroy();
      await new Promise((resolve) => server.close(resolve));
      rmSync(folder, { recursive: true, force: true });
    },
  };
}
