// The ids of the twenty parsers: what the classifier names and the registry
// dispatches on, without a lookup by text.
//
//   ParserId id = ParserId::kSquid;
//   ParserName(id);              // "squid", the id as events and results show it
//   ParserByName("squid");       // ParserId::kSquid
//
// Thread-safe: constants only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmarsh::parsers {

enum class ParserId : uint8_t {
  kOpenSSH,
  kSudo,
  kAuditd,
  kWindowsSecurity,
  kWindowsSysmon,
  kFortigateTraffic,
  kPaloAltoTraffic,
  kOPNsenseFilter,
  kOPNsenseSuricata,
  kOPNsenseDNS,
  kOPNsenseVPN,
  kOPNsenseAuth,
  kOPNsenseSystem,
  kBindDNS,
  kPostfix,
  kAmavis,
  kSquid,
  kSentinelOne,
  kDHCP,
  kUnknown,
};

inline constexpr size_t kParserCount = 20;

// The text of each id, in enum order.
inline constexpr std::array<std::string_view, kParserCount> kParserNames{
    "openssh",         "sudo",           "auditd",          "windows_security",
    "windows_sysmon",  "fortigate_traffic", "paloalto_traffic", "opnsense_filter",
    "opnsense_suricata", "opnsense_dns",  "opnsense_vpn",    "opnsense_auth",
    "opnsense_system", "bind_dns",       "postfix",         "amavis",
    "squid",           "sentinelone",    "dhcp",            "unknown",
};
static_assert(kParserNames.back() == "unknown" &&
              static_cast<size_t>(ParserId::kUnknown) + 1 == kParserCount);

constexpr std::string_view ParserName(ParserId id) {
  return kParserNames[static_cast<size_t>(id)];
}

// The id whose text is name; empty for any other text (an empty one, say).
[[nodiscard]] constexpr std::optional<ParserId> ParserByName(std::string_view name) {
  for (size_t k = 0; k < kParserCount; ++k) {
    if (kParserNames[k] == name) return static_cast<ParserId>(k);
  }
  return std::nullopt;
}

}  // namespace quillmarsh::parsers
