// SentinelOne detections forwarded as key=value syslog: cloud detections
// and behavioural indicators from the agent.
#include <string>

#include "base/strings.h"
#include "parsers/netservices.h"

namespace quillmarsh::parsers {
namespace {

// The value of key, or empty when the key is absent.
std::string_view Get(const std::map<std::string, std::string>& kv, const char* key) {
  auto it = kv.find(key);
  return it == kv.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

base::Result<EventPtr> ParseSentinelOne(const syslog::Message& msg, base::Time ingested,
                                        std::string_view peerIP) {
  EventPtr ev = baseEvent(msg, ingested, peerIP);
  ev->Observer = {"SentinelOne", "SentinelOne", "edr"};
  ev->Category = {"malware", "process"};
  ev->Action = "behavior-detected";
  ev->Outcome = "success";
  ev->Severity = 50;

  const auto kv = parseGenericKV(msg.Message);
  const std::string_view type = Get(kv, "event_type");
  if (base::EqualFold(type, "CloudDetection")) {
    ev->SetSourceIdentity("sentinelone", "sentinelone.cloud_detection", type, "SentinelOne",
                          "edr", "sentinelone.detection", "SentinelOne cloud detection");
  } else {
    ev->SetSourceIdentity("sentinelone", "sentinelone.behavioral_indicator", type,
                          "SentinelOne", "edr", "sentinelone.detection",
                          "SentinelOne behavioral indicator");
  }

  if (auto v = Get(kv, "computer_name"); !v.empty()) ev->Host.Name = v;
  // Domain accounts usually arrive with the backslash escaped ("CORP\\jdoe").
  ev->User.Name = base::ReplaceAll(Get(kv, "username"), "\\\\", "\\");
  if (auto v = Get(kv, "process"); !v.empty()) ev->Process.Name = v;
  if (auto v = Get(kv, "indicator_name"); !v.empty()) {
    ev->Rule.Name = v;
  } else if (auto c = Get(kv, "classification"); !c.empty()) {
    ev->Rule.Name = c;
  }
  setLabel(*ev, "dns.question.name", Get(kv, "dst_domain"));
  setLabel(*ev, "edr.storyline", Get(kv, "storyline"));
  ev->Labels["agent.id"] = Get(kv, "agent_uuid");

  const std::string sev = base::ToLower(Get(kv, "severity"));
  if (sev == "low") {
    ev->Severity = 35;
  } else if (sev == "medium") {
    ev->Severity = 60;
  } else if (sev == "high" || sev == "critical") {
    ev->Severity = 80;
  }
  return ev;
}

}  // namespace quillmarsh::parsers
