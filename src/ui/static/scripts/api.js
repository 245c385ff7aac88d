// One function per API call. Every failure is an Error whose message is the
// server's own text: the "error" member of a JSON answer, else the raw body,
// else the status text.

function failure(res, text, data) {
  let message = "";
  if (data && typeof data === "object" && typeof data.error === "string") message = data.error;
  else if (text.trim() !== "") message = text.trim();
  else message = res.statusText || `HTTP ${res.status}`;
  const err = new Error(message);
  err.status = res.status;
  return err;
}

async function request(method, path, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    if (body instanceof FormData) {
      init.body = body; // the browser sets the multipart boundary itself
    } else {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
  }
  const res = await fetch(path, init);
  const text = await res.text();
  let data = null;
  if (text !== "") {
    try { data = JSON.parse(text); } catch { data = null; }
  }
  if (res.status < 200 || res.status > 299) throw failure(res, text, data);
  return data;
}

const q = encodeURIComponent;

export const getConfig = () => request("GET", "/api/v1/config");
export const saveConfig = (change) => request("PUT", "/api/v1/config", change);
export const getMetrics = () => request("GET", "/api/v1/metrics");
export const getListenerStatus = () => request("GET", "/api/v1/listener/status");
export const startListener = (udp, tcp) => request("POST", "/api/v1/listener/start", { udp, tcp });
export const stopListener = () => request("POST", "/api/v1/listener/stop");
export const getCaptureEvents = (limit = 100) => request("GET", `/api/v1/capture/events?limit=${q(limit)}`);
export const pushCapture = (targets) => request("POST", "/api/v1/capture/push", { targets });
export const getSamples = () => request("GET", "/api/v1/samples");
export const getSample = (name) => request("GET", `/api/v1/samples?name=${q(name)}`);
export const parseLines = (lines, peerIP, formats) =>
  request("POST", "/api/v1/parse", { lines, peer_ip: peerIP, formats });
export const pushResults = (targets, results) => request("POST", "/api/v1/parse/push", { targets, results });
export const getSIEM = () => request("GET", "/api/v1/siem/settings");
export const saveSIEM = (view) => request("PUT", "/api/v1/siem/settings", view);
export const testSplunk = () => request("POST", "/api/v1/siem/test/splunk");
export const testElastic = () => request("POST", "/api/v1/siem/test/elastic");

export function parseFile(file, peerIP, formats) {
  const form = new FormData();
  form.append("file", file);
  form.append("peer_ip", peerIP);
  form.append("formats", formats.join(","));
  return request("POST", "/api/v1/parse/file", form);
}

// The capture export as bytes with its content type. An answer outside
// 200..299 fails with the response text (or the status text).
export async function exportCapture(format) {
  const res = await fetch(`/api/v1/capture/export?format=${q(format)}`);
  if (res.status < 200 || res.status > 299) throw failure(res, await res.text(), null);
  return { bytes: new Uint8Array(await res.arrayBuffer()), type: res.headers.get("Content-Type") || "" };
}
