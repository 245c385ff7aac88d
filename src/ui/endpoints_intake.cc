// The intake routes of the headless API: open a session, watch it, cancel
// it, finalize it. The handlers only translate between HTTP and the intake
// manager, which locks for itself.
#include <optional>

#include "base/strings.h"
#include "intake/manager.h"
#include "ui/endpoints.h"
#include "ui/json_io.h"

namespace quillmarsh::ui {

namespace {

// Whether the client sent a body to decode: a declared non-zero length, or a
// body without a declared length (chunked). A request with neither is read
// as "no body", so a bare POST takes every default.
bool hasBody(const Request& req) {
  if (req.HasHeader("Content-Length")) {
    std::optional<int64_t> n = base::ParseInt(base::TrimSpace(req.Header("Content-Length")));
    return !n || *n != 0;
  }
  return req.HasHeader("Transfer-Encoding") || !req.body.empty();
}

// An integer member, absent or null leaving `out` unset. A number with a
// fraction or exponent, one outside 64 bits, or any other type is refused,
// as a JSON integer field refuses them.
bool decodeInt(const nlohmann::json& obj, std::string_view field, std::optional<int64_t>& out) {
  const nlohmann::json* v = findField(obj, field);
  if (v == nullptr) return true;
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(v->get<uint64_t>());
    return true;
  }
  if (!v->is_number_integer()) return false;
  out = v->get<int64_t>();
  return true;
}

bool decodeOptionalBool(const nlohmann::json& obj, std::string_view field,
                        std::optional<bool>& out) {
  const nlohmann::json* v = findField(obj, field);
  if (v == nullptr) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

Response invalidJSON() { return writeJSONError(400, "invalid json"); }

Response writeView(const intake::ListenerView& v) {
  return writeJSON([&](base::JsonWriter& w) { intake::WriteJSON(w, v); });
}

}  // namespace

Response writeIntakeError(const base::Error& err) {
  int status = 500;
  if (err.Is(intake::ErrSessionNotFound) || err.Is(intake::ErrInvalidSessionID)) {
    status = 404;
  } else if (err.Is(intake::ErrTooManySessions)) {
    status = 429;
  } else if (err.Is(intake::ErrNoPortsAvailable) || err.Is(intake::ErrManagerClosed)) {
    status = 503;
  } else if (err.Is(intake::ErrCaptureEmpty) || err.Is(intake::ErrInvalidTTL) ||
             err.Is(intake::ErrInvalidState) || err.Is(intake::ErrInvalidFormats)) {
    status = 400;
  } else if (err.message().find("bind") != std::string::npos ||
             err.message().find("address already in use") != std::string::npos) {
    status = 409;
  }
  return writeJSONError(status, err.message());
}

Response handleIntakeCreate(const Config& cfg, const Request& req, const PathParams&) {
  std::optional<int64_t> ttl;
  if (hasBody(req)) {
    auto body = decodeJSONBody(req.body, "intake create request");
    if (!body || !decodeInt(*body, "ttl_seconds", ttl)) return invalidJSON();
  }
  base::Result<intake::ListenerView> v = cfg.Intake->Create(ttl);
  if (!v) return writeIntakeError(v.error());
  return writeView(*v);
}

Response handleIntakeGet(const Config& cfg, const Request&, const PathParams& params) {
  base::Result<intake::ListenerView> v = cfg.Intake->Get(params.at("id"));
  if (!v) return writeIntakeError(v.error());
  return writeView(*v);
}

Response handleIntakeCancel(const Config& cfg, const Request&, const PathParams& params) {
  base::Result<intake::ListenerView> v = cfg.Intake->Cancel(params.at("id"));
  if (!v) return writeIntakeError(v.error());
  return writeView(*v);
}

Response handleIntakeFinalize(const Config& cfg, const Request& req, const PathParams& params) {
  const std::string& id = params.at("id");
  intake::FinalizeRequest fr;
  if (hasBody(req)) {
    auto body = decodeJSONBody(req.body, "intake finalize request");
    if (!body) return invalidJSON();
    for (bool ok : {decodeField(*body, "bucket", fr.bucket).has_value(),
                    decodeField(*body, "storage_path", fr.storage_path).has_value(),
                    decodeField(*body, "filename", fr.filename).has_value(),
                    decodeOptionalBool(*body, "convert_to_leef", fr.convert_to_leef),
                    decodeField(*body, "formats", fr.formats).has_value()}) {
      if (!ok) return invalidJSON();
    }
  }
  base::Result<intake::FinalizeResponse> out = cfg.Intake->Finalize(id, fr);
  if (!out) return writeIntakeError(out.error());
  return writeJSON([&](base::JsonWriter& w) { intake::WriteJSON(w, *out); });
}

}  // namespace quillmarsh::ui
