// SentinelOne detections forwarded as key=value syslog: cloud detections
// and behavioural indicators from the agent.
#include <array>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "parsers/netservices.h"

namespace quillmarsh::parsers {
namespace {

// The keys this parser reads, and their values in one record. Only these
// are kept (a key=value record carries many more), with later keys
// overwriting earlier ones as in every generic record.
enum Key { kEventType, kComputer, kUser, kProcess, kIndicator, kClassification, kDomain,
           kStoryline, kAgent, kSeverity, kKeyCount };
constexpr std::array<std::string_view, kKeyCount> kKeyNames = {
    "event_type", "computer_name", "username", "process", "indicator_name",
    "classification", "dst_domain", "storyline", "agent_uuid", "severity"};

std::array<std::string_view, kKeyCount> readKeys(std::string_view body) {
  std::array<std::string_view, kKeyCount> values{};
  scanKeyValues(body, [&values](std::string_view key, std::string_view value) {
    for (size_t k = 0; k < kKeyCount; ++k) {
      if (key == kKeyNames[k]) {
        values[k] = genericKVValue(value);
        break;
      }
    }
  });
  return values;
}

}  // namespace

base::Result<EventPtr> ParseSentinelOne(const syslog::Message& msg, base::Time ingested,
                                        std::string_view peerIP) {
  EventPtr ev = baseEvent(msg, ingested, peerIP);
  setObserver(*ev, "SentinelOne", "SentinelOne", "edr");
  setCategory(*ev, {"malware", "process"});
  ev->Action = "behavior-detected";
  ev->Outcome = "success";
  ev->Severity = 50;

  const std::array<std::string_view, kKeyCount> kv = readKeys(msg.Message);
  const std::string_view type = kv[kEventType];
  if (base::EqualFold(type, "CloudDetection")) {
    ev->SetSourceIdentity("sentinelone", "sentinelone.cloud_detection", type, "SentinelOne",
                          "edr", "sentinelone.detection", "SentinelOne cloud detection");
  } else {
    ev->SetSourceIdentity("sentinelone", "sentinelone.behavioral_indicator", type,
                          "SentinelOne", "edr", "sentinelone.detection",
                          "SentinelOne behavioral indicator");
  }

  if (auto v = kv[kComputer]; !v.empty()) ev->Host.Name = v;
  // Domain accounts usually arrive with the backslash escaped ("CORP\\jdoe").
  ev->User.Name = base::ReplaceAll(kv[kUser], "\\\\", "\\");
  if (auto v = kv[kProcess]; !v.empty()) ev->Process.Name = v;
  if (auto v = kv[kIndicator]; !v.empty()) {
    ev->Rule.Name = v;
  } else if (auto c = kv[kClassification]; !c.empty()) {
    ev->Rule.Name = c;
  }
  setLabel(*ev, "dns.question.name", kv[kDomain]);
  setLabel(*ev, "edr.storyline", kv[kStoryline]);
  model::PutLabel(ev->Labels, "agent.id", kv[kAgent]);

  const std::string sev = base::ToLower(kv[kSeverity]);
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
