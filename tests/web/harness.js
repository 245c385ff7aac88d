// Shared pieces of the browser tests: the real quillmarsh binary in browser
// mode on a free loopback port with its own configuration directory, Debian's
// chromium driven by playwright-core, pages that record every console error,
// and small helpers for syslog and downloads.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { before, after } from "node:test";
import { chromium } from "playwright-core";
import { fakeHEC, fakeElastic } from "./fakes.js";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, "../..");
export const binary = process.env.QM_BINARY || path.join(repoRoot, "build", "quillmarsh");
export const screenshotDir = process.env.QM_SCREENSHOT_DIR || path.join(repoRoot, "build", "web-screenshots");

export function findChromium() {
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const p = path.join(dir, name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch { /* keep looking */ }
    }
  }
  throw new Error("chromium not found on PATH (scripts/install-deps.sh installs it)");
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// A free port for both UDP and TCP, as the listener binds both.
export async function freeSyslogPort() {
  const dgram = await import("node:dgram");
  for (;;) {
    const port = await freePort();
    const ok = await new Promise((resolve) => {
      const s = dgram.createSocket("udp4");
      s.once("error", () => resolve(false));
      s.bind(port, "127.0.0.1", () => s.close(() => resolve(true)));
    });
    if (ok) return port;
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts `quillmarsh -ui 127.0.0.1:PORT` in a scratch directory (its
// working directory holds the samples) with XDG_CONFIG_HOME of its own.
export async function startServer({ samples = {}, settingsYAML = null } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "qm-web-"));
  const config = path.join(dir, "config");
  const work = path.join(dir, "work");
  fs.mkdirSync(path.join(work, "testdata", "golden"), { recursive: true });
  for (const [name, content] of Object.entries(samples)) {
    fs.writeFileSync(path.join(work, "testdata", "golden", `${name}.in.txt`), content);
  }
  if (settingsYAML !== null) {
    fs.mkdirSync(path.join(config, "quillmarsh"), { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(config, "quillmarsh", "settings.yaml"), settingsYAML, { mode: 0o600 });
  }
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  const proc = spawn(binary, ["-ui", `127.0.0.1:${port}`], {
    cwd: work,
    env: { ...process.env, XDG_CONFIG_HOME: config, HOME: dir },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let log = "";
  proc.stderr.on("data", (d) => { log += d; });
  const deadline = Date.now() + 15000;
  for (;;) {
    if (proc.exitCode !== null) throw new Error(`quillmarsh exited early:\n${log}`);
    try {
      const res = await fetch(`${url}/api/v1/health`);
      if (res.ok) break;
    } catch { /* not up yet */ }
    if (Date.now() > deadline) throw new Error(`quillmarsh did not answer:\n${log}`);
    await sleep(50);
  }
  return {
    url, port, dir, config,
    settingsFile: path.join(config, "quillmarsh", "settings.yaml"),
    log: () => log,
    async stop() {
      if (proc.exitCode === null) {
        const done = new Promise((r) => proc.once("exit", r));
        proc.kill("SIGTERM");
        await Promise.race([done, sleep(5000)]);
        if (proc.exitCode === null) proc.kill("SIGKILL");
      }
      fs.rmSync(dir, { recursive: true, force: true });
      // Under the sanitizer builds a report on the way out is a failure too.
      if (/ERROR: (Address|Leak|Thread)Sanitizer|runtime error:/.test(log)) {
        throw new Error(`quillmarsh reported a sanitizer error:\n${log}`);
      }
    },
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
}

// A page in a fresh context. Every console error and uncaught exception is
// kept; checkClean() fails the test on any. Chromium's own notices about
// answers with an error status ("Failed to load resource") are left out: the
// tests provoke such answers on purpose, and the page reports them itself.
export async function openPage(browser, server, { viewport = { width: 1280, height: 800 }, hash = "",
  init = null, colorScheme = "dark" } = {}) {
  const context = await browser.newContext({ viewport, acceptDownloads: true, colorScheme });
  if (init) await context.addInitScript(init.script, init.arg);
  const page = await context.newPage();
  const errors = [];
  page.on("console", (msg) => {
    if (msg.type() === "error" && !msg.text().startsWith("Failed to load resource")) errors.push(msg.text());
  });
  page.on("pageerror", (err) => errors.push(String(err)));
  await page.goto(`${server.url}/${hash}`);
  await page.waitForFunction(() => document.querySelector("#toolbar").children.length > 0 ||
    !["#capture", "#lab"].includes(location.hash));
  return {
    page, context, errors,
    checkClean() {
      assert.deepEqual(errors, [], "the page logged errors");
    },
    close: () => context.close(),
  };
}

// Sends syslog lines with util-linux logger, as a real host would.
export function sendLogger(port, lines, { tcp = false, tag = "sshd", priority = "auth.info" } = {}) {
  for (const line of lines) {
    execFileSync("logger", ["-n", "127.0.0.1", "-P", String(port), tcp ? "-T" : "-d", "-t", tag,
      "-p", priority, "--", line]);
  }
}

export async function downloadBytes(page, trigger) {
  const [download] = await Promise.all([page.waitForEvent("download"), trigger()]);
  const file = await download.path();
  return { name: download.suggestedFilename(), bytes: fs.readFileSync(file) };
}

export async function toastTexts(page) {
  return page.locator("#toasts .toast").allTextContents();
}

export async function waitForToast(page, pattern) {
  const loc = page.locator("#toasts .toast", { hasText: pattern });
  await loc.first().waitFor({ timeout: 10000 });
  return loc.first();
}

export async function api(server, method, route, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const res = await fetch(server.url + route, init);
  const text = await res.text();
  return { status: res.status, text, json: text ? JSON.parse(text) : null };
}

export function saveScreenshot(page, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  return page.screenshot({ path: path.join(screenshotDir, `${name}.png`) });
}

// Opens a toolbar menu and picks one item by its exact label.
export async function chooseMenu(page, button, label) {
  await page.click(button);
  await page.locator(`${button} + .menu`).getByRole("menuitem", { name: label, exact: true }).click();
}

// The program, a browser and fake Splunk and Elasticsearch servers for a
// whole test file, started before its first test and stopped after its
// last; `take` receives them once they run.
export function withServerAndFakes(hecToken, esKey, take) {
  let running = {};
  before(async () => {
    const [server, browser, hec, elastic] = await Promise.all([startServer(), launchBrowser(),
      fakeHEC(hecToken), fakeElastic(esKey)]);
    running = { server, browser, hec, elastic };
    take(running);
  });
  after(async () => {
    await running.browser?.close();
    await running.server?.stop();
    await running.hec?.close();
    await running.elastic?.close();
  });
}
