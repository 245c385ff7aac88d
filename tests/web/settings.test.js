// The destinations and settings screens against the real program: masked
// secrets that survive a save, connection tests, the general settings.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { openPage, api, waitForToast, withServerAndFakes } from "./harness.js";

let server, browser, hec, elastic;

withServerAndFakes("s3cret tok", "es-key", (r) => ({ server, browser, hec, elastic } = r));

test("destinations: a saved token is masked, kept when the field stays empty, and used by the test", async () => {
  const p = await openPage(browser, server, { hash: "#destinations" });
  const { page } = p;
  assert.equal(await page.textContent(".banner"), "Do not expose this server on untrusted networks.");
  assert.equal(await page.textContent("#splunk-badge"), "untested");
  assert.equal(await page.textContent("#elastic-badge"), "untested");
  assert.equal(await page.getAttribute("#splunk-token", "type"), "password");
  assert.equal(await page.getAttribute("#splunk-token", "autocomplete"), "off");
  await page.setChecked("#splunk-enabled", true);
  await page.fill("#splunk-url", `  ${hec.url}  `);
  await page.fill("#splunk-token", "s3cret tok"); // sent as typed, inner space and all
  await page.fill("#splunk-index", "  ");
  await page.fill("#splunk-sourcetype", " custom:st ");
  const [put] = await Promise.all([page.waitForRequest((r) => r.method() === "PUT"), page.click("#splunk-save")]);
  assert.deepEqual(put.postDataJSON(), {
    splunk: { enabled: true, url: hec.url, token: "s3cret tok", index: "main", sourcetype: "custom:st", insecure_skip_tls: false },
    elastic: { enabled: false, url: "", api_key: "", index: "logs-quillmarsh", insecure_skip_tls: false },
  });
  await waitForToast(page, "Splunk settings saved.");
  assert.equal(await page.textContent("#splunk-msg"), "Saved.");
  assert.equal(await page.inputValue("#splunk-token"), "");
  assert.equal(await page.getAttribute("#splunk-token", "placeholder"), "(saved — re-enter to change)");
  assert.equal(await page.textContent("#sb-splunk"), "Splunk: enabled");
  assert.match(fs.readFileSync(server.settingsFile, "utf8"), /s3cret tok/);

  // After a reload the field is empty again; saving from the other card
  // sends the mask and the server keeps the token.
  await page.reload();
  await page.waitForFunction(() => document.querySelector("#splunk-token").placeholder.startsWith("(saved"));
  assert.equal(await page.inputValue("#splunk-url"), hec.url);
  assert.equal(await page.inputValue("#splunk-sourcetype"), "custom:st");
  const [put2] = await Promise.all([page.waitForRequest((r) => r.method() === "PUT"), page.click("#elastic-save")]);
  assert.equal(put2.postDataJSON().splunk.token, "***");
  assert.equal(put2.postDataJSON().elastic.api_key, "", "no key was ever saved");
  await waitForToast(page, "Elastic settings saved.");
  assert.equal(await page.textContent("#elastic-msg"), "Saved.");
  const view = (await api(server, "GET", "/api/v1/siem/settings")).json;
  assert.equal(view.splunk.token, "***");

  // The test saves first, then calls the collector with the kept token.
  await page.click("#splunk-test");
  await page.locator("#splunk-badge", { hasText: "connected" }).waitFor();
  assert.equal(await page.textContent("#splunk-msg"), "Connection OK.");
  assert.match(await page.getAttribute("#splunk-badge", "class"), /badge-ok/);
  assert.ok(hec.received.some((r) => r.headers.authorization === "Splunk s3cret tok"));

  // Elastic without a key: the server's reason, a red badge.
  await page.fill("#elastic-url", elastic.url);
  await page.click("#elastic-test");
  await page.locator("#elastic-badge", { hasText: "error" }).waitFor();
  assert.equal(await page.textContent("#elastic-msg"), "elastic url and api key required");
  assert.match(await page.getAttribute("#elastic-badge", "class"), /badge-err/);
  await page.fill("#elastic-key", "es-key");
  await page.click("#elastic-test");
  await page.locator("#elastic-badge", { hasText: "connected" }).waitFor();

  // While a test runs: "Testing…" and a grey badge.
  await page.route("**/api/v1/siem/test/splunk", async (route) => {
    await new Promise((r) => setTimeout(r, 400));
    await route.fulfill({ status: 502, json: { error: "Post \"x\": connection refused" } });
  });
  await page.click("#splunk-test");
  await page.locator("#splunk-badge", { hasText: "testing" }).waitFor();
  assert.equal(await page.textContent("#splunk-msg"), "Testing…");
  assert.match(await page.getAttribute("#splunk-badge", "class"), /badge-muted/);
  await page.locator("#splunk-badge", { hasText: "error" }).waitFor();
  assert.equal(await page.textContent("#splunk-msg"), "Post \"x\": connection refused");

  // A failing save: the message in the card and an error toast.
  await page.route("**/api/v1/siem/settings", (route) => (route.request().method() === "PUT"
    ? route.fulfill({ status: 500, contentType: "text/plain", body: "settings write: disk full\n" })
    : route.continue()));
  await page.click("#splunk-save");
  const t = await waitForToast(page, "settings write: disk full");
  assert.match(await t.getAttribute("class"), /toast-err/);
  assert.equal(await page.textContent("#splunk-msg"), "settings write: disk full");
  assert.match(await page.getAttribute("#splunk-msg", "class"), /msg-err/);
  // Stacked at most 360 px wide above the status bar.
  const box = await t.boundingBox();
  assert.ok(box.width <= 360);
  const bar = await page.locator(".statusbar").boundingBox();
  assert.ok(box.y + box.height <= bar.y);
  p.checkClean();
  await p.close();
});

test("destination cards sit side by side, and one above the other below 900 pixels", async () => {
  for (const [width, sideBySide] of [[1024, true], [899, false]]) {
    const p = await openPage(browser, server, { hash: "#destinations", viewport: { width, height: 720 } });
    const a = await p.page.locator("#card-splunk").boundingBox();
    const b = await p.page.locator("#card-elastic").boundingBox();
    assert.equal(a.y === b.y && b.x > a.x, sideBySide, `at ${width}px`);
    p.checkClean();
    await p.close();
  }
});

test("settings: general save, read-only values, about card", async () => {
  const p = await openPage(browser, server, { hash: "#settings" });
  const { page } = p;
  await page.waitForFunction(() => document.querySelector("#set-udp").value !== "");
  assert.equal(await page.inputValue("#set-udp"), "127.0.0.1:5514");
  assert.equal(await page.inputValue("#set-cap"), "10,000");
  assert.equal(await page.textContent("#set-cap-note"), "Read-only — configured at server startup.");
  assert.equal(await page.inputValue("#set-redact"), "On — set at server startup");
  assert.equal(await page.getAttribute("#set-cap", "readonly"), "");
  assert.equal(await page.textContent("#about-version"), "1.1.1");
  assert.equal(await page.textContent("#about-mode"), `Browser — ${server.url}`);
  assert.equal(await page.getAttribute("#about-docs", "target"), "_blank");
  assert.match(await page.textContent("#card-about dd"), /^QuillMarsh — \S.+\.$/);

  await page.fill("#set-udp", " 127.0.0.1:7514 ");
  await page.fill("#set-tcp", "");
  const [put] = await Promise.all([page.waitForRequest((r) => r.method() === "PUT"), page.click("#set-save")]);
  assert.deepEqual(put.postDataJSON(), { default_udp: "127.0.0.1:7514", default_tcp: "" });
  await waitForToast(page, "Settings saved.");
  assert.equal(await page.textContent("#set-msg"), `Saved to ${server.settingsFile}`);
  const config = (await api(server, "GET", "/api/v1/config")).json;
  assert.equal(config.default_udp, "127.0.0.1:7514");
  assert.equal(config.default_tcp, "");
  // The capture screen's Defaults take the new values (an empty one falls
  // back to the usual address).
  await page.click('a.rail-link[data-screen="capture"]');
  assert.equal(await page.inputValue("#cap-udp"), "127.0.0.1:5514", "the inputs keep their value until Defaults");
  await page.fill("#cap-udp", "x");
  await page.click("#cap-defaults");
  assert.equal(await page.inputValue("#cap-udp"), "127.0.0.1:7514");
  assert.equal(await page.inputValue("#cap-tcp"), "127.0.0.1:5514");

  // Without a path in the answer the message names the config file.
  await page.click('a.rail-link[data-screen="settings"]');
  await page.route("**/api/v1/config", (route) => (route.request().method() === "PUT"
    ? route.fulfill({ json: { default_udp: "a", default_tcp: "b" } }) : route.continue()));
  await page.click("#set-save");
  await page.locator("#set-msg", { hasText: "Saved to config file." }).waitFor();
  await page.unroute("**/api/v1/config");
  await page.route("**/api/v1/config", (route) => (route.request().method() === "PUT"
    ? route.fulfill({ status: 400, contentType: "text/plain", body: "settings write: read-only file system\n" })
    : route.continue()));
  await page.click("#set-save");
  await waitForToast(page, "settings write: read-only file system");
  assert.equal(await page.textContent("#set-msg"), "settings write: read-only file system");
  await api(server, "PUT", "/api/v1/config", { default_udp: "127.0.0.1:5514", default_tcp: "127.0.0.1:5514" });
  p.checkClean();
  await p.close();
});

test("toasts leave after five seconds", async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.clock.install();
  const page = await context.newPage();
  const errors = [];
  page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
  await page.goto(`${server.url}/#settings`);
  await page.click("#set-save");
  await waitForToast(page, "Settings saved.");
  await page.clock.runFor(4900);
  assert.equal(await page.locator("#toasts .toast", { hasText: "Settings saved." }).count(), 1);
  await page.clock.runFor(200);
  await page.waitForFunction(() => !document.querySelector("#toasts").textContent.includes("Settings saved."));
  assert.deepEqual(errors, []);
  await context.close();
});
