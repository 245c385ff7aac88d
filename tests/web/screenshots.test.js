// Screenshots of every screen, in both themes, at the desktop window's
// default-ish and minimum sizes, with real data in them. They land in
// QM_SCREENSHOT_DIR (build/web-screenshots); the checks here are about
// layout: nothing may spill out of the window sideways, and no short value is
// cut.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  startServer, launchBrowser, openPage, sendLogger, freeSyslogPort, api, saveScreenshot,
} from "./harness.js";

let server, browser;

const LAB_INPUT = [
  "<38>May  1 10:00:00 web01 sshd[4242]: Failed password for invalid user admin from 192.0.2.10 port 40022 ssh2",
  "<86>May  1 10:00:01 web01 sudo: alice : TTY=pts/0 ; PWD=/home/alice ; USER=root ; COMMAND=/usr/bin/systemctl restart nginx",
  "<134>May  1 10:00:02 fw01 filterlog[123]: 5,,,1000000103,igb0,match,block,in,4,0x0,,64,0,0,DF,6,tcp,60,198.51.100.7,192.0.2.20,51234,22,0,S,1,,64240,,mss",
  "<13>May  1 10:00:03 box01 mystery-daemon: something happened that no parser knows",
].join("\n");

before(async () => {
  [server, browser] = await Promise.all([startServer({ samples: { sshd: LAB_INPUT } }), launchBrowser()]);
  await api(server, "PUT", "/api/v1/siem/settings", {
    splunk: { enabled: true, url: "https://splunk.example.com:8088", token: "t0ken" },
    elastic: { enabled: false, url: "https://localhost:9200" },
  });
  const port = await freeSyslogPort();
  const addr = `127.0.0.1:${port}`;
  const started = await api(server, "POST", "/api/v1/listener/start", { udp: addr, tcp: addr });
  assert.equal(started.status, 200, started.text);
  sendLogger(port, [
    "Failed password for invalid user admin from 192.0.2.10 port 40022 ssh2",
    "Accepted publickey for deploy from 192.0.2.11 port 40023 ssh2: ED25519 SHA256:abc",
    "Invalid user test from 203.0.113.9 port 51000",
  ]);
  sendLogger(port, ["alice : TTY=pts/0 ; PWD=/home/alice ; USER=root ; COMMAND=/bin/ls"], { tag: "sudo", tcp: true });
  sendLogger(port, ["something happened that no parser knows"], { tag: "mystery", priority: "user.notice" });
  for (let i = 0; i < 50; i++) {
    const events = (await api(server, "GET", "/api/v1/capture/events")).json.events;
    if (events.length >= 5) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  await api(server, "POST", "/api/v1/listener/stop");
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const SIZES = [[1280, 800], [1024, 720]];

for (const theme of ["dark", "light"]) {
  test(`every screen in the ${theme} theme`, async () => {
    await api(server, "PUT", "/api/v1/config", { theme });
    for (const [width, height] of SIZES) {
      const p = await openPage(browser, server, { hash: "#capture", viewport: { width, height } });
      const { page } = p;
      await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
      const shot = async (screen) => {
        await page.waitForTimeout(150);
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `${screen} spills ${overflow}px sideways at ${width}x${height}`);
        const toolbarOverflow = await page.evaluate(() => {
          const bar = document.querySelector("#toolbar");
          return bar.scrollWidth - bar.clientWidth;
        });
        assert.ok(toolbarOverflow <= 0, `${screen} toolbar is cut at ${width}x${height}`);
        // Short values (times, peers, badges, event codes, classes) are
        // never cut; only the capture preview may be.
        const cut = await page.evaluate(() => [...document.querySelectorAll(
          "section.screen:not([hidden]) :is(tr.ev td:not(.col-preview), .result-code, .result-class, .badge)")]
          .filter((e) => e.scrollWidth > e.clientWidth).map((e) => e.textContent));
        assert.deepEqual(cut, [], `${screen} cuts text at ${width}x${height}`);
        await saveScreenshot(page, `${theme}-${width}x${height}-${screen}`);
      };
      // Capture: the events, one detail row open.
      await page.locator("tr.ev").nth(4).waitFor();
      await page.locator("#stat-parsed").filter({ hasNotText: "—" }).waitFor();
      await page.locator("tr.ev").nth(1).click();
      await shot("capture");
      // Lab: a sample parsed, the first card open.
      await page.click('a.rail-link[data-screen="lab"]');
      await page.fill("#lab-input", LAB_INPUT);
      await page.click('.chip[data-format="cef"]');
      await page.click("#lab-parse");
      await page.locator(".result").nth(3).waitFor();
      await shot("lab");
      await page.click('a.rail-link[data-screen="destinations"]');
      await page.waitForFunction(() => document.querySelector("#splunk-url").value !== "");
      await shot("destinations");
      await page.click('a.rail-link[data-screen="settings"]');
      await shot("settings");
      p.checkClean();
      await p.close();
    }
  });
}
