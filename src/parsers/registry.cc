#include "parsers/registry.h"

#include <array>

#include "parsers/fortigate/traffic.h"
#include "parsers/linux.h"
#include "parsers/netservices.h"
#include "parsers/opnsense/opnsense.h"
#include "parsers/paloalto.h"
#include "parsers/sysmon.h"
#include "parsers/windows_security.h"

namespace quillmarsh::parsers {
namespace {

// One entry per parser id the classifier can return.
constexpr std::array<RegistryEntry, 20> kRegistry{{
    {"openssh", ParseOpenSSH},
    {"sudo", ParseSudo},
    {"auditd", ParseAuditd},
    {"windows_security", ParseWindowsSecurity},
    {"windows_sysmon", ParseWindowsSysmon},
    {"fortigate_traffic", fortigate::ParseTraffic},
    {"paloalto_traffic", ParsePaloAltoTraffic},
    {"opnsense_filter", opnsense::ParseFilterlog},
    {"opnsense_suricata", opnsense::ParseSuricata},
    {"opnsense_dns", opnsense::ParseUnbound},
    {"opnsense_vpn", opnsense::ParseVPN},
    {"opnsense_auth", opnsense::ParseWebGUIAuth},
    {"opnsense_system", opnsense::ParseSystem},
    {"bind_dns", ParseBINDDNS},
    {"postfix", ParsePostfix},
    {"amavis", ParseAmavis},
    {"squid", ParseSquid},
    {"sentinelone", ParseSentinelOne},
    {"dhcp", ParseDHCP},
    {"unknown", ParseUnknown},
}};

}  // namespace

Parser Lookup(std::string_view parserID) {
  // Twenty short keys: a scan is as quick as any hash and needs no start-up.
  for (const RegistryEntry& e : kRegistry) {
    if (e.id == parserID) return e.parser;
  }
  return nullptr;
}

std::span<const RegistryEntry> Registry() { return kRegistry; }

base::Result<EventPtr> Parse(std::string_view parserID, const syslog::Message& msg,
                             base::Time ingested, std::string_view peerIP) {
  Parser p = Lookup(parserID);
  if (p == nullptr) p = ParseUnknown;
  return p(msg, ingested, peerIP);
}

}  // namespace quillmarsh::parsers
