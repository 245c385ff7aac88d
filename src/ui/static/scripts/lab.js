// The parser lab: paste, sample or upload lines, see every stage of their
// normalisation, export and push the results.
import * as api from "./api.js";
import { registerToolbar } from "./screen-bus.js";
import { $, el, dropdown, pushMenu, separator, spacer, toastError, saveExport, makePusher, tabKeys } from "./util.js";

const DEFAULT_PEER = "10.0.0.1";
const FORMAT_ORDER = ["leef", "ecs", "cef"];
const WINDOWS_NS = "schemas.microsoft.com/win/2004/08/events/event";

const state = { results: [], samplesLoaded: false };
const toolbar = { exportMenu: null, pushMenu: null, summary: null };
const push = makePusher();

// A paste that is one Windows event export (XML without syslog framing) goes
// to the server whole, which splits it into events itself; anything else is
// sent line by line.
export function splitPaste(text) {
  const isExport = text.includes(WINDOWS_NS) && /<Events?[\s>]/.test(text) &&
    !text.split(/\r?\n/).some((line) => /^<\d+>/.test(line.trimStart()));
  if (isExport) return [text];
  return text.split(/\r?\n/).map((l) => l.trim()).filter((l) => l !== "");
}

export function selectedFormats() {
  const on = FORMAT_ORDER.filter((f) => document.querySelector(`.chip.toggle[data-format="${f}"]`)
    ?.getAttribute("aria-pressed") === "true");
  return on.length ? on : ["leef", "ecs"];
}

function counts(results) {
  let parsed = 0, unknown = 0, errors = 0;
  for (const r of results) {
    if (r.status === "parsed") parsed++;
    else if (r.status === "unknown") unknown++;
    else if (r.status === "error" || !r.status) errors++;
  }
  return { parsed, unknown, errors };
}

function summaryText(results) {
  if (!results.length) return "";
  const c = counts(results);
  return `${c.parsed} parsed · ${c.unknown} unknown · ${c.errors} errors`;
}

const pretty = (v) => JSON.stringify(v, null, 2);

function ecsText(ecs, indent) {
  if (ecs === undefined || ecs === null || ecs === "") return "";
  if (typeof ecs === "string") return ecs;
  return indent ? pretty(ecs) : JSON.stringify(ecs);
}

function resultCard(r, index, open) {
  const code = r.event && r.event["event.code"] ? r.event["event.code"] : "—";
  const cls = r.status === "parsed" ? "badge-ok" : r.status === "unknown" ? "badge-warn" : "badge-err";
  const klass = [r.class && r.class.family, r.class && r.class.parser_id].filter(Boolean).join(" / ");
  const bodyId = `lab-card-body-${index}`;
  const head = el("button", { type: "button", class: "result-head", "aria-expanded": open ? "true" : "false",
    "aria-controls": bodyId },
  el("span", { class: `badge ${cls}` }, r.status || "error"),
  el("span", { class: "mono result-code" }, code),
  el("span", { class: "mono result-class" }, klass));
  const tabsSpec = [
    ["Canonical", () => (r.event ? pretty(r.event) : "(no canonical event)")],
    ["LEEF", () => r.leef || "(no LEEF)"],
    ["CEF", () => r.cef || "(no CEF)"],
    ["Elastic (ECS)", () => ecsText(r.ecs, true) || "(no ECS)"],
    ["Raw", () => r.raw ?? ""],
  ];
  const tabs = el("div", { class: "tabs", role: "tablist", "aria-label": "Result stages" });
  const pre = el("pre", { class: "code", role: "tabpanel", tabindex: "0" });
  const show = (i) => {
    [...tabs.children].forEach((b, j) => {
      b.setAttribute("aria-selected", i === j ? "true" : "false");
      b.tabIndex = i === j ? 0 : -1;
    });
    pre.textContent = tabsSpec[i][1]();
  };
  tabsSpec.forEach(([label], i) => tabs.append(el("button", { type: "button", class: "tab", role: "tab",
    onclick: () => show(i) }, label)));
  tabs.addEventListener("keydown", tabKeys);
  show(0);
  const body = el("div", { class: "result-body", id: bodyId, hidden: !open }, tabs, pre);
  if (r.errors && r.errors.length) {
    body.append(el("div", { class: "result-errors" }, el("span", { class: "badge badge-err" }, r.errors.join("; "))));
  }
  head.addEventListener("click", () => {
    body.hidden = !body.hidden;
    head.setAttribute("aria-expanded", body.hidden ? "false" : "true");
  });
  return el("article", { class: "result" }, head, body);
}

function showMessage(text, error = false) {
  $("lab-results").replaceChildren(el("p", { class: error ? "empty msg-err" : "empty" }, text));
}

function setResults(results) {
  state.results = Array.isArray(results) ? results : [];
  if (!state.results.length) {
    showMessage("No records in the input.");
  } else {
    $("lab-results").replaceChildren(...state.results.map((r, i) => resultCard(r, i, i === 0)));
  }
  updateToolbar();
}

function peer() {
  return $("lab-peer").value.trim();
}

async function parse() {
  const text = $("lab-input").value.trim();
  if (!text) return;
  state.results = [];
  updateToolbar();
  showMessage("Parsing…");
  try {
    const answer = await api.parseLines(splitPaste(text), peer() || DEFAULT_PEER, selectedFormats());
    setResults(answer && answer.results);
  } catch (err) {
    showMessage(err.message, true);
  }
}

async function upload(file) {
  state.results = [];
  updateToolbar();
  showMessage("Parsing file…");
  try {
    const answer = await api.parseFile(file, peer(), selectedFormats());
    setResults(answer && answer.results);
  } catch (err) {
    showMessage(err.message, true);
  }
}

async function fillSamples(menu) {
  if (state.samplesLoaded) return true;
  try {
    const answer = await api.getSamples();
    const names = (answer && Array.isArray(answer.samples) ? answer.samples : []).map((s) => s.name);
    state.samplesLoaded = true;
    menu.setItems(names.length
      ? names.map((name) => ({ label: name, onSelect: () => loadSample(name) }))
      : [{ label: "(no samples)", disabled: true }]);
    return true;
  } catch (err) {
    toastError(err);
    return false;
  }
}

async function loadSample(name) {
  try {
    const answer = await api.getSample(name);
    $("lab-input").value = answer && typeof answer.content === "string" ? answer.content : "";
    $("lab-input").focus();
  } catch (err) {
    toastError(err);
  }
}

function exportLEEF() {
  const text = state.results.map((r) => r.leef).filter((v) => typeof v === "string" && v !== "").join("\n");
  return saveExport({ filename: "lab.leef.txt", content: text, type: "text/plain", title: "Export LEEF",
    filter: { displayName: "LEEF text", pattern: "*.txt" } });
}

function exportECS() {
  const text = state.results.map((r) => ecsText(r.ecs, false)).filter((v) => v !== "").join("\n");
  return saveExport({ filename: "lab.ecs.jsonl", content: text, type: "application/x-ndjson",
    title: "Export ECS", filter: { displayName: "ECS JSONL", pattern: "*.jsonl" } });
}

function pushTo(targets) {
  const results = state.results;
  push(() => api.pushResults(targets, results));
}

function updateToolbar() {
  if (toolbar.exportMenu) toolbar.exportMenu.refresh();
  if (toolbar.pushMenu) toolbar.pushMenu.refresh();
  if (toolbar.summary) toolbar.summary.textContent = summaryText(state.results);
}

function renderToolbar(bar) {
  const hasResults = () => state.results.length > 0;
  const parseBtn = el("button", { type: "button", class: "btn primary", id: "lab-parse", onclick: parse }, "Parse");
  const samples = dropdown("▾ Load sample", { id: "lab-samples", fill: fillSamples });
  state.samplesLoaded = false;
  const uploadBtn = el("button", { type: "button", class: "btn", id: "lab-upload", onclick: () => $("lab-file").click() },
    el("span", { class: "glyph", "aria-hidden": "true" }, "📁"), "Upload");
  toolbar.exportMenu = dropdown("↓ Export", {
    id: "lab-export",
    enabled: hasResults,
    items: [
      { label: "LEEF (.txt)", onSelect: exportLEEF },
      { label: "ECS (.jsonl)", onSelect: exportECS },
    ],
  });
  toolbar.pushMenu = pushMenu("↗ Push", { id: "lab-push", enabled: hasResults, send: pushTo });
  toolbar.summary = el("span", { class: "tb-note", id: "lab-summary" });
  bar.append(parseBtn, samples.root, uploadBtn, separator(), toolbar.exportMenu.root, toolbar.pushMenu.root, spacer(),
    toolbar.summary);
  updateToolbar();
}

export function init() {
  registerToolbar("lab", renderToolbar);
  for (const chip of document.querySelectorAll(".chip.toggle[data-format]")) {
    chip.addEventListener("click", () => {
      chip.setAttribute("aria-pressed", chip.getAttribute("aria-pressed") === "true" ? "false" : "true");
    });
  }
  $("lab-file").addEventListener("change", (ev) => {
    const file = ev.target.files && ev.target.files[0];
    ev.target.value = ""; // the same file can be chosen again
    if (file) upload(file);
  });
  $("lab-input").addEventListener("keydown", (ev) => {
    if (ev.key === "Enter" && (ev.ctrlKey || ev.metaKey)) {
      ev.preventDefault();
      parse();
    }
  });
}
