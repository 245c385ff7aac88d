// Starting and stopping the interactive listener, and reading and exporting
// what its capture recorded.
#include "base/strings.h"
#include "ops/capture.h"
#include "ui/endpoints.h"
#include "ui/json_io.h"
#include "ui/listener.h"
#include "ui/settings.h"

namespace quillmarsh::ui {

namespace {

// The status is read from the controller when the answer is written, so start and stop report the
// state that their own action left behind.
Response writeStatus(const ListenerController& ctl) {
  ListenerStatus st = ctl.Status();
  return writeJSON([&](base::JsonWriter& w) { WriteJSON(w, st); });
}

}  // namespace

Response handleListenerStatus(const Config& cfg, const Request& req) {
  if (req.method != "GET") return methodNotAllowed();
  // Without a controller this route still answers, with a default-constructed status, while start
  // and stop give 503.
  if (!cfg.Listener) {
    return writeJSON([](base::JsonWriter& w) { WriteJSON(w, ListenerStatus{}); });
  }
  return writeStatus(*cfg.Listener);
}

Response handleListenerStart(const Config& cfg, const Request& req) {
  if (req.method != "POST") return methodNotAllowed();
  if (!cfg.Listener) return PlainError(503, "listener control not available");
  auto body = decodeJSONBody(req.body, "listener request");
  if (!body) return PlainError(400, body.error().message());
  ListenerRequest lr;
  // The braced list decodes every field, in this order, before the first check runs. The first
  // failure in list order is the one reported, and the half-filled request is dropped before it
  // reaches the controller.
  for (base::Status st : {decodeField(*body, "udp", lr.udp), decodeField(*body, "tcp", lr.tcp),
                          decodeField(*body, "tls_addr", lr.tls_addr),
                          decodeField(*body, "tls_cert", lr.tls_cert),
                          decodeField(*body, "tls_key", lr.tls_key),
                          decodeField(*body, "client_ca", lr.client_ca),
                          decodeField(*body, "allowlist", lr.allowlist)}) {
    if (!st) return PlainError(400, st.error().message());
  }
  // Defaults apply only when all three addresses are empty. A request naming just tcp leaves udp
  // and tls_addr empty, so naming one address is how a client leaves the others out. TLS has no
  // stored setting here and comes from the receiver configuration. Certificates and allowlist stay
  // as the request gave them.
  if (lr.udp.empty() && lr.tcp.empty() && lr.tls_addr.empty()) {
    const receiver::Config& rc = cfg.DefaultReceiver;
    lr.udp = cfg.Settings ? cfg.Settings->DefaultUDP() : rc.UDPAddr;
    lr.tcp = cfg.Settings ? cfg.Settings->DefaultTCP() : rc.TCPAddr;
    lr.tls_addr = rc.TLSAddr;
  }
  if (base::Status st = cfg.Listener->Start(lr); !st) {
    return writeJSONError(st.error().Is(ErrNoListenerAddrs) ? 400 : 409, st.error().message());
  }
  return writeStatus(*cfg.Listener);
}

Response handleListenerStop(const Config& cfg, const Request& req) {
  if (req.method != "POST") return methodNotAllowed();
  if (!cfg.Listener) return PlainError(503, "listener control not available");
  // Stopping a listener that is already stopped counts as success, so a repeated POST gets the
  // current status instead of an error.
  if (base::Status st = cfg.Listener->Stop(); !st && !st.error().Is(ErrListenerStopped)) {
    return writeJSONError(500, st.error().message());
  }
  return writeStatus(*cfg.Listener);
}

Response handleCaptureEvents(const Config& cfg, const Request& req) {
  if (req.method != "GET") return methodNotAllowed();
  Query q(SplitTarget(req.target).raw_query);
  int64_t limit = intParam(q, "limit", 100);
  int64_t offset = intParam(q, "offset", 0);
  std::vector<ops::CapturedEvent> events;
  ops::CaptureStats stats;
  // Without a capture the answer keeps its shape: an empty events array and default stats.
  if (cfg.Capture) {
    events = cfg.Capture->List(limit, offset);
    stats = cfg.Capture->Stats();
  }
  return writeJSON([&](base::JsonWriter& w) {
    w.BeginObject();
    w.Key("events");
    w.BeginArray();
    for (const ops::CapturedEvent& e : events) WriteJSON(w, e);
    w.EndArray();
    w.Key("stats");
    WriteJSON(w, stats);
    w.EndObject();
  });
}

Response handleCaptureExport(const Config& cfg, const Request& req) {
  if (req.method != "GET") return methodNotAllowed();
  if (!cfg.Capture) return PlainError(503, "capture not available");
  // This check comes before the format is looked at, so during a running capture even an unknown
  // format gets 409.
  if (cfg.Capture->Active()) return PlainError(409, "stop listener before export");
  std::string format = Query(SplitTarget(req.target).raw_query).Get("format");
  if (format.empty()) format = "leef";

  // Each known format sets body, content type and file name together. An unknown one returns at
  // once, so body is tested only after an export has run.
  base::Result<std::string> body;
  std::string content_type, filename;
  if (format == "leef") {
    body = cfg.Capture->ExportLEEF();
    content_type = "text/plain; charset=utf-8";
    filename = "capture.leef.txt";
  } else if (format == "ecs") {
    body = cfg.Capture->ExportECS();
    content_type = "application/x-ndjson";
    filename = "capture.ecs.jsonl";
  } else if (format == "both") {
    body = cfg.Capture->ExportZip();
    content_type = "application/zip";
    filename = "capture.zip";
  } else {
    return PlainError(400, "format must be leef, ecs, or both");
  }
  if (!body) {
    // An empty capture is told apart as 404; other export failures are 500.
    if (body.error().Is(ops::ErrCaptureEmpty)) return PlainError(404, body.error().message());
    return PlainError(500, body.error().message());
  }
  Response r;
  r.Set("Content-Type", content_type);
  // The file name is one of the three constants above, so it needs no escaping inside the quotes.
  r.Set("Content-Disposition", "attachment; filename=\"" + filename + "\"");
  r.body = std::move(*body);
  return r;
}

}  // namespace quillmarsh::ui
