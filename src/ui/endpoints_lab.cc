// Health, counters, live events, samples, general settings and the parser
// lab over HTTP. The lab endpoints only read and compute: nothing they do
// reaches the sinks, the counters, the live ring or the capture.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "lab/process.h"
#include "lab/split.h"
#include "ops/capture.h"
#include "ops/metrics.h"
#include "ops/ring.h"
#include "ui/batch.h"
#include "ui/endpoints.h"
#include "ui/json_io.h"
#include "ui/listener.h"
#include "ui/multipart.h"
#include "ui/parse_request.h"
#include "ui/settings.h"

namespace quillmarsh::ui {

namespace fs = std::filesystem;

Response methodNotAllowed() { return PlainError(405, "method not allowed"); }

int64_t intParam(const Query& q, std::string_view name, int64_t fallback) {
  // There is no range check: a parsed number is returned as it is, so limit=0 gives 0 and not the
  // fallback.
  std::optional<int64_t> v = base::ParseInt(q.Get(name));
  return v ? *v : fallback;
}

std::vector<std::string> defaultFormats(const Config& cfg) {
  if (cfg.APIOnly) return {"leef", "ecs"};
  return {"leef", "cef", "ecs"};
}

namespace {

lab::Options labOpts(const Config& cfg, std::string peer_ip, std::vector<std::string> formats) {
  lab::Options o;
  o.PeerIP = std::move(peer_ip);
  o.Taxonomy = cfg.Taxonomy;
  o.Inventory = cfg.Inventory;
  o.ThreatIntel = cfg.ThreatIntel;
  // An empty list means the client named no format, so it cannot be used to ask for none. In
  // API-only mode it becomes leef and ecs.
  o.Formats = formats.empty() ? defaultFormats(cfg) : std::move(formats);
  o.RedactPassword = cfg.Redact;
  return o;
}

bool wantsNDJSON(const Request& req, std::string_view body_field) {
  Query q(SplitTarget(req.target).raw_query);
  return base::EqualFoldSimple(q.Get("response"), "ndjson") ||
         base::EqualFoldSimple(body_field, "ndjson");
}

// The records' results in order, computed a chunk at a time on several
// cores (records are independent of each other).
std::vector<lab::Result> processRecords(const std::vector<std::string>& records,
                                        const lab::Options& opts) {
  std::vector<lab::Result> results(records.size());
  runChunks(chunkCount(records.size()), [&](size_t c) {
    const size_t end = std::min(records.size(), (c + 1) * kRecordsPerChunk);
    for (size_t i = c * kRecordsPerChunk; i < end; ++i) results[i] = lab::ProcessLine(records[i], opts);
  });
  return results;
}

// One compact JSON document per result, each on its own line. Each chunk
// of records is processed and written on the core that took it, and the
// chunks' texts are joined in order.
Response writeNDJSON(const std::vector<std::string>& records, const lab::Options& opts) {
  std::vector<std::string> texts(chunkCount(records.size()));
  runChunks(texts.size(), [&](size_t c) {
    const size_t end = std::min(records.size(), (c + 1) * kRecordsPerChunk);
    std::string& out = texts[c];
    for (size_t i = c * kRecordsPerChunk; i < end; ++i) {
      base::JsonWriter w(out);
      WriteJSON(w, lab::ProcessLine(records[i], opts));
      out.push_back('\n');
    }
  });
  Response r;
  r.Set("Content-Type", "application/x-ndjson");
  size_t total = 0;
  for (const std::string& t : texts) total += t.size();
  r.body.reserve(total);
  for (const std::string& t : texts) r.body.append(t);
  return r;
}

Response answerResults(const Request& req, std::string_view response_field,
                       const std::vector<std::string>& records, const lab::Options& opts) {
  if (wantsNDJSON(req, response_field)) return writeNDJSON(records, opts);
  const std::vector<lab::Result> results = processRecords(records, opts);
  return writeJSON([&](base::JsonWriter& w) {
    w.BeginObject();
    w.Key("results");
    if (results.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const lab::Result& res : results) WriteJSON(w, res);
      w.EndArray();
    }
    w.EndObject();
  });
}

}  // namespace

Response handleHealth(const Config& cfg, const Request& req) {
  if (req.method != "GET") return methodNotAllowed();
  // The listener's state is only reported: "status" below is "ok" whether or not it runs, and a
  // missing controller gives a default status.
  ListenerStatus st = cfg.Listener ? cfg.Listener->Status() : ListenerStatus{};
  return writeJSON([&](base::JsonWriter& w) {
    w.BeginObject();
    w.Key("listener");
    WriteJSON(w, st);
    w.Member("status", "ok");
    w.EndObject();
  });
}

Response handleParse(const Config& cfg, const Request& req) {
  if (req.method != "POST") return methodNotAllowed();
  auto pr = decodeParseRequest(req.body);
  if (!pr) return PlainError(400, pr.error().message());
  lab::Options opts = labOpts(cfg, std::move(pr->peer_ip), std::move(pr->formats));
  return answerResults(req, pr->response, lab::SplitParseLines(pr->lines), opts);
}

Response handleParseFile(const Config& cfg, const Request& req) {
  if (req.method != "POST") return methodNotAllowed();
  // The limit covers the whole request body, multipart framing included, so the file itself must
  // be somewhat smaller. A body of exactly 10485760 bytes still passes.
  if (req.body.size() > kMaxUploadBytes) return PlainError(400, "http: request body too large");
  auto form = ParseMultipartForm(req.Header("Content-Type"), req.body);
  if (!form) return PlainError(400, form.error().message());
  const FormFile* file = form->File("file");
  if (file == nullptr) return PlainError(400, "missing file");

  std::vector<std::string> formats;
  // A form carries the formats as one comma-separated value: "leef,ecs" becomes two entries. An
  // absent or empty value leaves the list empty, and labOpts then fills in the defaults.
  if (const std::string_view* f = form->Value("formats"); f != nullptr && !f->empty()) {
    for (std::string_view piece : base::Split(*f, ",")) formats.emplace_back(piece);
  }
  std::string peer_ip;
  if (const std::string_view* p = form->Value("peer_ip")) peer_ip = std::string(*p);
  // This view only borrows the form's text, so the form must live until answerResults returns. The
  // peer address and formats are copied because the options own them.
  std::string_view response;
  if (const std::string_view* r = form->Value("response")) response = *r;

  lab::Options opts = labOpts(cfg, std::move(peer_ip), std::move(formats));
  return answerResults(req, response, lab::SplitInputRecords(file->content), opts);
}

Response handleMetrics(const Config& cfg, const Request& req) {
  if (req.method != "GET") return methodNotAllowed();
  return writeJSON([&](base::JsonWriter& w) {
    w.BeginObject();
    // Without counters the answer is an empty object.
    if (cfg.Metrics) {
      // Snapshot's keys are already in byte order.
      for (const auto& [name, value] : cfg.Metrics->Snapshot()) {
        w.Key(name);
        w.Uint(value);
      }
    }
    w.EndObject();
  });
}

Response handleEvents(const Config& cfg, const Request& req) {
  if (req.method != "GET") return methodNotAllowed();
  Query q(SplitTarget(req.target).raw_query);
  int64_t limit = intParam(q, "limit", 100);
  return writeJSON([&](base::JsonWriter& w) {
    w.BeginObject();
    w.Key("events");
    // A missing ring gives null, while a ring that lists nothing gives an empty array.
    if (!cfg.EventRing) {
      w.Null();
    } else {
      w.BeginArray();
      for (const ops::LiveEntry& e : cfg.EventRing->List(limit)) WriteJSON(w, e);
      w.EndArray();
    }
    w.EndObject();
  });
}

namespace {

constexpr std::string_view kSampleSuffix = ".in.txt";

base::Result<std::string> readFile(const fs::path& path) {
  std::error_code ec;
  // Opening a directory as a stream can succeed on some platforms, so it is refused first. A
  // missing path is not a directory and goes on to fail at the open, which supplies the system's
  // error text.
  if (fs::is_directory(path, ec)) return base::Fail("read " + path.string() + ": is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return base::Fail("open " + path.string() + ": " + std::string(std::strerror(errno)));
  }
  std::ostringstream buf;
  // Copying zero characters sets the fail bit on buf, which is not tested, so an empty file gives
  // an empty string and no error.
  buf << in.rdbuf();
  if (in.bad()) return base::Fail("read " + path.string() + ": read error");
  return std::move(buf).str();
}

}  // namespace

Response handleSamples(const Config& cfg, const Request& req) {
  if (req.method != "GET") return methodNotAllowed();
  Query q(SplitTarget(req.target).raw_query);
  std::string name = q.Get("name");
  if (!name.empty()) {
    std::string file = name;
    // The suffix goes on before the path is cut, so what remains always ends in it and can be
    // neither empty nor "..". For example, "../a/b" becomes "../a/b.in.txt" and then "b.in.txt".
    if (!file.ends_with(kSampleSuffix)) file += kSampleSuffix;
    // Only the last element: a name can never leave the samples directory.
    size_t slash = file.rfind('/');
    if (slash != std::string::npos) file.erase(0, slash + 1);
    // A NUL would end the path early and open another file than the one named.
    if (file.find('\0') != std::string::npos) return PlainError(404, "invalid sample name");
    auto content = readFile(fs::path(cfg.SamplesDir) / file);
    if (!content) return PlainError(404, content.error().message());
    return writeJSON([&](base::JsonWriter& w) {
      w.BeginObject();
      w.Member("content", *content);
      // This echoes the name as requested, not the file name derived from it.
      w.Member("name", name);
      w.EndObject();
    });
  }

  std::error_code ec;
  // With an error code the iterator does not throw on a missing directory: it sets ec and the list
  // stays empty.
  fs::directory_iterator it(cfg.SamplesDir, ec);
  std::vector<std::string> names;
  if (!ec) {
    // A failed increment sets ec and moves the iterator to the end, so names found before the
    // failure are kept.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      std::string entry = it->path().filename().string();
      if (entry.ends_with(kSampleSuffix)) names.push_back(entry.substr(0, entry.size() - kSampleSuffix.size()));
      if (ec) break;
    }
  }
  // Directory order is unspecified, so sorting keeps the listing the same from call to call.
  std::sort(names.begin(), names.end());
  // False when an error left no names at all, which answers an empty array. A readable directory
  // without samples answers null instead, and names found before an error are still listed.
  bool listed = !ec || !names.empty();
  return writeJSON([&](base::JsonWriter& w) {
    w.BeginObject();
    w.Key("samples");
    if (!listed) {
      w.BeginArray();
      w.EndArray();
    } else if (names.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const std::string& n : names) {
        w.BeginObject();
        w.Member("name", n);
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  });
}

namespace {

Response writeConfigJSON(const Config& cfg) {
  const receiver::Config& rc = cfg.DefaultReceiver;
  return writeJSON([&](base::JsonWriter& w) {
    w.BeginObject();
    // Stored settings take precedence over the receiver configuration for TCP and UDP. TLS is read
    // from the receiver configuration in either case.
    w.Member("default_tcp", cfg.Settings ? cfg.Settings->DefaultTCP() : rc.TCPAddr);
    w.Member("default_tls", rc.TLSAddr);
    w.Member("default_udp", cfg.Settings ? cfg.Settings->DefaultUDP() : rc.UDPAddr);
    // Tells whether a controller exists, not whether it is listening.
    w.Member("listener_enabled", cfg.Listener != nullptr);
    w.Member("max_capture_events", cfg.Capture ? cfg.Capture->Stats().MaxEvents : int64_t{10000});
    w.Member("settings_path", cfg.Settings ? cfg.Settings->Path() : std::string());
    w.Member("theme", cfg.Settings ? cfg.Settings->Theme() : std::string("dark"));
    w.EndObject();
  });
}

}  // namespace

Response handleConfig(const Config& cfg, const Request& req) {
  if (req.method == "GET") return writeConfigJSON(cfg);
  if (req.method != "PUT") return methodNotAllowed();
  // Only an update needs the settings store; GET falls back to defaults without one.
  if (!cfg.Settings) return PlainError(503, "settings not available");
  auto body = decodeJSONBody(req.body, "settings update");
  if (!body) return PlainError(400, body.error().message());
  GeneralSettingsUpdate up;
  // Nothing is applied until all three fields have decoded, so a field of the wrong type leaves
  // the stored settings untouched.
  for (base::Status st : {decodeField(*body, "theme", up.theme),
                          decodeField(*body, "default_udp", up.default_udp),
                          decodeField(*body, "default_tcp", up.default_tcp)}) {
    if (!st) return PlainError(400, st.error().message());
  }
  if (base::Status st = cfg.Settings->UpdateGeneral(up); !st) {
    return PlainError(400, st.error().message());
  }
  // The answer is built anew after the update, so the client gets the values the store now
  // reports, in the same form as GET.
  return writeConfigJSON(cfg);
}

}  // namespace quillmarsh::ui
