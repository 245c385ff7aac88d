// The parser lab against the real program: what a paste sends, how results
// show, samples, upload, exports and pushes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  startServer, launchBrowser, openPage, downloadBytes, waitForToast, api, chooseMenu,
} from "./harness.js";
import { fakeHEC } from "./fakes.js";

const SSHD = "<38>May  1 10:00:00 web01 sshd[4242]: Failed password for invalid user admin from 192.0.2.10 port 40022 ssh2";
const SUDO = "<85>May  1 10:00:01 web01 sudo: alice : TTY=pts/0 ; PWD=/home/alice ; USER=root ; COMMAND=/bin/ls";
const WIN_EVENT = (id) => `  <Event xmlns="http://schemas.microsoft.com/win/2004/08/events/event">
    <System><Provider Name="Microsoft-Windows-Security-Auditing"/><EventID>${id}</EventID>
      <TimeCreated SystemTime="2024-05-01T10:00:00.000Z"/><Computer>WS01</Computer></System>
    <EventData><Data Name="TargetUserName">bob</Data><Data Name="IpAddress">192.0.2.5</Data></EventData>
  </Event>`;
const WIN_EXPORT = `<Events>\n${WIN_EVENT(4625)}\n${WIN_EVENT(4624)}\n</Events>`;

let server, browser, hec;

before(async () => {
  [server, browser, hec] = await Promise.all([
    startServer({ samples: { sshd: `${SSHD}\n`, sudo: `${SUDO}\n` } }),
    launchBrowser(),
    fakeHEC("lab-token"),
  ]);
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await hec?.close();
});

async function parseAndCapture(page, text) {
  await page.fill("#lab-input", text);
  const [req] = await Promise.all([page.waitForRequest("**/api/v1/parse"), page.click("#lab-parse")]);
  await page.waitForFunction(() => !/Parsing/.test(document.querySelector("#lab-results").textContent));
  return req.postDataJSON();
}

test("a paste is sent whole only when it is a Windows export without syslog lines", async () => {
  const p = await openPage(browser, server, { hash: "#lab" });
  const cases = [
    ["syslog lines, trimmed, blanks left out", `  ${SSHD}  \n\n\t${SUDO}\n   \n`, [SSHD, SUDO]],
    ["a Windows export alone", `\n${WIN_EXPORT}\n`, [WIN_EXPORT]],
    ["a single Event element", WIN_EVENT(4625), [WIN_EVENT(4625).trim()]],
    ["an export mixed with a syslog line", `${SSHD}\n${WIN_EXPORT}`,
      [SSHD, ...WIN_EXPORT.split("\n").map((l) => l.trim()).filter(Boolean)]],
    ["the namespace without an Events tag", `<EventsX>schemas.microsoft.com/win/2004/08/events/event</EventsX>\nsecond`,
      ["<EventsX>schemas.microsoft.com/win/2004/08/events/event</EventsX>", "second"]],
  ];
  for (const [name, text, want] of cases) {
    const body = await parseAndCapture(p.page, text);
    assert.deepEqual(body.lines, want, name);
    assert.equal(body.peer_ip, "10.0.0.1");
    assert.deepEqual(body.formats, ["leef", "ecs"]);
  }
  // The export reaches the server whole and comes back as its events.
  await parseAndCapture(p.page, WIN_EXPORT);
  assert.ok(await p.page.locator(".result").count() >= 2);

  // Formats in the order leef, ecs, cef; none checked means leef and ecs; an
  // empty peer means 10.0.0.1. An empty text area sends nothing.
  await p.page.fill("#lab-peer", "  ");
  await p.page.click('.chip[data-format="cef"]');
  await p.page.click('.chip[data-format="leef"]');
  assert.deepEqual((await parseAndCapture(p.page, SSHD)).formats, ["ecs", "cef"]);
  assert.equal((await parseAndCapture(p.page, SSHD)).peer_ip, "10.0.0.1");
  await p.page.click('.chip[data-format="ecs"]');
  await p.page.click('.chip[data-format="cef"]');
  assert.deepEqual((await parseAndCapture(p.page, SSHD)).formats, ["leef", "ecs"]);
  let sent = 0;
  p.page.on("request", (r) => { if (r.url().endsWith("/api/v1/parse")) sent++; });
  await p.page.fill("#lab-input", "   \n  ");
  await p.page.click("#lab-parse");
  await p.page.waitForTimeout(200);
  assert.equal(sent, 0);
  p.checkClean();
  await p.close();
});

test("results show every stage of each line, and the summary counts them", async () => {
  const p = await openPage(browser, server, { hash: "#lab" });
  const { page } = p;
  assert.equal(await page.textContent("#lab-results"), "Paste lines, load a sample, or upload a file to see parser output.");
  assert.equal(await page.isDisabled("#lab-export"), true);
  assert.equal(await page.isDisabled("#lab-push"), true);
  await page.click('.chip[data-format="cef"]');
  await page.fill("#lab-input", `${SSHD}\n${SUDO}`);
  const [res] = await Promise.all([page.waitForResponse("**/api/v1/parse"), page.click("#lab-parse")]);
  const { results } = await res.json();
  await page.locator(".result").nth(1).waitFor();
  const cards = page.locator(".result");
  assert.equal(await cards.count(), results.length);
  for (let i = 0; i < results.length; i++) {
    const r = results[i];
    const head = cards.nth(i).locator(".result-head");
    assert.equal(await head.locator(".badge").textContent(), r.status);
    assert.equal(await head.locator(".result-code").textContent(), r.event["event.code"]);
    assert.equal(await head.locator(".result-class").textContent(), `${r.class.family} / ${r.class.parser_id}`);
  }
  // The first card is open with Canonical first; the tabs show each stage.
  const card = cards.first();
  assert.deepEqual(await card.locator('[role="tab"]').allTextContents(), ["Canonical", "LEEF", "CEF", "Elastic (ECS)", "Raw"]);
  assert.deepEqual(JSON.parse(await card.locator("pre").textContent()), results[0].event);
  assert.match(await card.locator("pre").textContent(), /^\{\n {2}"event\.id"/);
  for (const [tab, want] of [["LEEF", results[0].leef], ["CEF", results[0].cef],
    ["Elastic (ECS)", JSON.stringify(results[0].ecs, null, 2)], ["Raw", SSHD]]) {
    await card.locator('[role="tab"]', { hasText: tab }).click();
    assert.equal(await card.locator("pre").textContent(), want, tab);
  }
  // Keyboard: arrows move along the tabs.
  await card.locator('[role="tab"]', { hasText: "Raw" }).focus();
  await page.keyboard.press("ArrowRight");
  assert.equal(await card.locator('[role="tab"][aria-selected="true"]').textContent(), "Canonical");
  // Headers open and close their bodies.
  assert.equal(await cards.nth(1).locator(".result-body").isHidden(), true);
  await cards.nth(1).locator(".result-head").click();
  assert.equal(await cards.nth(1).locator(".result-body").isVisible(), true);
  await cards.nth(1).locator(".result-head").click();
  assert.equal(await cards.nth(1).locator(".result-body").isHidden(), true);
  const parsed = results.filter((r) => r.status === "parsed").length;
  const unknown = results.filter((r) => r.status === "unknown").length;
  assert.equal(await page.textContent("#lab-summary"), `${parsed} parsed · ${unknown} unknown · 0 errors`);

  // Results the server could not make: red badges, "—" for a missing code,
  // "error" for a missing status, the errors joined.
  await page.route("**/api/v1/parse", (route) => route.fulfill({ json: { results: [
    { ok: false, status: "error", raw: "x", class: { family: "", parser_id: "" }, errors: ["no header", "second"] },
    { ok: false, raw: "y", class: { family: "", parser_id: "" } },
  ] } }));
  await page.click("#lab-parse");
  await page.locator(".result").nth(1).waitFor();
  const bad = page.locator(".result").first();
  assert.equal(await bad.locator(".result-head .badge").textContent(), "error");
  assert.match(await bad.locator(".result-head .badge").getAttribute("class"), /badge-err/);
  assert.equal(await bad.locator(".result-code").textContent(), "—");
  assert.equal(await bad.locator(".result-errors .badge").textContent(), "no header; second");
  assert.equal(await bad.locator("pre").textContent(), "(no canonical event)");
  await bad.locator('[role="tab"]', { hasText: "CEF" }).click();
  assert.equal(await bad.locator("pre").textContent(), "(no CEF)");
  assert.equal(await page.locator(".result").nth(1).locator(".result-head .badge").textContent(), "error");
  assert.equal(await page.textContent("#lab-summary"), "0 parsed · 0 unknown · 2 errors");

  // A failed call shows the server's message in red.
  await page.unroute("**/api/v1/parse");
  await page.route("**/api/v1/parse", (route) => route.fulfill({ status: 400, contentType: "text/plain", body: "unexpected end of JSON input\n" }));
  await page.click("#lab-parse");
  await page.locator("#lab-results .msg-err", { hasText: "unexpected end of JSON input" }).waitFor();
  assert.equal(await page.isDisabled("#lab-export"), true, "no results after a failure");
  p.checkClean();
  await p.close();
});

test("samples fill the text area; a failed list is reported and asked for again", async () => {
  const p = await openPage(browser, server, { hash: "#lab" });
  const { page } = p;
  let calls = 0;
  await page.route("**/api/v1/samples", (route) => {
    calls++;
    if (calls === 1) return route.fulfill({ status: 500, contentType: "text/plain", body: "samples unreadable\n" });
    return route.continue();
  });
  await page.click("#lab-samples");
  const failure = await waitForToast(page, "samples unreadable");
  assert.match(await failure.getAttribute("class"), /toast-err/);
  assert.equal(await page.locator("#lab-samples + .menu").isHidden(), true);
  // From the keyboard: Enter opens with the first item focused, arrows
  // move, Escape closes and gives the focus back.
  await page.focus("#lab-samples");
  await page.keyboard.press("Enter");
  const items = page.locator("#lab-samples + .menu").getByRole("menuitem");
  await items.first().waitFor();
  assert.deepEqual(await items.allTextContents(), ["sshd", "sudo"]);
  assert.equal(await page.getAttribute("#lab-samples", "aria-expanded"), "true");
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "sshd");
  await page.keyboard.press("ArrowDown");
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "sudo");
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("#lab-samples + .menu").isHidden(), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), "lab-samples");
  await page.keyboard.press("Enter");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.querySelector("#lab-input").value !== "");
  assert.equal(await page.inputValue("#lab-input"), `${SUDO}\n`);
  assert.equal(calls, 2);
  // An empty list says so.
  await page.unroute("**/api/v1/samples");
  await page.route("**/api/v1/samples", (route) => route.fulfill({ json: { samples: null } }));
  await page.click('a[data-screen="capture"]');
  await page.click('a[data-screen="lab"]');
  await page.click("#lab-samples");
  await page.locator("#lab-samples + .menu").getByRole("menuitem").first().waitFor();
  assert.deepEqual(await page.locator("#lab-samples + .menu").getByRole("menuitem").allTextContents(), ["(no samples)"]);
  // Opening one menu closes another; a click elsewhere closes all.
  await page.click("#lab-parse"); // empty area: nothing happens
  assert.equal(await page.locator(".menu:visible").count(), 0);
  p.checkClean();
  await p.close();
});

test("upload sends the file with the peer and formats, and the same file can be chosen again", async () => {
  // Multipart bodies with files are not visible to request interception, so
  // the page's own fetch records the form it sends.
  const init = { script: () => {
    const real = window.fetch;
    window.__forms = [];
    window.fetch = function (url, options) {
      if (options && options.body instanceof FormData) {
        window.__forms.push([...options.body.entries()].map(([k, v]) => [k, typeof v === "string" ? v : `file:${v.name}:${v.size}`]));
      }
      return real.apply(this, arguments);
    };
  } };
  const p = await openPage(browser, server, { hash: "#lab", init });
  const { page } = p;
  await page.fill("#lab-peer", " 192.0.2.99 ");
  const file = { name: "auth.log", mimeType: "text/plain", buffer: Buffer.from(`${SSHD}\n${SUDO}\n`) };
  for (let round = 0; round < 2; round++) {
    const [res] = await Promise.all([
      page.waitForResponse("**/api/v1/parse/file"),
      page.setInputFiles("#lab-file", file),
    ]);
    assert.equal(res.status(), 200);
    const forms = await page.evaluate(() => window.__forms);
    assert.equal(forms.length, round + 1);
    assert.deepEqual(forms[round], [["file", `file:auth.log:${file.buffer.length}`], ["peer_ip", "192.0.2.99"],
      ["formats", "leef,ecs"]]);
    await page.locator(".result").nth(1).waitFor();
    assert.equal((await res.json()).results.length, 2);
    assert.equal(await page.inputValue("#lab-file"), "", "the picker is reset");
  }
  p.checkClean();
  await p.close();
});

test("exports save what the results hold; pushes report per destination", async () => {
  await api(server, "PUT", "/api/v1/siem/settings", {
    splunk: { enabled: true, url: hec.url, token: "lab-token" }, elastic: { enabled: false },
  });
  const p = await openPage(browser, server, { hash: "#lab" });
  const { page } = p;
  await page.fill("#lab-input", `${SSHD}\n${SUDO}`);
  const [res] = await Promise.all([page.waitForResponse("**/api/v1/parse"), page.click("#lab-parse")]);
  const { results } = await res.json();
  await page.locator(".result").nth(1).waitFor();

  const leef = await downloadBytes(page, () => chooseMenu(page, "#lab-export", "LEEF (.txt)"));
  assert.equal(leef.name, "lab.leef.txt");
  assert.equal(leef.bytes.toString("utf8"), results.map((r) => r.leef).join("\n"));
  const ecs = await downloadBytes(page, () => chooseMenu(page, "#lab-export", "ECS (.jsonl)"));
  assert.equal(ecs.name, "lab.ecs.jsonl");
  const lines = ecs.bytes.toString("utf8").split("\n");
  assert.deepEqual(lines.map((l) => JSON.parse(l)), results.map((r) => r.ecs));
  assert.ok(lines.every((l) => !l.includes("\n  ")), "compact JSON per line");

  // The results go back as they came; Splunk takes them, Elastic is off.
  const [pushReq] = await Promise.all([page.waitForRequest("**/api/v1/parse/push"),
    chooseMenu(page, "#lab-push", "Both")]);
  assert.deepEqual(pushReq.postDataJSON(), { targets: ["splunk", "elastic"], results });
  const t = await waitForToast(page, "Splunk: 2↑ 0✗ · Elastic: 0↑ 0✗ (elastic not enabled)");
  assert.match(await t.getAttribute("class"), /toast-err/);
  assert.equal(hec.events.length, 2);

  // A second push while one is under way is ignored.
  let pushes = 0;
  await page.route("**/api/v1/parse/push", async (route) => {
    pushes++;
    await new Promise((r) => setTimeout(r, 600));
    await route.continue();
  });
  await chooseMenu(page, "#lab-push", "Splunk");
  await chooseMenu(page, "#lab-push", "Splunk");
  await waitForToast(page, "Splunk: 2↑ 0✗");
  await page.waitForTimeout(300);
  assert.equal(pushes, 1);
  // A failed call is an error toast with the server's message.
  await page.unroute("**/api/v1/parse/push");
  await page.route("**/api/v1/parse/push", (route) => route.fulfill({ status: 400, json: { error: "no encoded events to push" } }));
  await chooseMenu(page, "#lab-push", "Elastic");
  const failed = await waitForToast(page, /^no encoded events to push$/);
  assert.match(await failed.getAttribute("class"), /toast-err/);
  p.checkClean();
  await p.close();
});
