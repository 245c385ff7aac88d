// Suricata alerts as OPNsense forwards them: the EVE JSON record after the
// syslog header, e.g. {"event_type":"alert","src_ip":...,"alert":{...}}.
#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/strings.h"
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

// Fills the event from the EVE record; false when the text is not one JSON
// object (trailing text after the object also makes it unreadable).
bool ApplyEVE(model::Event& ev, std::string_view text) {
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

}  // namespace

base::Result<EventPtr> ParseSuricata(const syslog::Message& msg, base::Time ingested,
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
      brace != std::string_view::npos && ApplyEVE(*ev, text.substr(brace))) {
    return ev;
  }
  if (base::ContainsFold(text, "alert")) ev->Rule.Name = text;
  return ev;
}

}  // namespace quillmarsh::parsers::opnsense
