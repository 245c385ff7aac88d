// The frame around the screens: routing, the status bar and its counters,
// the theme and the one-time settings migration, and the desktop shell's
// side of the page.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, launchBrowser, openPage, api, waitForToast, chooseMenu } from "./harness.js";

let server, browser;

before(async () => {
  [server, browser] = await Promise.all([startServer(), launchBrowser()]);
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test("routing follows the fragment; an unknown one becomes #capture without a history entry", async () => {
  const p = await openPage(browser, server, { hash: "#foo" });
  const { page } = p;
  assert.equal(await page.evaluate(() => location.hash), "#capture");
  assert.equal(await page.textContent("#screen-title"), "Capture");
  const screens = [
    ["lab", "Parser lab", ["lab-parse", "lab-samples", "lab-upload", "lab-export", "lab-push"]],
    ["destinations", "Destinations", []],
    ["settings", "Settings", []],
    ["capture", "Capture", ["cap-start", "cap-stop", "cap-export", "cap-push"]],
  ];
  for (const [screen, title, tools] of screens) {
    await page.click(`a.rail-link[data-screen="${screen}"]`);
    await page.waitForFunction(([s, t]) => location.hash === `#${s}` &&
      document.querySelector("#screen-title").textContent === t, [screen, title]);
    assert.equal(await page.locator(`#screen-${screen}`).isVisible(), true);
    assert.equal(await page.locator("section.screen:visible").count(), 1);
    assert.equal(await page.getAttribute(`a.rail-link[data-screen="${screen}"]`, "aria-current"), "page");
    assert.equal(await page.locator('a.rail-link[aria-current="page"]').count(), 1);
    const ids = await page.locator("#toolbar button").evaluateAll((els) => els.map((e) => e.id).filter(Boolean));
    assert.deepEqual(ids, tools, `toolbar of ${screen}`);
  }
  await page.click('a.rail-link[data-screen="lab"]');
  const before = await page.evaluate(() => history.length);
  await page.evaluate(() => { location.hash = "#nowhere"; });
  await page.waitForFunction(() => location.hash === "#capture");
  assert.equal(await page.evaluate(() => history.length), before + 1, "the refused fragment is replaced, not added");
  await page.goBack();
  await page.waitForFunction(() => location.hash === "#lab");
  assert.equal(await page.textContent("#screen-title"), "Parser lab");
  // The rail is usable from the keyboard.
  await page.focus('a.rail-link[data-screen="settings"]');
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => location.hash === "#settings");
  p.checkClean();
  await p.close();
});

test("metrics: parse rate, shares, colours and grouping; a counter that went back keeps the rate", async () => {
  const answers = [
    [{ parsed: 100, unknown: 0, errors: 0, dropped: 0, emitted: 0 }, "—"],
    [{ parsed: 300, unknown: 0, errors: 0, dropped: 0, emitted: 300 }, "100/s"],
    [{ parsed: 0, unknown: 0, errors: 0, dropped: 0, emitted: 0 }, "100/s"],
    [{ parsed: 200, unknown: 1, errors: 1234, dropped: 2, emitted: 10 }, "100/s"],
    [{ parsed: 2469334, unknown: 10, errors: 0, dropped: 0, emitted: 200 }, "1,234,567/s"],
    [{}, "1,234,567/s"],
  ];
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.clock.install({ time: new Date("2024-05-01T10:00:00Z") });
  const page = await context.newPage();
  // Paused: the answers are exactly two seconds apart.
  await page.clock.pauseAt(new Date("2024-05-01T10:00:01Z"));
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
  let served = 0;
  await page.route("**/api/v1/metrics", (route) => {
    const [body] = answers[Math.min(served, answers.length - 1)];
    served++;
    return route.fulfill({ json: body });
  });
  await page.goto(`${server.url}/#capture`);
  const expectations = [
    { rate: "—", parsed: "100", unknownShare: "0.00%", emittedShare: "0.00%", errors: "0 errors" },
    { rate: "100/s", parsed: "300", emittedShare: "100.0%" },
    { rate: "100/s", parsed: "0", unknownShare: "—", emittedShare: "—" },
    { rate: "100/s", parsed: "200", unknownShare: "0.50%", emittedShare: "5.0%", errors: "1,234 errors",
      tones: { "stat-unknown": "tone-warn", "stat-errors": "tone-err", "stat-dropped": "tone-warn", "stat-emitted": "tone-ok" } },
    { rate: "1,234,567/s", parsed: "2,469,334", unknownShare: "0.00%" },
    { rate: "1,234,567/s", parsed: "—", unknownShare: "—", errors: "0 errors",
      tones: { "stat-unknown": "", "stat-errors": "", "stat-emitted": "" } },
  ];
  for (let i = 0; i < expectations.length; i++) {
    if (i > 0) await page.clock.runFor(2000);
    const want = expectations[i];
    await page.waitForFunction((n) => document.querySelector("#stat-parsed").textContent === n, want.parsed);
    assert.equal(await page.textContent("#sb-rate"), want.rate, `rate after answer ${i}`);
    assert.equal(await page.textContent("#stat-parsed-sub"), want.rate);
    if (want.unknownShare) assert.equal(await page.textContent("#stat-unknown-sub"), want.unknownShare, `unknown share ${i}`);
    if (want.emittedShare) assert.equal(await page.textContent("#stat-emitted-sub"), want.emittedShare, `emitted share ${i}`);
    if (want.errors) assert.equal(await page.textContent("#sb-errors"), want.errors);
    for (const [id, tone] of Object.entries(want.tones ?? {})) {
      assert.equal(await page.getAttribute(`#${id}`, "class"), tone ? `stat-value ${tone}` : "stat-value", id);
    }
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test("status bar and rail counts follow the listener status and the destinations", async () => {
  const p = await openPage(browser, server, { hash: "#capture" });
  const { page } = p;
  const statuses = [
    [{ running: true, udp: "127.0.0.1:5514", tcp: "127.0.0.1:5515", tls_addr: "127.0.0.1:6514", capture: { count: 1234 } },
      { dot: "dot dot-ok", state: "Listening", addrs: "udp 127.0.0.1:5514 · tcp 127.0.0.1:5515 · tls 127.0.0.1:6514", count: "1,234" }],
    [{ running: false, tcp: "127.0.0.1:5515", last_error: "tcp: listen: address already in use", capture: { count: 0 } },
      { dot: "dot dot-err", state: "Stopped", addrs: "tcp 127.0.0.1:5515", count: "" }],
    [{ running: false, started_at: "0001-01-01T00:00:00Z", capture: { count: 0 } },
      { dot: "dot", state: "Stopped", addrs: "", count: "" }],
  ];
  for (const [status, want] of statuses) {
    await page.unroute("**/api/v1/listener/status");
    await page.route("**/api/v1/listener/status", (route) => route.fulfill({ json: status }));
    await page.waitForFunction((s) => document.querySelector("#sb-addrs").textContent === s.addrs &&
      document.querySelector("#sb-state").textContent === s.state, want, { timeout: 5000 });
    assert.equal(await page.getAttribute("#sb-dot", "class"), want.dot);
    assert.equal(await page.textContent("#count-capture"), want.count);
    assert.equal(await page.locator("#cap-config").isHidden(), status.running);
  }
  // Destinations: how many are enabled, after a save on that screen.
  await api(server, "PUT", "/api/v1/siem/settings", { splunk: { enabled: false }, elastic: { enabled: false } });
  await page.click('a.rail-link[data-screen="destinations"]');
  for (const [splunk, elastic, count] of [[true, false, "1"], [true, true, "2"], [false, false, ""]]) {
    await page.setChecked("#splunk-enabled", splunk);
    await page.setChecked("#elastic-enabled", elastic);
    await page.click("#splunk-save");
    await page.waitForFunction((c) => document.querySelector("#count-destinations").textContent === c, count);
    assert.equal(await page.textContent("#sb-splunk"), `Splunk: ${splunk ? "enabled" : "off"}`);
    assert.equal(await page.textContent("#sb-elastic"), `Elastic: ${elastic ? "enabled" : "off"}`);
  }
  // Failed polls stay silent: no toast, the last status stays.
  await page.unroute("**/api/v1/listener/status");
  await page.route("**/api/v1/listener/status", (route) => route.abort());
  await page.route("**/api/v1/metrics", (route) => route.fulfill({ status: 500, body: "down" }));
  await page.waitForTimeout(2500);
  assert.equal(await page.locator("#toasts .toast-err").count(), 0);
  p.checkClean();
  await p.close();
});

test("theme: chosen on the settings screen, saved to the server, kept over a reload; system follows the OS", async () => {
  const p = await openPage(browser, server, { hash: "#settings" });
  const { page } = p;
  const root = () => page.getAttribute("html", "data-theme");
  assert.equal(await root(), "dark");
  assert.equal(await page.isChecked('input[name="theme"][value="dark"]'), true);
  await page.check('input[name="theme"][value="light"]');
  assert.equal(await root(), "light");
  await page.waitForFunction(async () => (await (await fetch("/api/v1/config")).json()).theme === "light");
  assert.equal(await page.evaluate(() => localStorage.getItem("quillmarsh.theme")), "light");
  await page.reload();
  assert.equal(await root(), "light");
  await page.waitForFunction(() => document.querySelector('input[name="theme"][value="light"]').checked);
  // The tokens of each theme reach the page.
  const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(await bg(), "rgb(246, 247, 249)");
  await page.emulateMedia({ colorScheme: "dark" });
  await page.check('input[name="theme"][value="system"]');
  assert.equal(await root(), "dark");
  await page.emulateMedia({ colorScheme: "light" });
  await page.waitForFunction(() => document.documentElement.dataset.theme === "light");
  await page.check('input[name="theme"][value="dark"]');
  assert.equal(await bg(), "rgb(27, 31, 39)");
  // The keyboard reaches the radio group.
  await page.focus('input[name="theme"][value="dark"]');
  await page.keyboard.press("ArrowRight");
  assert.equal(await root(), "light");
  await page.check('input[name="theme"][value="dark"]');
  await page.waitForFunction(async () => (await (await fetch("/api/v1/config")).json()).theme === "dark");
  p.checkClean();
  await p.close();
});

test("one-time migration: local theme and addresses move to the server once", async () => {
  const own = await startServer();
  try {
    const init = { script: () => {
      if (!localStorage.getItem("test.seeded")) {
        localStorage.setItem("test.seeded", "1");
        localStorage.setItem("quillmarsh.theme", "light");
        localStorage.setItem("quillmarsh.default_udp", "127.0.0.1:6514");
        localStorage.setItem("quillmarsh.default_tcp", "127.0.0.1:5514"); // the server's already
      }
    } };
    const puts = [];
    const p = await openPage(browser, own, { hash: "#settings", init });
    p.page.on("request", (r) => { if (r.method() === "PUT" && r.url().endsWith("/api/v1/config")) puts.push(r.postDataJSON()); });
    await p.page.waitForFunction(() => localStorage.getItem("quillmarsh.settings_migrated") === "1");
    const config = (await api(own, "GET", "/api/v1/config")).json;
    assert.equal(config.theme, "light");
    assert.equal(config.default_udp, "127.0.0.1:6514");
    assert.equal(await p.page.getAttribute("html", "data-theme"), "light");
    await p.page.waitForFunction(() => document.querySelector("#set-udp").value === "127.0.0.1:6514");
    // Back to dark on the server: the next start applies the server's theme
    // and sends nothing.
    await api(own, "PUT", "/api/v1/config", { theme: "dark" });
    const countBefore = puts.length;
    await p.page.reload();
    await p.page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    await p.page.waitForTimeout(300);
    assert.equal(puts.length, countBefore, "no second migration");
    p.checkClean();
    await p.close();
  } finally {
    await own.stop();
  }
});

// The desktop shell's side, stood in for by a stub module at the shell's
// runtime path and its injected bridge object.
const SHELL_STUB = `
const calls = (window.__shellCalls = []);
const handlers = {};
window.__emit = (name, value) => (handlers[name] || []).forEach((f) => f(value));
export const shellName = "Stub Shell 1";
export async function SaveFileDialog(options) {
  calls.push(["SaveFileDialog", options]);
  if (window.__dialogFails) throw new Error(window.__dialogFails);
  return window.__dialogAnswer ?? "/tmp/exports/out.txt";
}
export async function WriteFile(path, data) {
  calls.push(["WriteFile", path, data]);
  if (window.__writeFails) throw new Error(window.__writeFails);
}
export async function RevealPath(path) { calls.push(["RevealPath", path]); throw new Error("no file manager"); }
export async function OpenURL(url) { calls.push(["OpenURL", url]); }
export function EventsOn(name, cb) { (handlers[name] = handlers[name] || []).push(cb); }
`;

async function desktopPage(serveShell = true) {
  const init = { script: () => { window.__quillmarsh_bridge = {}; } };
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, acceptDownloads: true });
  await context.addInitScript(init.script);
  await context.route("**/qm-shell/runtime.js", (route) => (serveShell
    ? route.fulfill({ contentType: "text/javascript", body: SHELL_STUB })
    : route.fulfill({ status: 404, body: "not here" })));
  const page = await context.newPage();
  const errors = [];
  page.on("console", (m) => { if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) errors.push(m.text()); });
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${server.url}/#lab`);
  return { page, context, errors };
}

test("desktop: navigation events, the mode line, the documentation link and saving through the shell", async () => {
  const { page, context, errors } = await desktopPage();
  assert.equal(await page.evaluate(() => document.body.classList.contains("is-desktop")), true);
  await page.waitForFunction(() => typeof window.__emit === "function");
  for (const [name, hash, title] of [["siem", "#destinations", "Destinations"], ["settings", "#settings", "Settings"],
    ["capture", "#capture", "Capture"], ["lab", "#lab", "Parser lab"]]) {
    await page.evaluate((n) => window.__emit("navigate", n), name);
    await page.waitForFunction((h) => location.hash === h, hash);
    assert.equal(await page.textContent("#screen-title"), title);
  }
  await page.evaluate(() => window.__emit("navigate", "settings"));
  await page.locator("#about-mode", { hasText: "Desktop (Stub Shell 1)" }).waitFor();
  const pages = context.pages().length;
  await page.click("#about-docs");
  await page.waitForFunction(() => window.__shellCalls.some((c) => c[0] === "OpenURL"));
  assert.equal(context.pages().length, pages, "no browser tab in the desktop");

  await page.evaluate(() => window.__emit("navigate", "lab"));
  await page.fill("#lab-input", "<38>May  1 10:00:00 web01 sshd[1]: Failed password for root from 192.0.2.1 port 22 ssh2");
  await page.click("#lab-parse");
  await page.locator(".result").first().waitFor();
  const leef = await page.evaluate(async () => {
    const r = await fetch("/api/v1/parse", { method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ lines: [document.querySelector("#lab-input").value], peer_ip: "10.0.0.1", formats: ["leef", "ecs"] }) });
    return (await r.json()).results[0].leef;
  });
  const calls = () => page.evaluate(() => window.__shellCalls.filter((c) => c[0] !== "OpenURL"));
  const reset = () => page.evaluate(() => { window.__shellCalls.length = 0; });

  // First export: no directory yet; the bytes travel as Base64; the
  // directory is kept; a failing reveal changes nothing.
  await page.evaluate(() => { window.__dialogAnswer = "/home/eve/exports/lab.leef.txt"; });
  await chooseMenu(page, "#lab-export", "LEEF (.txt)");
  await waitForToast(page, "Saved to /home/eve/exports/lab.leef.txt");
  let c = await calls();
  assert.deepEqual(c[0], ["SaveFileDialog", { filename: "lab.leef.txt", title: "Export LEEF", buttonText: "Save",
    canCreateDirectories: true, filters: [{ displayName: "LEEF text", pattern: "*.txt" }] }]);
  assert.equal(c[1][0], "WriteFile");
  assert.equal(c[1][1], "/home/eve/exports/lab.leef.txt");
  assert.equal(Buffer.from(c[1][2], "base64").toString("utf8"), leef);
  assert.deepEqual(c[2], ["RevealPath", "/home/eve/exports/lab.leef.txt"]);
  assert.equal(await page.evaluate(() => localStorage.getItem("quillmarsh.export_dir")), "/home/eve/exports");

  // The next dialog starts there; the stored directory follows each path.
  for (const [answer, dir] of [["/root.txt", "/"], ["C:\\Users\\eve\\lab.txt", "C:\\Users\\eve"], ["C:\\lab.txt", "C:\\"],
    ["D:/x/lab.jsonl", "D:/x"]]) {
    const previous = await page.evaluate(() => localStorage.getItem("quillmarsh.export_dir"));
    await reset();
    await page.evaluate((a) => { window.__dialogAnswer = a; }, answer);
    await chooseMenu(page, "#lab-export", "ECS (.jsonl)");
    await page.waitForFunction(() => window.__shellCalls.some((x) => x[0] === "RevealPath"));
    c = await calls();
    assert.equal(c[0][1].directory, previous);
    assert.equal(c[0][1].title, "Export ECS");
    assert.equal(await page.evaluate(() => localStorage.getItem("quillmarsh.export_dir")), dir, answer);
  }
  // Cancelled: nothing written, nothing said.
  await reset();
  const toastsBefore = await page.locator("#toasts .toast").count();
  await page.evaluate(() => { window.__dialogAnswer = ""; });
  await chooseMenu(page, "#lab-export", "LEEF (.txt)");
  await page.waitForFunction(() => window.__shellCalls.length > 0);
  await page.waitForTimeout(200);
  assert.deepEqual((await calls()).map((x) => x[0]), ["SaveFileDialog"]);
  assert.ok(await page.locator("#toasts .toast").count() <= toastsBefore);
  // A failing write is an error toast and ends the export.
  await reset();
  await page.evaluate(() => { window.__dialogAnswer = "/tmp/x.txt"; window.__writeFails = "open /tmp/x.txt: permission denied"; });
  await chooseMenu(page, "#lab-export", "LEEF (.txt)");
  const t = await waitForToast(page, "open /tmp/x.txt: permission denied");
  assert.match(await t.getAttribute("class"), /toast-err/);
  assert.deepEqual((await calls()).map((x) => x[0]), ["SaveFileDialog", "WriteFile"]);
  // A failing dialog is an error toast too.
  await page.evaluate(() => { window.__writeFails = ""; window.__dialogFails = "dialog gone"; });
  await chooseMenu(page, "#lab-export", "LEEF (.txt)");
  await waitForToast(page, "dialog gone");
  assert.deepEqual(errors, []);
  await context.close();
});

test("desktop without the shell module: exports fall back to a download", async () => {
  const { page, context, errors } = await desktopPage(false);
  await page.fill("#lab-input", "<38>May  1 10:00:00 web01 sshd[1]: Failed password for root from 192.0.2.1 port 22 ssh2");
  await page.click("#lab-parse");
  await page.locator(".result").first().waitFor();
  const [download] = await Promise.all([page.waitForEvent("download"), chooseMenu(page, "#lab-export", "LEEF (.txt)")]);
  assert.equal(download.suggestedFilename(), "lab.leef.txt");
  assert.deepEqual(errors, []);
  await context.close();
});
