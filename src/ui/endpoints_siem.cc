// The Splunk and Elastic destinations: their settings, connection tests, and
// pushes of lab results or of a finished capture. Nothing here keeps a
// connection or caches a setting between requests: every test and push
// builds fresh clients from what the store holds at that moment. Splunk gets
// LEEF lines, Elastic ECS documents.
#include <map>
#include <spanstream>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "forwarder/elastic.h"
#include "forwarder/hec.h"
#include "lab/process.h"
#include "lab/split.h"
#include "ops/capture.h"
#include "ui/endpoints.h"
#include "ui/json_io.h"
#include "ui/settings.h"

namespace quillmarsh::ui {

namespace {

// Used twice: as the body of a 503 when the server has no store, and as the error of pushLines
// when it is handed a null one.
constexpr std::string_view kNoSettings = "siem settings not available";
constexpr std::string_view kNoTargets = "no targets specified (use splunk and/or elastic)";

// The list is built before the call, so all the decodes in it have run by then, left to right,
// even after one has failed. What is chosen here is only which error is reported: the first in the
// order listed.
base::Status firstError(std::initializer_list<base::Status> all) {
  for (const base::Status& st : all) {
    if (!st) return st;
  }
  return base::Ok();
}

// The body of a settings PUT. Members that are absent stay empty (not at
// their defaults): the store itself decides what an empty value means.
base::Result<SIEMSettingsView> decodeSIEMSettings(const nlohmann::json& body) {
  // The cleared strings are those a fresh view would otherwise fill with defaults. Left in place,
  // a default would reach UpdateSIEM looking like something the client had sent.
  SIEMSettingsView v;
  v.splunk.index.clear();
  v.splunk.sourcetype.clear();
  v.elastic.index.clear();
  auto splunk = objectField(body, "splunk");
  if (!splunk) return base::Fail(splunk.error());
  // A null pointer here is no error: the section is skipped and its config goes to the store as
  // set up above. Elastic is handled the same way, so a PUT may carry one section alone.
  if (const nlohmann::json* s = *splunk) {
    SplunkConfig& c = v.splunk;
    if (auto st = firstError({decodeField(*s, "enabled", c.enabled), decodeField(*s, "url", c.url),
                              decodeField(*s, "token", c.token), decodeField(*s, "index", c.index),
                              decodeField(*s, "sourcetype", c.sourcetype),
                              decodeField(*s, "insecure_skip_tls", c.insecure_skip_tls)});
        !st) {
      return base::Fail(st.error());
    }
  }
  auto elastic = objectField(body, "elastic");
  if (!elastic) return base::Fail(elastic.error());
  if (const nlohmann::json* e = *elastic) {
    ElasticConfig& c = v.elastic;
    if (auto st = firstError({decodeField(*e, "enabled", c.enabled), decodeField(*e, "url", c.url),
                              decodeField(*e, "api_key", c.api_key), decodeField(*e, "index", c.index),
                              decodeField(*e, "insecure_skip_tls", c.insecure_skip_tls)});
        !st) {
      return base::Fail(st.error());
    }
  }
  return v;
}

// Only targets is filled for both push routes; the other members stay empty unless
// decodePushRequest is asked for content. When results and lines are both present, handleParsePush
// uses results and ignores lines.
struct PushRequest {
  std::vector<std::string> targets;
  std::vector<lab::Result> results;
  std::vector<std::string> lines;
  std::string peer_ip;
};

// The "results" member read again with its member order kept, so an ECS
// document a client sends back goes out exactly as it came.
base::Result<std::vector<lab::Result>> decodeResults(std::string_view body) {
  nlohmann::ordered_json doc;
  try {
    std::ispanstream in(std::span<const char>(body.data(), body.size()));
    in >> doc;
  } catch (const nlohmann::json::exception&) {
    return std::vector<lab::Result>{};  // the caller decoded the body already
  }
  if (!doc.is_object()) return std::vector<lab::Result>{};
  const nlohmann::ordered_json* found = nullptr;
  if (auto exact = doc.find("results"); exact != doc.end()) {
    found = &*exact;
  } else {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (base::EqualFoldSimple(it.key(), "results")) {
        found = &it.value();
        break;
      }
    }
  }
  std::vector<lab::Result> out;
  if (found == nullptr || found->is_null()) return out;
  if (!found->is_array()) {
    return base::Fail("json: cannot unmarshal " + std::string(jsonTypeName(nlohmann::json(*found))) +
                      " into field \"results\" of type array");
  }
  for (size_t i = 0; i < found->size(); ++i) {
    auto r = lab::ResultFromJSON((*found)[i]);
    if (!r) return base::Fail("json: results[" + std::to_string(i) + "]: " + r.error().message());
    out.push_back(std::move(*r));
  }
  return out;
}

// decodeJSONBody must come first: decodeResults turns a parse error into an empty list and relies
// on the body having been checked. With with_content false, as for a capture push, only targets is
// read, so a malformed results or lines member goes unnoticed.
base::Result<PushRequest> decodePushRequest(std::string_view raw, bool with_content) {
  auto body = decodeJSONBody(raw, "push request");
  if (!body) return base::Fail(body.error());
  PushRequest pr;
  if (auto st = decodeField(*body, "targets", pr.targets); !st) return base::Fail(st.error());
  if (!with_content) return pr;
  if (auto st = firstError({decodeField(*body, "lines", pr.lines),
                            decodeField(*body, "peer_ip", pr.peer_ip)});
      !st) {
    return base::Fail(st.error());
  }
  auto results = decodeResults(raw);
  if (!results) return base::Fail(results.error());
  pr.results = std::move(*results);
  return pr;
}

Response writePushResult(const PushResult& r) {
  return writeJSON([&](base::JsonWriter& w) { WriteJSON(w, r); });
}

TargetResult fromSend(const forwarder::SendResult& s) {
  return TargetResult{.sent = s.Sent, .failed = s.Failed, .error = s.Error};
}

forwarder::SplunkHEC splunkClient(const SplunkConfig& c) {
  return forwarder::SplunkHEC{.URL = c.url,
                              .Token = c.token,
                              .Index = c.index,
                              .Sourcetype = c.sourcetype,
                              .InsecureSkipTLS = c.insecure_skip_tls};
}

forwarder::ElasticBulk elasticClient(const ElasticConfig& c) {
  return forwarder::ElasticBulk{.URL = c.url,
                                .APIKey = c.api_key,
                                .Index = c.index,
                                .InsecureSkipTLS = c.insecure_skip_tls};
}

// The error member is written only when there is one, so three delivered events with no failure
// give {"sent":3,"failed":0}.
void writeTarget(base::JsonWriter& w, std::string_view name, const TargetResult& t) {
  w.Key(name);
  w.BeginObject();
  w.Member("sent", t.sent);
  w.Member("failed", t.failed);
  if (!t.error.empty()) w.Member("error", t.error);
  w.EndObject();
}

}  // namespace

// A destination that was not asked for is left out of the object altogether. One that was asked
// for but is disabled or lacks credentials does appear, with its error.
void WriteJSON(base::JsonWriter& w, const PushResult& r) {
  w.BeginObject();
  if (r.splunk) writeTarget(w, "splunk", *r.splunk);
  if (r.elastic) writeTarget(w, "elastic", *r.elastic);
  w.EndObject();
}

bool wantsTarget(const std::vector<std::string>& targets, std::string_view name) {
  for (const std::string& t : targets) {
    if (base::EqualFoldSimple(base::TrimSpace(t), name)) return true;
  }
  return false;
}

// The problems of one destination go into its own TargetResult and do not stop the other, so a
// disabled Splunk still lets Elastic receive its documents. The call as a whole fails only for a
// null store or when neither destination was named. The sends run one after the other, Splunk
// first, on the calling thread.
base::Result<PushResult> pushLines(const SettingsStore* store, const std::vector<std::string>& targets,
                                   const std::vector<std::string>& leef,
                                   const std::vector<std::string>& ecs) {
  if (store == nullptr) return base::Fail(std::string(kNoSettings));
  // One read serves both destinations, so a settings change during the Splunk send does not affect
  // the Elastic send that follows.
  const SIEMSettingsView s = store->Get();
  PushResult out;
  if (wantsTarget(targets, "splunk")) {
    // The enabled check comes first, so a destination that is both off and incomplete is reported
    // as not enabled.
    if (!s.splunk.enabled) {
      out.splunk = TargetResult{.error = "splunk not enabled"};
    } else if (s.splunk.url.empty() || s.splunk.token.empty()) {
      out.splunk = TargetResult{.error = "splunk url and token required"};
    } else {
      out.splunk = fromSend(splunkClient(s.splunk).SendEvents(leef));
    }
  }
  if (wantsTarget(targets, "elastic")) {
    if (!s.elastic.enabled) {
      out.elastic = TargetResult{.error = "elastic not enabled"};
    } else if (s.elastic.url.empty() || s.elastic.api_key.empty()) {
      out.elastic = TargetResult{.error = "elastic url and api key required"};
    } else {
      out.elastic = fromSend(elasticClient(s.elastic).SendDocuments(ecs));
    }
  }
  // Reached with both empty when the target list is empty or holds only unknown names.
  if (!out.splunk && !out.elastic) return base::Fail(std::string(kNoTargets));
  return out;
}

// Collects the two encodings separately, so the lists can differ in length and one may even be
// empty while the other is sent. Entries that are not OK are dropped without being counted as
// failed.
base::Result<PushResult> PushLabResults(const std::vector<lab::Result>& results,
                                        const taxonomy::Catalog* catalog, const SettingsStore* store,
                                        const std::vector<std::string>& targets) {
  if (results.empty()) return base::Fail("no results to push");
  // These names are also the keys looked up in the encoder's output below; the two must stay the
  // same.
  static const std::vector<std::string> kFormats = {"leef", "ecs"};
  std::vector<std::string> leef, ecs;
  for (const lab::Result& r : results) {
    if (!r.OK) continue;
    std::string l = r.LEEF;
    std::string e = r.ECS;
    // A result sent back by a client may carry its event without the
    // encoded forms; those are made here rather than refused.
    if (r.Event && catalog != nullptr && (l.empty() || e.empty())) {
      // Both formats are encoded even if one is missing, but only an empty string is replaced. A
      // result that has its LEEF but no ECS keeps the LEEF it came with and gains a new ECS. If
      // the encoder returns no entry for a format, the lookup yields an empty string and that
      // format is skipped.
      std::map<std::string, std::string> enc = lab::EncodeOutputs(*r.Event, catalog, kFormats);
      if (l.empty()) l = enc["leef"];
      if (e.empty()) e = enc["ecs"];
    }
    if (!l.empty()) leef.push_back(std::move(l));
    if (!e.empty()) ecs.push_back(std::move(e));
  }
  if (leef.empty() && ecs.empty()) return base::Fail("no encoded events to push");
  return pushLines(store, targets, leef, ecs);
}

base::Result<PushResult> PushCapture(const ops::CaptureSession* capture, const SettingsStore* store,
                                     const std::vector<std::string>& targets) {
  if (capture == nullptr) return base::Fail("capture not available");
  // handleCapturePush recognises this case by the words "stop listener" and answers 409; rewording
  // the message would turn that into a 500.
  if (capture->Active()) return base::Fail("stop listener before push");
  // Returned as the ErrCaptureEmpty value, not as new text, so that the handler can test for it
  // with Is and answer 404.
  if (capture->Stats().Count == 0) return base::Fail(ops::ErrCaptureEmpty);
  return pushLines(store, targets, capture->AllLEEF(), capture->AllECS());
}

Response handleSIEMSettings(const Config& cfg, const Request& req) {
  if (!cfg.Settings) return PlainError(503, kNoSettings);
  if (req.method == "GET") {
    // Replies are built from GetMasked; the plain Get serves the push and test code, which needs
    // the token and API key themselves.
    SIEMSettingsView v = cfg.Settings->GetMasked();
    return writeJSON([&](base::JsonWriter& w) { WriteJSON(w, v); });
  }
  if (req.method != "PUT") return methodNotAllowed();
  auto body = decodeJSONBody(req.body, "SIEM settings");
  if (!body) return PlainError(400, body.error().message());
  auto view = decodeSIEMSettings(*body);
  if (!view) return PlainError(400, view.error().message());
  // A body that cannot be decoded is the client's error, 400, and never reaches the store; a
  // failure to update the store is the server's, 500.
  if (base::Status st = cfg.Settings->UpdateSIEM(std::move(*view)); !st) {
    return PlainError(500, st.error().message());
  }
  // Read back from the store instead of echoing the body, so the client sees what was kept,
  // including what the store made of empty values.
  SIEMSettingsView v = cfg.Settings->GetMasked();
  return writeJSON([&](base::JsonWriter& w) { WriteJSON(w, v); });
}

namespace {

// A failed ping becomes 502 because the fault lies between this server and the destination, not in
// the client's request.
Response answerPing(base::Status st) {
  if (!st) return writeJSONError(502, st.error().message());
  return writeJSON([](base::JsonWriter& w) {
    w.BeginObject();
    w.Member("status", "ok");
    w.EndObject();
  });
}

}  // namespace

// The request body is not read: the test uses the stored settings, so edited values must be saved
// with a PUT before they can be tested.
Response handleSIEMTestSplunk(const Config& cfg, const Request& req) {
  if (req.method != "POST") return methodNotAllowed();
  if (!cfg.Settings) return PlainError(503, kNoSettings);
  // Whether the destination is enabled does not matter: a user checks the
  // connection before turning it on.
  SplunkConfig c = cfg.Settings->Get().splunk;
  if (c.url.empty() || c.token.empty()) return writeJSONError(400, "splunk url and token required");
  return answerPing(splunkClient(c).Ping());
}

Response handleSIEMTestElastic(const Config& cfg, const Request& req) {
  if (req.method != "POST") return methodNotAllowed();
  if (!cfg.Settings) return PlainError(503, kNoSettings);
  ElasticConfig c = cfg.Settings->Get().elastic;
  // The same requirement as in pushLines, checked before any client is built, so incomplete
  // settings give 400 and not a 502 from a failed connection.
  if (c.url.empty() || c.api_key.empty()) {
    return writeJSONError(400, "elastic url and api key required");
  }
  return answerPing(elasticClient(c).Ping());
}

// Takes either finished results or raw lines, which it first runs through the lab; both then go
// through PushLabResults. A destination that refuses the events does not make the request fail:
// its error is part of the written result.
Response handleParsePush(const Config& cfg, const Request& req) {
  if (req.method != "POST") return methodNotAllowed();
  if (!cfg.Settings) return PlainError(503, kNoSettings);
  auto pr = decodePushRequest(req.body, true);
  if (!pr) return PlainError(400, pr.error().message());
  std::vector<lab::Result> results = std::move(pr->results);
  if (results.empty()) {
    if (pr->lines.empty()) return PlainError(400, "results or lines required");
    lab::Options opts;
    opts.PeerIP = pr->peer_ip;
    opts.Taxonomy = cfg.Taxonomy;
    opts.Inventory = cfg.Inventory;
    opts.ThreatIntel = cfg.ThreatIntel;
    // Both destinations' formats, whatever the server's defaults: CEF has no
    // destination here.
    opts.Formats = {"leef", "ecs"};
    opts.RedactPassword = cfg.Redact;
    // Records that fail to parse are added as well; PushLabResults drops them by their OK flag,
    // and if nothing is left it fails with "no encoded events to push".
    for (const std::string& rec : lab::SplitParseLines(pr->lines)) {
      results.push_back(lab::ProcessLine(rec, opts));
    }
  }
  auto pushed = PushLabResults(results, cfg.Taxonomy.get(), cfg.Settings.get(), pr->targets);
  if (!pushed) return writeJSONError(400, pushed.error().message());
  return writePushResult(*pushed);
}

Response handleCapturePush(const Config& cfg, const Request& req) {
  if (req.method != "POST") return methodNotAllowed();
  if (!cfg.Capture || !cfg.Settings) return PlainError(503, "capture or siem settings not available");
  auto pr = decodePushRequest(req.body, false);
  if (!pr) return PlainError(400, pr.error().message());
  auto pushed = PushCapture(cfg.Capture.get(), cfg.Settings.get(), pr->targets);
  if (!pushed) {
    const base::Error& err = pushed.error();
    // An empty capture is told by its error value, a running listener by its message text, so the
    // wording in PushCapture is part of this mapping.
    int status = err.Is(ops::ErrCaptureEmpty)                  ? 404
                 : base::Contains(err.message(), "stop listener") ? 409
                                                                  : 500;
    return writeJSONError(status, err.message());
  }
  return writePushResult(*pushed);
}

}  // namespace quillmarsh::ui
