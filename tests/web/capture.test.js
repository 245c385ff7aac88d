// The capture screen against the real program: a listener fed by logger,
// the table, its filters and detail rows, exports and pushes.
import { test } from "node:test";
import assert from "node:assert/strict";
import net from "node:net";
import {
  openPage, sendLogger, freeSyslogPort, downloadBytes, waitForToast, api, chooseMenu, withServerAndFakes,
} from "./harness.js";

let server, browser, hec, elastic;

withServerAndFakes("hec-token", "es-key", (r) => ({ server, browser, hec, elastic } = r));

const LINES = [
  "Failed password for invalid user admin from 192.0.2.10 port 40022 ssh2",
  "Accepted publickey for deploy from 192.0.2.11 port 40023 ssh2",
];

test("listener journey: start, logger lines appear, filter, detail row, stop, export, push", async () => {
  const { status } = await api(server, "PUT", "/api/v1/siem/settings", {
    splunk: { enabled: true, url: hec.url, token: "hec-token" },
    elastic: { enabled: true, url: elastic.url, api_key: "es-key" },
  });
  assert.equal(status, 200);
  const port = await freeSyslogPort();
  const p = await openPage(browser, server, { hash: "#capture" });
  const { page } = p;
  const addr = `127.0.0.1:${port}`;
  await page.fill("#cap-udp", ` ${addr} `);
  await page.fill("#cap-tcp", addr);
  await page.click("#cap-start");
  await page.locator("#sb-state", { hasText: "Listening" }).waitFor();
  assert.equal(await page.locator("#cap-config").isHidden(), true, "config strip hides while running");
  assert.equal(await page.textContent("#sb-addrs"), `udp ${addr} · tcp ${addr}`);
  assert.equal(await page.textContent("#cap-addrs"), `udp ${addr} · tcp ${addr}`);
  assert.equal(await page.isDisabled("#cap-start"), true);
  assert.equal(await page.isDisabled("#cap-stop"), false);

  // While running, export and push stay shut even when clicked.
  await page.click("#cap-export", { force: true });
  await page.click("#cap-push", { force: true });
  assert.equal(await page.locator(".menu:visible").count(), 0);

  sendLogger(port, LINES);
  sendLogger(port, ["session opened for user root by (uid=0) marker-tcp-line"], { tcp: true, tag: "sudo" });
  await page.locator("tr.ev").nth(2).waitFor({ timeout: 10000 });
  assert.equal(await page.locator("tr.ev").count(), 3);
  const first = page.locator("tr.ev").first();
  assert.match(await first.locator("td").nth(0).textContent(), /^\d{2}:\d{2}:\d{2}(\.\d{1,3})?$/);
  assert.equal(await first.locator("td").nth(1).textContent(), "127.0.0.1");
  assert.match(await first.locator("td").nth(4).textContent(), /^LEEF:/);
  await page.locator("#count-capture", { hasText: "3" }).waitFor();

  // Filter by text: only the TCP line carries the marker.
  await page.fill("#cap-filter", "  MARKER-TCP ");
  await page.waitForFunction(() => document.querySelectorAll("tr.ev").length === 1);
  await page.locator("tr.ev").first().click();
  await page.locator("tr.detail .tab", { hasText: "Raw" }).click();
  assert.match(await page.textContent("tr.detail pre"), /marker-tcp-line/);
  await page.locator("tr.ev").first().click();
  await page.fill("#cap-filter", "no such text anywhere");
  await page.locator(".table-wrap .empty", { hasText: "Start the listener to capture syslog." }).waitFor();
  await page.fill("#cap-filter", "");
  await page.waitForFunction(() => document.querySelectorAll("tr.ev").length === 3);

  // Detail row: LEEF first, then the other tabs; a second click closes it.
  // UDP and TCP lines may interleave, so the row is found by its raw text.
  const captured = (await api(server, "GET", "/api/v1/capture/events")).json.events;
  const at = captured.findIndex((e) => e.raw.includes("Accepted publickey"));
  assert.ok(at >= 0);
  await page.locator("tr.ev").nth(at).click();
  const detail = page.locator("tr.detail");
  assert.deepEqual(await detail.locator('[role="tab"]').allTextContents(), ["LEEF", "Elastic (ECS)", "Raw"]);
  assert.equal(await detail.locator('[role="tab"][aria-selected="true"]').textContent(), "LEEF");
  assert.match(await detail.locator("pre").textContent(), /^LEEF:2\.0\|/);
  await detail.locator('[role="tab"]', { hasText: "Elastic (ECS)" }).click();
  assert.ok(JSON.parse(await detail.locator("pre").textContent())["@timestamp"]);
  await detail.locator('[role="tab"]', { hasText: "Raw" }).click();
  assert.match(await detail.locator("pre").textContent(), /Accepted publickey for deploy/);
  // The open row survives a refresh by its position.
  await page.waitForTimeout(1700);
  assert.equal(await page.locator("tr.detail").count(), 1);
  assert.equal(await page.locator("tr.ev").nth(at).getAttribute("aria-expanded"), "true");
  await page.locator("tr.ev").nth(at).click();
  assert.equal(await page.locator("tr.detail").count(), 0);

  await page.click("#cap-stop");
  await page.locator("#sb-state", { hasText: "Stopped" }).waitFor();
  assert.equal(await page.locator("#cap-config").isVisible(), true);
  assert.equal(await page.isDisabled("#cap-export"), false);

  // Exports: the downloaded bytes are the server's export.
  const formats = [
    ["LEEF (.txt)", "leef", "capture.leef.txt"],
    ["ECS (.jsonl)", "ecs", "capture.ecs.jsonl"],
    ["Both (.zip)", "both", "capture.zip"],
  ];
  for (const [label, format, name] of formats) {
    const got = await downloadBytes(page, async () => {
      await chooseMenu(page, "#cap-export", label);
    });
    const want = Buffer.from(await (await fetch(`${server.url}/api/v1/capture/export?format=${format}`)).arrayBuffer());
    assert.equal(got.name, name);
    assert.ok(got.bytes.equals(want), `${name} differs from the server's export`);
    if (format === "leef") {
      const lines = got.bytes.toString("utf8").split("\n");
      assert.equal(lines.length, 3);
      assert.ok(lines.every((l) => l.startsWith("LEEF:2.0|")));
    } else if (format === "ecs") {
      const docs = got.bytes.toString("utf8").split("\n").map((l) => JSON.parse(l));
      assert.equal(docs.length, 3);
      assert.ok(docs.every((d) => d["@timestamp"] && d.event));
    } else {
      assert.equal(got.bytes.subarray(0, 4).toString("latin1"), "PK\x03\x04");
      assert.ok(got.bytes.includes("capture.leef.txt") && got.bytes.includes("capture.ecs.jsonl"));
    }
  }

  // Push to both fakes: the toast counts what each accepted.
  await chooseMenu(page, "#cap-push", "Both");
  await waitForToast(page, "Pushing…");
  const done = await waitForToast(page, "Splunk: 3↑ 0✗ · Elastic: 3↑ 0✗");
  assert.match(await done.getAttribute("class"), /toast-ok/);
  assert.equal(hec.events.length, 3);
  assert.ok(hec.events.every((e) => e.startsWith("LEEF:2.0|")));
  assert.equal(elastic.documents.length, 3);

  // A refused token is reported inside the toast, which turns red.
  await api(server, "PUT", "/api/v1/siem/settings", {
    splunk: { enabled: true, url: hec.url, token: "wrong-token" },
    elastic: { enabled: false, url: elastic.url },
  });
  await chooseMenu(page, "#cap-push", "Splunk");
  const refused = await waitForToast(page, /^Splunk: 0↑ 3✗ \(.+\)$/);
  assert.match(await refused.getAttribute("class"), /toast-err/);
  p.checkClean();
  await p.close();
});

test("a start that cannot bind shows the server's message in the badge", async () => {
  const blocker = net.createServer();
  await new Promise((r) => blocker.listen(0, "127.0.0.1", r));
  const taken = `127.0.0.1:${blocker.address().port}`;
  await api(server, "POST", "/api/v1/listener/stop");
  const p = await openPage(browser, server, { hash: "#capture" });
  try {
    await p.page.fill("#cap-udp", "");
    await p.page.fill("#cap-tcp", taken);
    await p.page.click("#cap-start");
    const badge = p.page.locator("#cap-error");
    await badge.waitFor();
    assert.match(await badge.textContent(), /tcp|address|bind/i);
    assert.equal(await p.page.textContent("#sb-state"), "Stopped");
    assert.equal(await p.page.locator("#cap-config").isVisible(), true);
    // Defaults puts the server's addresses back.
    await p.page.click("#cap-defaults");
    assert.equal(await p.page.inputValue("#cap-tcp"), "127.0.0.1:5514");
    p.checkClean();
  } finally {
    await p.close();
    blocker.close();
  }
});

function fixtureEvents(n) {
  const base = [
    { peer_ip: "10.0.0.1", status: "parsed", event_code: "linux.auth.login_failed", leef: "LEEF:2.0|a|b|1|x|", ecs: "{\"a\":1}", raw: "sshd one" },
    { peer_ip: "10.0.0.2", status: "unknown", event_code: "unknown.syslog", leef: "", ecs: "", raw: "something odd" },
    { peer_ip: "10.0.0.1", status: "parsed", event_code: "windows.security.4625", leef: "LEEF:2.0|w|", ecs: "{\"b\":2}", raw: "win" },
    { peer_ip: "10.0.0.3", status: "passthrough", event_code: "", leef: "LEEF:2.0|pass|", ecs: "", raw: "LEEF:2.0|pass|" },
    { peer_ip: "10.0.0.2", status: "parsed", event_code: "opnsense", leef: "LEEF:2.0|o|", ecs: "{}", raw: "filterlog" },
  ];
  return Array.from({ length: n }, (_, i) => ({
    at: `2024-05-01T10:00:${String(i % 60).padStart(2, "0")}.123456789Z`, ...base[i % base.length],
  }));
}

test("chips cycle through their values and filter the table", async () => {
  const p = await openPage(browser, server, { hash: "#lab" });
  const { page } = p;
  const events = fixtureEvents(5);
  await page.route("**/api/v1/capture/events*", (route) =>
    route.fulfill({ json: { events, stats: { count: events.length } } }));
  await page.click('a[data-screen="capture"]');
  await page.waitForFunction(() => document.querySelectorAll("tr.ev").length === 5);
  assert.equal(await page.locator("tr.ev td").first().textContent(), "10:00:00.123");

  const rows = () => page.locator("tr.ev").count();
  const cases = [
    ["#chip-peer", "peer: 10.0.0.1", 2],
    ["#chip-peer", "peer: 10.0.0.2", 2],
    ["#chip-peer", "peer: 10.0.0.3", 1],
    ["#chip-peer", "peer: any", 5],
    ["#chip-status", "status: parsed", 3],
    ["#chip-status", "status: unknown", 1],
    ["#chip-status", "status: error", 0],
    ["#chip-status", "status: all", 5],
    ["#chip-family", "family: linux", 1],
    ["#chip-family", "family: windows", 1],
    ["#chip-family", "family: opnsense", 1], // a code without a dot is its own family
    ["#chip-family", "family: all", 5],
  ];
  for (const [chip, text, want] of cases) {
    await page.click(chip);
    assert.equal(await page.textContent(chip), text);
    assert.equal(await rows(), want, text);
  }
  // Badges: parsed green, unknown yellow, passthrough grey.
  const badges = await page.locator("tr.ev .badge").evaluateAll((els) => els.map((e) => e.className));
  assert.deepEqual(badges.map((c) => c.replace("badge ", "")), ["badge-ok", "badge-warn", "badge-ok", "badge-muted", "badge-ok"]);
  // Missing forms say so in the detail row.
  await page.locator("tr.ev").nth(1).click();
  await page.locator("tr.detail .tab", { hasText: "Elastic (ECS)" }).click();
  assert.equal(await page.textContent("tr.detail pre"), "(no ECS)");
  await page.locator("tr.detail .tab", { hasText: "LEEF" }).click();
  assert.equal(await page.textContent("tr.detail pre"), "(no LEEF)");

  // The rendering cost of a refresh with a filter applied: the 100 events
  // the page fetches, and the live ring's 500. Reported, not a pass mark.
  await page.fill("#cap-filter", "leef");
  for (const n of [100, 500]) {
    const events = fixtureEvents(n);
    await page.unroute("**/api/v1/capture/events*");
    await page.route("**/api/v1/capture/events*", (route) => route.fulfill({ json: { events, stats: {} } }));
    const timings = await page.evaluate(async () => {
      const mod = await import("/static/scripts/capture.js");
      await mod.refreshEvents();
      const times = [];
      for (let i = 0; i < 9; i++) {
        const t0 = performance.now();
        mod.renderTable(true);
        await new Promise((r) => requestAnimationFrame(() => r()));
        times.push(performance.now() - t0);
      }
      times.sort((a, b) => a - b);
      return { median: times[4], rows: document.querySelectorAll("tr.ev").length };
    });
    // Four of the five kinds of fixture event carry a LEEF text.
    assert.equal(timings.rows, n * 4 / 5);
    console.log(`capture table: ${n} events filtered to ${timings.rows} rows, median render+frame ${timings.median.toFixed(1)} ms`);
  }
  p.checkClean();
  await p.close();
});

test("failed exports and stops are error toasts with the server's text", async () => {
  const p = await openPage(browser, server, { hash: "#lab" });
  const { page } = p;
  let status = { running: false, started_at: "2024-05-01T10:00:00Z", capture: { count: 2 } };
  await page.route("**/api/v1/listener/status", (route) => route.fulfill({ json: status }));
  await page.route("**/api/v1/capture/export*", (route) =>
    route.fulfill({ status: 404, contentType: "text/plain", body: "capture session empty\n" }));
  await page.route("**/api/v1/listener/stop", (route) =>
    route.fulfill({ status: 503, contentType: "text/plain", body: "listener control not available\n" }));
  await page.click('a.rail-link[data-screen="capture"]');
  await page.waitForFunction(() => document.querySelector("#cap-export")?.disabled === false);
  for (const label of ["LEEF (.txt)", "Both (.zip)"]) {
    await chooseMenu(page, "#cap-export", label);
    const t = await waitForToast(page, /^capture session empty$/);
    assert.match(await t.getAttribute("class"), /toast-err/);
    await t.evaluate((n) => n.remove());
  }
  status = { running: true, udp: "127.0.0.1:5514", capture: { count: 2, active: true } };
  await page.waitForFunction(() => !document.querySelector("#cap-stop").disabled, null, { timeout: 5000 });
  assert.equal(await page.isDisabled("#cap-export"), true);
  await page.click("#cap-stop");
  const t = await waitForToast(page, /^listener control not available$/);
  assert.match(await t.getAttribute("class"), /toast-err/);
  assert.equal(await page.textContent("#sb-state"), "Listening", "a failed stop leaves the status as it was");
  p.checkClean();
  await p.close();
});
