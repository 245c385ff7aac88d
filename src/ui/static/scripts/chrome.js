// The frame around the screens: listener status and metrics polling, the
// parse rate, the status bar and the rail counts.
import * as api from "./api.js";
import { $, formatNumber, formatRate } from "./util.js";

export const STATUS_POLL_MS = 2000;
export const METRICS_POLL_MS = 2000;

const statusListeners = [];
const metricsListeners = [];
let status = null;
let rate = null;
let previous = null; // {parsed, at}

export const getStatus = () => status;

export function onStatus(fn) {
  statusListeners.push(fn);
}

export function onMetrics(fn) {
  metricsListeners.push(fn);
}

export function listenerAddresses(s) {
  if (!s) return "";
  const parts = [];
  if (s.udp) parts.push(`udp ${s.udp}`);
  if (s.tcp) parts.push(`tcp ${s.tcp}`);
  if (s.tls_addr) parts.push(`tls ${s.tls_addr}`);
  return parts.join(" · ");
}

// A fresh status, from a poll or from a start or stop answer, reaches the
// status bar and every listener at once.
export function setStatus(next) {
  if (!next || typeof next !== "object") return;
  status = next;
  const dot = $("sb-dot");
  dot.className = "dot" + (next.last_error ? " dot-err" : next.running ? " dot-ok" : "");
  $("sb-state").textContent = next.running ? "Listening" : "Stopped";
  $("sb-addrs").textContent = listenerAddresses(next);
  const count = next.capture && next.capture.count > 0 ? next.capture.count : 0;
  $("count-capture").textContent = count ? formatNumber(count) : "";
  for (const fn of statusListeners) fn(next);
}

// The rate follows the "parsed" counter between two answers; a counter that
// went back (a restarted server) keeps the rate shown before.
export function takeMetrics(next, at = Date.now()) {
  if (!next || typeof next !== "object") return;
  const parsed = typeof next.parsed === "number" ? next.parsed : null;
  if (parsed !== null) {
    if (previous) {
      const seconds = (at - previous.at) / 1000;
      const diff = parsed - previous.parsed;
      if (seconds > 0 && diff >= 0) rate = diff / seconds;
    }
    previous = { parsed, at };
  }
  $("sb-rate").textContent = formatRate(rate);
  $("sb-errors").textContent = `${formatNumber(next.errors ?? 0)} errors`;
  for (const fn of metricsListeners) fn(next, rate);
}

export function setSIEM(view) {
  if (!view || typeof view !== "object") return;
  const splunk = !!(view.splunk && view.splunk.enabled);
  const elastic = !!(view.elastic && view.elastic.enabled);
  $("sb-splunk").textContent = `Splunk: ${splunk ? "enabled" : "off"}`;
  $("sb-elastic").textContent = `Elastic: ${elastic ? "enabled" : "off"}`;
  const n = (splunk ? 1 : 0) + (elastic ? 1 : 0);
  $("count-destinations").textContent = n ? String(n) : "";
}

// Polls that fail stay silent and try again on the next tick.
export async function refreshStatus() {
  try {
    setStatus(await api.getListenerStatus());
  } catch { /* next tick */ }
}

export async function refreshMetrics() {
  try {
    takeMetrics(await api.getMetrics());
  } catch { /* next tick */ }
}

export function startPolling() {
  refreshStatus();
  refreshMetrics();
  setInterval(refreshStatus, STATUS_POLL_MS);
  setInterval(refreshMetrics, METRICS_POLL_MS);
}
