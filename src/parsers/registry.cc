/*
 * Maps a parser id to the function that decodes its messages, and runs that function. The rows sit
 * in one constexpr array whose order is checked at compile time against the list of id names, so a
 * ParserId can serve directly as an index. Text ids are first turned into a ParserId and then
 * reach the same rows.
 */
#include "parsers/registry.h"

#include <array>
#include <cstddef>
#include <optional>

#include "parsers/fortigate/traffic.h"
#include "parsers/linux.h"
#include "parsers/netservices.h"
#include "parsers/opnsense/opnsense.h"
#include "parsers/paloalto.h"
#include "parsers/sysmon.h"
#include "parsers/windows_security.h"

namespace quillmarsh::parsers {
namespace {

// One entry per parser id, in the order of ParserId.
constexpr std::array<RegistryEntry, kParserCount> kRegistry{{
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

// Dispatch indexes the table by ParserId, so its rows follow the enum.
constexpr bool InEnumOrder() {
  for (size_t k = 0; k < kRegistry.size(); ++k) {
    if (kRegistry[k].id != kParserNames[k]) return false;
  }
  return true;
}
// The array type fixes the size, so a forgotten row would leave an empty id and a null parser in
// the last slot. The name comparison turns that, or two swapped rows, into a build error.
static_assert(kRegistry.size() == kParserCount && InEnumOrder());

}  // namespace

Parser Lookup(std::string_view parserID) {
  const std::optional<ParserId> id = ParserByName(parserID);
  return id ? kRegistry[static_cast<size_t>(*id)].parser : nullptr;
}

std::span<const RegistryEntry> Registry() { return kRegistry; }

base::Result<EventPtr> Parse(ParserId id, const syslog::Message& msg, base::Time ingested,
                             std::string_view peerIP) {
  // The index is used unchecked, so id must be an enumerator that has a row.
  return kRegistry[static_cast<size_t>(id)].parser(msg, ingested, peerIP);
}

base::Result<EventPtr> Parse(std::string_view parserID, const syslog::Message& msg,
                             base::Time ingested, std::string_view peerIP) {
  Parser p = Lookup(parserID);
  if (p == nullptr) p = ParseUnknown;
  return p(msg, ingested, peerIP);
}

}  // namespace quillmarsh::parsers
