// Suricata alerts as OPNsense forwards them: the EVE JSON record after the
// syslog header, e.g. {"event_type":"alert","src_ip":...,"alert":{...}}.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "parsers/json_scan.h"
#include "parsers/opnsense/opnsense.h"

namespace quillmarsh::parsers::opnsense {
namespace {

// 10 × the EVE severity (1 = highest priority), truncated toward zero and
// held inside the integer range so that absurd numbers cannot overflow.
int64_t ScaledSeverity(double sev) {
  using Limits = std::numeric_limits<int64_t>;
  double v = std::trunc(sev * 10);
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (v >= kTwoTo63) return Limits::max();
  if (v < -kTwoTo63) return Limits::min();
  return static_cast<int64_t>(v);
}

void CopyString(const nlohmann::json& obj, const char* key, std::string& out) {
  if (auto it = obj.find(key); it != obj.end() && it->is_string()) {
    out = it->get_ref<const std::string&>();
  }
}

// Fills the event from the EVE record with the full decoder; false when the
// text is not one JSON object (trailing text after the object also makes it
// unreadable).
bool DecodeEVE(model::Event& ev, std::string_view text) {
  try {
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return false;
    if (auto alert = doc.find("alert"); alert != doc.end() && alert->is_object()) {
      CopyString(*alert, "signature", ev.Rule.Name);
      if (auto sev = alert->find("severity"); sev != alert->end() && sev->is_number()) {
        ev.Severity = ScaledSeverity(sev->get<double>());
      }
    }
    CopyString(doc, "src_ip", ev.Source.IP);
    CopyString(doc, "dest_ip", ev.Destination.IP);
    CopyString(doc, "proto", ev.Network.Transport);
    return true;
  } catch (const std::exception&) {
    // Only resource exhaustion gets here; the line keeps its defaults.
    return false;
  }
}

// Nesting the one-pass reader follows inside an EVE record; deeper records
// go to the full decoder.
constexpr int kEVEDepth = 8;

// Reads one object, calling take(key, raw value) for each member in order.
template <typename Take>
bool ReadMembers(jsonScanner& js, Take take) {
  if (!js.Eat('{')) return false;
  if (js.Eat('}')) return true;
  for (;;) {
    std::string_view key, value;
    if (!js.String(key) || !js.Eat(':') || !js.Value(value, kEVEDepth)) return false;
    take(key, value);
    if (js.Eat(',')) continue;
    return js.Eat('}');
  }
}

// The content of a raw string value; false for a value of another type.
bool StringContent(std::string_view raw, std::string_view& out) {
  if (raw.empty() || raw.front() != '"') return false;
  out = raw.substr(1, raw.size() - 2);
  return true;
}

void ApplyEVE(model::Event& ev, const EveAlert& eve) {
  std::string_view v;
  if (!eve.alert.empty() && eve.alert.front() == '{') {
    if (StringContent(eve.signature, v)) ev.Rule.Name = v;
    // A number starts with a digit or a minus sign; strings, literals,
    // objects and arrays do not.
    if (!eve.severity.empty() &&
        (eve.severity.front() == '-' || base::IsDigit(eve.severity.front()))) {
      double sev = 0;
      auto res =
          std::from_chars(eve.severity.data(), eve.severity.data() + eve.severity.size(), sev);
      if (res.ec == std::errc()) ev.Severity = ScaledSeverity(sev);
    }
  }
  if (StringContent(eve.src_ip, v)) ev.Source.IP = v;
  if (StringContent(eve.dest_ip, v)) ev.Destination.IP = v;
  if (StringContent(eve.proto, v)) ev.Network.Transport = v;
}

}  // namespace

bool scanEVEAlert(std::string_view text, EveAlert& out) {
  out = {};
  jsonScanner js(text);
  bool ok = ReadMembers(js, [&out](std::string_view key, std::string_view value) {
    if (key == "alert") {
      out.alert = value;
    } else if (key == "src_ip") {
      out.src_ip = value;
    } else if (key == "dest_ip") {
      out.dest_ip = value;
    } else if (key == "proto") {
      out.proto = value;
    }
  });
  if (!ok || !js.AtEnd()) return false;
  if (!out.alert.starts_with('{')) return true;
  // The alert object was read whole above; now its members.
  jsonScanner alert(out.alert);
  return ReadMembers(alert, [&out](std::string_view key, std::string_view value) {
    if (key == "signature") {
      out.signature = value;
    } else if (key == "severity") {
      out.severity = value;
    }
  });
}

base::Result<EventPtr> ParseSuricata(const syslog::Message& msg, base::Time ingested,
                                     std::string_view peerIP) {
  auto ev = baseOPN(msg, ingested, peerIP);
  ev->Observer.Product = "Suricata";
  setCategory(*ev, {"intrusion_detection"});
  ev->SetSourceIdentity("opnsense_suricata", "opnsense.suricata.alert", "alert",
                        "OPNsense Suricata", "ids", "opnsense.suricata", "Suricata alert");
  ev->Action = "alert";
  ev->Severity = 75;

  std::string_view text = msg.Message;
  if (size_t brace = text.find('{'); brace != std::string_view::npos) {
    // The plain records Suricata writes are read in one pass; anything
    // unusual goes to the full decoder.
    EveAlert eve;
    if (scanEVEAlert(text.substr(brace), eve)) {
      ApplyEVE(*ev, eve);
      return ev;
    }
    if (DecodeEVE(*ev, text.substr(brace))) return ev;
  }
  if (base::ContainsFold(text, "alert")) ev->Rule.Name = text;
  return ev;
}

// The rules above in their plain form: the JSON text decoded into a tree by
// nlohmann and the members read from it.
base::Result<EventPtr> ParseSuricataPlain(const syslog::Message& msg, base::Time ingested,
                                          std::string_view peerIP) {
  auto ev = baseOPN(msg, ingested, peerIP);
  ev->Observer.Product = "Suricata";
  ev->Category = {"intrusion_detection"};
  ev->SetSourceIdentity("opnsense_suricata", "opnsense.suricata.alert", "alert",
                        "OPNsense Suricata", "ids", "opnsense.suricata", "Suricata alert");
  ev->Action = "alert";
  ev->Severity = 75;
  std::string_view text = msg.Message;
  if (size_t brace = text.find('{');
      brace != std::string_view::npos && DecodeEVE(*ev, text.substr(brace))) {
    return ev;
  }
  if (base::ContainsFold(text, "alert")) ev->Rule.Name = text;
  return ev;
}

}  // namespace quillmarsh::parsers::opnsense
