#include "lab/process.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "classifier/classifier.h"
#include "encode/cef/cef.h"
#include "encode/ecs/ecs.h"
#include "encode/leef/leef.h"
#include "enrich/inventory.h"
#include "enrich/threat.h"
#include "parsers/registry.h"
#include "syslog/message.h"
#include "taxonomy/catalog.h"

namespace quillmarsh::lab {
namespace {

const std::vector<std::string>& AllFormats() {
  static const std::vector<std::string> kAll = {"leef", "cef", "ecs"};
  return kAll;
}

constexpr std::string_view kDefaultPeer = "10.0.0.1";
// A body this long was most likely cut by the sender's or our own datagram
// limit, so the event is marked as possibly incomplete.
constexpr size_t kTruncationMark = 1020;
constexpr int64_t kMaxClockSkewSeconds = 60;

// Names compare under Unicode simple case folding, in which one non-ASCII
// letter does fold onto a letter of these names: "ECſ" (long s) names "ecs".
bool wantsFormat(const std::vector<std::string>& formats, std::string_view name) {
  for (const std::string& f : formats) {
    if (base::EqualFoldSimple(base::TrimSpace(f), name)) return true;
  }
  return false;
}

std::string redactSensitive(std::string_view text) {
  if (base::ContainsFold(text, "password")) return "[REDACTED]";
  return std::string(text);
}

bool clockSkewExceeded(const model::Event& ev) {
  auto diff = ev.Ingested.Sub(ev.Created);
  auto limit = std::chrono::seconds(kMaxClockSkewSeconds);
  return diff > limit || diff < -limit;
}

// Returns the event's catalog entry, which LEEF and CEF take their header
// from: the catalog hands it back from the same lookup that mapped the event.
const taxonomy::Entry* enrichEvent(model::Event& ev, const syslog::Message& msg,
                                   std::string_view peer, const taxonomy::Catalog* catalog,
                                   const Options& opts) {
  const taxonomy::Entry* entry = nullptr;
  if (catalog != nullptr) {
    entry = catalog->Apply(&ev);
  } else if (ev.Code.empty() && ev.SourceEvent) {
    ev.Code = ev.SourceEvent->Alias;
  }
  // Labels are set through PutLabel, which reuses the map nodes of freed
  // events: the skew label goes on nearly every line of a replayed log.
  if (clockSkewExceeded(ev)) model::PutLabel(ev.Labels, "clock_skew", "true");
  if (opts.Inventory) {
    auto it = ev.Labels.find("interface");
    std::string iface = it == ev.Labels.end() ? std::string() : it->second;
    opts.Inventory->Apply(ev.Host.Name, peer, iface, &ev.Host.Labels);
    for (const auto& [k, v] : ev.Host.Labels) ev.Labels[k] = v;
  }
  if (opts.ThreatIntel) {
    if (auto [indicator, found] = opts.ThreatIntel->Match(ev.Source.IP); found) {
      model::PutLabel(ev.Labels, "threat.indicator", indicator);
    }
  }
  if (opts.RedactPassword) ev.Message = redactSensitive(ev.Message);
  if (msg.Message.size() >= kTruncationMark) model::PutLabel(ev.Labels, "truncated", "true");
  return entry;
}

// Parse events of one JSON text, checking the shape of an ECS document: an
// object whose "@timestamp" is a non-empty string and whose "event" is an
// object with at least one member. A repeated key counts by its last value,
// as in a parsed document.
class EcsShape {
 public:
  using json = nlohmann::json;

  bool Matches() const { return top_object_ && timestamp_ok_ && event_ok_; }

  bool null() { return Scalar(false); }
  bool boolean(bool) { return Scalar(false); }
  bool number_integer(json::number_integer_t) { return Scalar(false); }
  bool number_unsigned(json::number_unsigned_t) { return Scalar(false); }
  bool number_float(json::number_float_t, const json::string_t&) { return Scalar(false); }
  bool string(json::string_t& v) { return Scalar(!v.empty()); }
  bool binary(json::binary_t&) { return Scalar(false); }
  bool start_object(std::size_t) {
    if (depth_ == 0) top_object_ = true;
    if (depth_ == 1) {
      Member(false);
      in_event_ = key_ == Key::kEvent;
    }
    ++depth_;
    return true;
  }
  bool key(json::string_t& k) {
    if (depth_ == 1) {
      key_ = k == "@timestamp" ? Key::kTimestamp : k == "event" ? Key::kEvent : Key::kOther;
    } else if (depth_ == 2 && in_event_) {
      event_ok_ = true;
    }
    return true;
  }
  bool end_object() { return End(); }
  bool start_array(std::size_t) {
    if (depth_ == 1) Member(false);
    ++depth_;
    return true;
  }
  bool end_array() { return End(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  enum class Key { kOther, kTimestamp, kEvent };

  // A value of a top-level member: the last one of a key decides.
  void Member(bool non_empty_string) {
    if (key_ == Key::kTimestamp) timestamp_ok_ = non_empty_string;
    if (key_ == Key::kEvent) event_ok_ = false;
  }
  bool Scalar(bool non_empty_string) {
    if (depth_ == 1) Member(non_empty_string);
    return true;
  }
  bool End() {
    --depth_;
    if (depth_ == 1) in_event_ = false;
    return true;
  }

  size_t depth_ = 0;
  Key key_ = Key::kOther;
  bool top_object_ = false;
  bool in_event_ = false;
  bool timestamp_ok_ = false;
  bool event_ok_ = false;
};

// Whether the quoted name occurs followed by JSON white space and a colon,
// as it must wherever it is an object's key.
bool hasKey(std::string_view text, const base::Needle& quoted) {
  for (size_t at = base::Find(text, quoted); at != std::string_view::npos;
       at = base::Find(text, quoted, at + 1)) {
    size_t i = at + quoted.text.size();
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
      ++i;
    }
    if (i < text.size() && text[i] == ':') return true;
  }
  return false;
}

Result ErrorResult(std::string raw, std::string error) {
  Result r;
  r.OK = false;
  r.Status = ResultStatus::Error;
  r.Raw = std::move(raw);
  r.Errors.push_back(std::move(error));
  return r;
}

// The result's copy of the header and of the line, moved out of the parsed
// message once nothing reads the message any more: the line and its body are
// the largest texts of a result.
void takeSyslog(syslog::Message& msg, Result& r) {
  r.Raw = std::move(msg.Raw);
  // Built in place from the moved texts: constructing a string from a moved
  // one is cheaper than assigning it over an empty one.
  r.Syslog.emplace(std::move(msg.Format), msg.PRI, std::move(msg.Hostname),
                   std::move(msg.AppName), msg.Timestamp, std::move(msg.Message));
}

}  // namespace

bool IsLEEFLine(std::string_view text) {
  text = base::TrimSpace(text);
  return text.size() >= 5 && text.starts_with("LEEF:");
}

bool IsECSLine(std::string_view text) {
  text = base::TrimSpace(text);
  // Every ECS document is an object; skip the JSON parser for anything else.
  if (text.empty() || text.front() != '{') return false;
  // Without a \u escape JSON can spell the two keys a document needs only as
  // "@timestamp" and "event", quotes included and followed by a colon, so a
  // body lacking either is no document: Windows bodies (dotted keys such as
  // "event.kind", whose value may well be "event") and EVE bodies skip the
  // parse.
  static constexpr base::Needle kTimestampKey("\"@timestamp\"");
  static constexpr base::Needle kEventKey("\"event\"");
  static constexpr base::Needle kEscape("\\u");
  if ((!hasKey(text, kTimestampKey) || !hasKey(text, kEventKey)) &&
      !base::Contains(text, kEscape)) {
    return false;
  }
  // Read as a stream of parse events: the same parser decides what is valid
  // JSON, but no document tree is built for a body that is thrown away.
  EcsShape shape;
  return nlohmann::json::sax_parse(text, &shape) && shape.Matches();
}

std::pair<Result, bool> PassthroughResult(std::string_view text,
                                          const std::vector<std::string>& formats_in) {
  const std::vector<std::string>& formats = formats_in.empty() ? AllFormats() : formats_in;
  text = base::TrimSpace(text);
  Result r;
  r.OK = true;
  r.Status = ResultStatus::Passthrough;
  r.Raw = text;
  bool matched = false;
  if (IsLEEFLine(text) && wantsFormat(formats, "leef")) {
    r.LEEF = text;
    matched = true;
  }
  if (IsECSLine(text) && wantsFormat(formats, "ecs")) {
    r.ECS = text;
    matched = true;
  }
  if (!matched) return {Result{}, false};
  return {std::move(r), true};
}

std::shared_ptr<taxonomy::Catalog> defaultTaxonomyCatalog() {
  static std::once_flag once;
  static std::shared_ptr<taxonomy::Catalog> catalog;
  std::call_once(once, [] {
    auto loaded = taxonomy::LoadEmbedded();
    if (loaded) catalog = std::move(*loaded);
  });
  return catalog;
}

std::map<std::string, std::string> EncodeOutputs(const model::Event& ev,
                                                 const taxonomy::Catalog* catalog,
                                                 const std::vector<std::string>& formats) {
  std::map<std::string, std::string> out;
  for (const std::string& f : formats) {
    if (f == "leef") {
      out["leef"] = encode::leef::Encode(ev, catalog);
    } else if (f == "cef") {
      out["cef"] = encode::cef::Encode(ev, catalog);
    } else if (f == "ecs") {
      if (auto doc = encode::ecs::Encode(ev)) out["ecs"] = std::move(*doc);
    }
  }
  return out;
}

namespace {

// The classified, parsed and encoded result of a line whose header is read.
// Kept apart from ProcessLine so that every return hands back the one
// result object, which is then built in the caller's place, not moved.
Result normalise(syslog::Message& msg, base::Time ingested, const Options& opts,
                 const std::vector<std::string>& formats, const taxonomy::Catalog* catalog) {
  std::string_view peer = opts.PeerIP.empty() ? kDefaultPeer : std::string_view(opts.PeerIP);
  classifier::Result cls = classifier::Classify(msg, peer);

  Result r;
  auto ev = parsers::Parse(cls.Parser, msg, ingested, peer);
  if (!ev) {
    takeSyslog(msg, r);
    r.Class = ClassView{std::move(cls.Family), std::string(cls.ParserID())};
    r.OK = false;
    r.Status = ResultStatus::Error;
    r.Errors.push_back(ev.error().message());
    return r;
  }
  model::Event& event = **ev;
  event.Family = cls.Family;
  event.ParserID = cls.ParserID();
  event.Ingested = ingested;
  const taxonomy::Entry* entry = enrichEvent(event, msg, peer, catalog, opts);
  // The message is not read after this: its texts move into the result.
  takeSyslog(msg, r);
  r.Class = ClassView{std::move(cls.Family), std::string(cls.ParserID())};

  r.Status =
      std::string_view(r.Class.Family) == "unknown" ? ResultStatus::Unknown : ResultStatus::Parsed;
  r.OK = true;
  // Compared as views: lengths first, then a compare the compiler inlines,
  // rather than a library call per name and line.
  for (std::string_view f : formats) {
    if (f == "leef") {
      r.LEEF.clear();
      encode::leef::EncodeWithEntry(event, entry, r.LEEF);
    } else if (f == "cef") {
      r.CEF.clear();
      encode::cef::EncodeWithEntry(event, entry, r.CEF);
    } else if (f == "ecs") {
      if (auto doc = encode::ecs::Encode(event)) {
        r.ECS = std::move(*doc);
        r.ECSFromEncoder = true;
      } else {
        r.Errors.push_back("ecs: " + doc.error().message());
      }
    }
  }
  r.Event = std::shared_ptr<const model::Event>(std::move(*ev));
  return r;
}


}  // namespace

Result ProcessLine(std::string_view line, const Options& opts) {
  std::string_view trimmed = base::TrimSpace(line);
  if (trimmed.empty()) return ErrorResult("", "empty line");

  const std::vector<std::string>& formats = opts.Formats.empty() ? AllFormats() : opts.Formats;
  // A plain pointer: the options (or the built-in catalog, which lives as
  // long as the program) keep the catalog alive for the call, and copying the
  // shared pointer would make every line touch one shared counter.
  const taxonomy::Catalog* catalog =
      opts.Taxonomy ? opts.Taxonomy.get() : defaultTaxonomyCatalog().get();

  // Cheap first-byte checks keep the JSON parser off ordinary syslog lines.
  if (trimmed.front() == 'L' || trimmed.front() == '{') {
    if (auto [r, ok] = PassthroughResult(trimmed, formats); ok) return std::move(r);
  }

  base::Time ingested = opts.IngestedAt.IsZero() ? base::Time::Now() : opts.IngestedAt;

  auto parsed = syslog::Parse(trimmed);
  if (!parsed) return ErrorResult(std::string(trimmed), parsed.error().message());
  syslog::Message& msg = *parsed;

  std::string_view body = base::TrimSpace(msg.Message);
  if (!body.empty() && (body.front() == 'L' || body.front() == '{')) {
    if (auto [r, ok] = PassthroughResult(body, formats); ok) {
      takeSyslog(msg, r);
      return std::move(r);
    }
  }

  return normalise(msg, ingested, opts, formats, catalog);
}

}  // namespace quillmarsh::lab
