// The destinations screen: Splunk and Elastic settings with masked secrets,
// saving and connection tests.
import * as api from "./api.js";
import * as chrome from "./chrome.js";
import { registerToolbar } from "./screen-bus.js";
import { $, toast, toastError } from "./util.js";

const MASK = "***";
const SAVED_PLACEHOLDER = "(saved — re-enter to change)";
const DEFAULTS = { splunkIndex: "main", sourcetype: "quillmarsh:leef", elasticIndex: "logs-quillmarsh" };
const PLACEHOLDERS = { token: "HEC token", key: "API key" };

// Whether the server holds a secret that the empty field stands for.
const saved = { token: false, key: false };

function setSecret(input, value, which) {
  saved[which] = value === MASK;
  input.value = saved[which] ? "" : (value ?? "");
  input.placeholder = saved[which] ? SAVED_PLACEHOLDER : PLACEHOLDERS[which];
}

export function fill(view) {
  const s = (view && view.splunk) || {};
  const e = (view && view.elastic) || {};
  $("splunk-enabled").checked = !!s.enabled;
  $("splunk-url").value = s.url ?? "";
  setSecret($("splunk-token"), s.token, "token");
  $("splunk-index").value = s.index || DEFAULTS.splunkIndex;
  $("splunk-sourcetype").value = s.sourcetype || DEFAULTS.sourcetype;
  $("splunk-insecure").checked = !!s.insecure_skip_tls;
  $("elastic-enabled").checked = !!e.enabled;
  $("elastic-url").value = e.url ?? "";
  setSecret($("elastic-key"), e.api_key, "key");
  $("elastic-index").value = e.index || DEFAULTS.elasticIndex;
  $("elastic-insecure").checked = !!e.insecure_skip_tls;
}

// The secrets go as typed; an empty field over a saved secret sends the mask,
// which the server reads as "keep what you have".
function secret(input, which) {
  if (input.value !== "") return input.value;
  return saved[which] ? MASK : "";
}

export function formView() {
  return {
    splunk: {
      enabled: $("splunk-enabled").checked,
      url: $("splunk-url").value.trim(),
      token: secret($("splunk-token"), "token"),
      index: $("splunk-index").value.trim() || DEFAULTS.splunkIndex,
      sourcetype: $("splunk-sourcetype").value.trim() || DEFAULTS.sourcetype,
      insecure_skip_tls: $("splunk-insecure").checked,
    },
    elastic: {
      enabled: $("elastic-enabled").checked,
      url: $("elastic-url").value.trim(),
      api_key: secret($("elastic-key"), "key"),
      index: $("elastic-index").value.trim() || DEFAULTS.elasticIndex,
      insecure_skip_tls: $("elastic-insecure").checked,
    },
  };
}

function badge(card, text, tone) {
  const b = $(`${card}-badge`);
  b.textContent = text;
  b.className = `badge badge-${tone}`;
}

function message(card, text, error = false) {
  const m = $(`${card}-msg`);
  m.textContent = text;
  m.className = error ? "card-msg msg-err" : "card-msg";
}

async function saveForm() {
  const answer = await api.saveSIEM(formView());
  fill(answer);
  chrome.setSIEM(answer);
  return answer;
}

const NAMES = { splunk: "Splunk", elastic: "Elastic" };

async function save(card) {
  try {
    await saveForm();
    message(card, "Saved.");
    toast(`${NAMES[card]} settings saved.`);
  } catch (err) {
    message(card, err.message, true);
    toastError(err);
  }
}

async function test(card) {
  message(card, "Testing…");
  badge(card, "testing", "muted");
  try {
    await saveForm();
    await (card === "splunk" ? api.testSplunk() : api.testElastic());
    message(card, "Connection OK.");
    badge(card, "connected", "ok");
  } catch (err) {
    message(card, err.message, true);
    badge(card, "error", "err");
  }
}

export async function load() {
  try {
    const view = await api.getSIEM();
    fill(view);
    chrome.setSIEM(view);
  } catch { /* the form stays as it is */ }
}

export function init() {
  registerToolbar("destinations", () => {});
  for (const card of ["splunk", "elastic"]) {
    $(`card-${card}`).addEventListener("submit", (ev) => {
      ev.preventDefault();
      save(card);
    });
    $(`${card}-test`).addEventListener("click", () => test(card));
  }
  setSecret($("splunk-token"), "", "token");
  setSecret($("elastic-key"), "", "key");
  load();
}
