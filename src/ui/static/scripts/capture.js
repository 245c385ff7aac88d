// The capture screen: the listener's addresses, the counters, the captured
// events with their filters and detail rows, export and push.
import * as api from "./api.js";
import * as chrome from "./chrome.js";
import { registerToolbar, onScreenChange } from "./screen-bus.js";
import {
  $, el, dropdown, pushMenu, separator, spacer, formatNumber, formatRate, formatShare, formatClock,
  toastError, saveExport, makePusher, tabKeys,
} from "./util.js";

export const EVENTS_POLL_MS = 1500;
export const EVENTS_LIMIT = 100;
const DEFAULT_ADDR = "127.0.0.1:5514";
const STATUSES = ["all", "parsed", "unknown", "error"];
const FAMILIES = ["all", "linux", "windows", "opnsense"];
const EMPTY_TEXT = "Start the listener to capture syslog.";
const DETAIL_TABS = [
  ["leef", "LEEF", (e) => e.leef || "(no LEEF)"],
  ["ecs", "Elastic (ECS)", (e) => e.ecs || "(no ECS)"],
  ["raw", "Raw", (e) => e.raw ?? ""],
];

const EXPORTS = {
  leef: { filename: "capture.leef.txt", type: "text/plain", filter: { displayName: "LEEF text", pattern: "*.txt" } },
  ecs: { filename: "capture.ecs.jsonl", type: "application/x-ndjson", filter: { displayName: "ECS JSONL", pattern: "*.jsonl" } },
  both: { filename: "capture.zip", type: "application/zip", filter: { displayName: "ZIP archive", pattern: "*.zip" } },
};

const state = {
  config: null,
  events: [],
  filter: "",
  peer: "any",
  status: "all",
  family: "all",
  openIndex: -1,
  openTab: "leef",
  running: false,
  timer: null,
  drawnKey: "",
  lastRenderMs: 0,
};
const toolbar = { start: null, stop: null, exportMenu: null, pushMenu: null, addrs: null };
const push = makePusher();

export const familyOf = (code) => {
  const text = String(code ?? "");
  const dot = text.indexOf(".");
  return dot < 0 ? text : text.slice(0, dot);
};

export function filterEvents(events, { filter = "", peer = "any", status = "all", family = "all" }) {
  const needle = filter.trim().toLowerCase();
  return events.filter((e) => {
    if (peer !== "any" && e.peer_ip !== peer) return false;
    if (status !== "all" && e.status !== status) return false;
    if (family !== "all" && familyOf(e.event_code) !== family) return false;
    if (needle) {
      const hay = [e.event_code, e.peer_ip, e.leef, e.raw].map((v) => v ?? "").join(" ").toLowerCase();
      if (!hay.includes(needle)) return false;
    }
    return true;
  });
}

function statusBadge(s) {
  const cls = s === "parsed" ? "badge-ok" : s === "unknown" || !s ? "badge-warn" : s === "error" ? "badge-err" : "badge-muted";
  return el("span", { class: `badge ${cls}` }, s || "—");
}

function detailRow(e) {
  const tabs = el("div", { class: "tabs", role: "tablist", "aria-label": "Captured forms" });
  const body = el("pre", { class: "code", role: "tabpanel", tabindex: "0" });
  const show = (key) => {
    state.openTab = key;
    for (const b of tabs.children) {
      const on = b.dataset.tab === key;
      b.setAttribute("aria-selected", on ? "true" : "false");
      b.tabIndex = on ? 0 : -1;
    }
    const tab = DETAIL_TABS.find((t) => t[0] === key) ?? DETAIL_TABS[0];
    body.textContent = tab[2](e);
  };
  for (const [key, label] of DETAIL_TABS) {
    tabs.append(el("button", { type: "button", class: "tab", role: "tab", "data-tab": key,
      onclick: (ev) => { ev.stopPropagation(); show(key); } }, label));
  }
  tabs.addEventListener("keydown", tabKeys);
  show(DETAIL_TABS.some((t) => t[0] === state.openTab) ? state.openTab : "leef");
  return el("tr", { class: "detail" }, el("td", { colspan: "5" }, tabs, body));
}

function toggleRow(index) {
  if (state.openIndex === index) {
    state.openIndex = -1;
  } else {
    state.openIndex = index;
    state.openTab = "leef";
  }
  renderTable(true);
}

export function renderTable(force = false) {
  const wrap = $("cap-table-wrap");
  const shown = filterEvents(state.events, state);
  const last = state.events[state.events.length - 1];
  const key = [state.events.length, last ? last.at : "", state.filter, state.peer, state.status, state.family,
    state.openIndex, shown.length].join("|");
  if (!force && key === state.drawnKey) return;
  state.drawnKey = key;
  const t0 = performance.now();
  if (shown.length === 0) {
    wrap.replaceChildren(el("p", { class: "empty" }, EMPTY_TEXT));
    state.lastRenderMs = performance.now() - t0;
    return;
  }
  const rows = [];
  shown.forEach((e, i) => {
    const open = i === state.openIndex;
    const preview = (e.leef || e.raw || "").slice(0, 200);
    const row = el("tr", { class: open ? "ev open" : "ev", tabindex: "0", "aria-expanded": open ? "true" : "false" },
      el("td", { class: "mono col-time" }, formatClock(e.at)),
      el("td", { class: "mono col-peer", title: e.peer_ip || undefined }, e.peer_ip ?? ""),
      el("td", { class: "col-status" }, statusBadge(e.status)),
      el("td", { class: "mono col-code", title: e.event_code || undefined }, e.event_code || ""),
      el("td", { class: "mono col-preview", title: preview }, preview));
    row.addEventListener("click", () => toggleRow(i));
    row.addEventListener("keydown", (ev) => {
      if (ev.target === row && (ev.key === "Enter" || ev.key === " ")) {
        ev.preventDefault();
        toggleRow(i);
        const again = $("cap-table-wrap").querySelectorAll("tr.ev")[i];
        if (again) again.focus();
      }
    });
    rows.push(row);
    if (open) rows.push(detailRow(e));
  });
  const table = el("table", { class: "events" },
    el("thead", {}, el("tr", {},
      el("th", { class: "col-time" }, "Time"), el("th", { class: "col-peer" }, "Peer"),
      el("th", { class: "col-status" }, "Status"), el("th", { class: "col-code" }, "event.code"),
      el("th", { class: "col-preview" }, "Preview"))),
    el("tbody", {}, rows));
  wrap.replaceChildren(table);
  state.lastRenderMs = performance.now() - t0;
}

// How long the last table refresh took, for the browser test's report.
export const lastRenderMs = () => state.lastRenderMs;

export async function refreshEvents() {
  try {
    const answer = await api.getCaptureEvents(EVENTS_LIMIT);
    state.events = Array.isArray(answer && answer.events) ? answer.events : [];
    renderTable();
  } catch { /* the next tick tries again */ }
}

function setStat(id, value, warnClass) {
  const node = $(id);
  node.textContent = formatNumber(value);
  node.className = "stat-value" + (typeof value === "number" && value > 0 && warnClass ? ` ${warnClass}` : "");
}

function renderStats(m, rate) {
  setStat("stat-parsed", m.parsed, "");
  setStat("stat-unknown", m.unknown, "tone-warn");
  setStat("stat-errors", m.errors, "tone-err");
  setStat("stat-dropped", m.dropped, "tone-warn");
  setStat("stat-emitted", m.emitted, "tone-ok");
  $("stat-parsed-sub").textContent = formatRate(rate);
  $("stat-unknown-sub").textContent = formatShare(m.unknown, m.parsed);
  $("stat-emitted-sub").textContent = formatShare(m.emitted, m.parsed);
}

function canShip() {
  const s = chrome.getStatus();
  return !!s && !s.running && !!s.capture && s.capture.count > 0;
}

function showError(message) {
  const badge = $("cap-error");
  badge.textContent = message || "";
  badge.hidden = !message;
}

function fillDefaults() {
  const c = state.config || {};
  $("cap-udp").value = c.default_udp || DEFAULT_ADDR;
  $("cap-tcp").value = c.default_tcp || DEFAULT_ADDR;
}

async function start() {
  showError("");
  try {
    const s = await api.startListener($("cap-udp").value.trim(), $("cap-tcp").value.trim());
    if (s && s.last_error) {
      showError(s.last_error);
      return;
    }
    chrome.setStatus(s);
  } catch (err) {
    showError(err.message);
  }
}

async function stop() {
  try {
    chrome.setStatus(await api.stopListener());
    await refreshEvents();
  } catch (err) {
    toastError(err);
  }
}

async function exportAs(format) {
  const spec = EXPORTS[format];
  let answer;
  try {
    answer = await api.exportCapture(format);
  } catch (err) {
    toastError(err);
    return;
  }
  await saveExport({ filename: spec.filename, content: answer.bytes, type: spec.type,
    title: "Export capture", filter: spec.filter });
}

function pushTo(targets) {
  push(() => api.pushCapture(targets));
}

function updateToolbar() {
  const running = state.running;
  if (toolbar.start) toolbar.start.disabled = running;
  if (toolbar.stop) toolbar.stop.disabled = !running;
  if (toolbar.exportMenu) toolbar.exportMenu.refresh();
  if (toolbar.pushMenu) toolbar.pushMenu.refresh();
  if (toolbar.addrs) toolbar.addrs.textContent = chrome.listenerAddresses(chrome.getStatus());
}

function renderToolbar(bar) {
  toolbar.start = el("button", { type: "button", class: "btn primary", id: "cap-start", onclick: start },
    el("span", { class: "glyph", "aria-hidden": "true" }, "▶"), "Start listener");
  toolbar.stop = el("button", { type: "button", class: "btn", id: "cap-stop", onclick: stop },
    el("span", { class: "glyph", "aria-hidden": "true" }, "■"), "Stop");
  toolbar.exportMenu = dropdown("↓ Export", {
    id: "cap-export",
    enabled: canShip,
    items: [
      { label: "LEEF (.txt)", onSelect: () => exportAs("leef") },
      { label: "ECS (.jsonl)", onSelect: () => exportAs("ecs") },
      { label: "Both (.zip)", onSelect: () => exportAs("both") },
    ],
  });
  toolbar.pushMenu = pushMenu("↗ Push to SIEM", { id: "cap-push", enabled: canShip, send: pushTo });
  toolbar.addrs = el("span", { class: "tb-note mono", id: "cap-addrs" });
  bar.append(toolbar.start, toolbar.stop, separator(), toolbar.exportMenu.root, toolbar.pushMenu.root, spacer(),
    toolbar.addrs);
  updateToolbar();
}

function schedule() {
  if (state.running && !state.timer) {
    state.timer = setInterval(refreshEvents, EVENTS_POLL_MS);
  } else if (!state.running && state.timer) {
    clearInterval(state.timer);
    state.timer = null;
  }
}

function cycle(list, value) {
  const at = list.indexOf(value);
  return list[(at + 1) % list.length];
}

// The filter chips: the state each one sets and the values it cycles through.
const CHIPS = [
  ["peer", () => ["any", ...[...new Set(state.events.map((e) => e.peer_ip).filter(Boolean))].sort()]],
  ["status", () => STATUSES],
  ["family", () => FAMILIES],
];

// The server's defaults reach the inputs at load and on "Defaults" only, so
// a later save elsewhere never overwrites what the user typed here.
export function setConfig(config, { fill = true } = {}) {
  state.config = config;
  if (fill) fillDefaults();
}

export function init() {
  fillDefaults();
  registerToolbar("capture", renderToolbar);
  onScreenChange((screen) => {
    if (screen === "capture") refreshEvents();
  });
  $("cap-defaults").addEventListener("click", fillDefaults);
  $("cap-filter").addEventListener("input", (ev) => {
    state.filter = ev.target.value;
    state.openIndex = -1;
    renderTable();
  });
  for (const [key, values] of CHIPS) {
    const chip = $(`chip-${key}`);
    chip.addEventListener("click", () => {
      state[key] = cycle(values(), state[key]);
      state.openIndex = -1;
      chip.textContent = `${key}: ${state[key]}`;
      renderTable();
    });
  }
  chrome.onStatus((s) => {
    const wasRunning = state.running;
    state.running = !!s.running;
    $("cap-config").hidden = state.running;
    if (state.running) showError("");
    schedule();
    updateToolbar();
    if (wasRunning && !state.running) refreshEvents();
  });
  chrome.onMetrics(renderStats);
  renderTable(true);
  refreshEvents();
}
