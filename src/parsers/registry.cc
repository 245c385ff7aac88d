/*
 * Dispatches a syslog line to the parser for its id. Parse asks Lookup for a function pointer and
 * calls it with the message, time and peer address unchanged. Lookup goes through an index of
 * table positions grouped by id length, built from the table at compile time, so a new parser
 * needs only a table row.
 */
#include "parsers/registry.h"

#include <array>
#include <cstddef>
#include <cstdint>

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

// The entries by the length of their id, which sets the twenty apart into
// groups of at most a few: every line is dispatched, and comparing with
// each id in turn cost a library call per entry.
constexpr size_t kMaxID = 24, kPerLength = 4;
// Positions in kRegistry, not copies; slots from size on are zero filler that would read as the
// first entry.
struct LengthGroup {
  std::array<uint8_t, kPerLength> entries{};
  uint8_t size = 0;
};
constexpr auto kByLength = [] {
  std::array<LengthGroup, kMaxID + 1> groups{};
  for (size_t k = 0; k < kRegistry.size(); ++k) {
    LengthGroup& g = groups[kRegistry[k].id.size()];
    // A fifth id of one length would write past entries, which constant evaluation rejects, so the
    // build stops until kPerLength grows.
    g.entries[g.size++] = static_cast<uint8_t>(k);
  }
  return groups;
}();

constexpr bool GroupsHoldEveryEntry() {
  size_t total = 0;
  for (const RegistryEntry& e : kRegistry) {
    // An empty id would land in group 0, which must stay empty so that Lookup finds nothing for an
    // empty parserID.
    if (e.id.empty() || e.id.size() > kMaxID) return false;
  }
  for (const LengthGroup& g : kByLength) {
    if (g.size > kPerLength) return false;
    total += g.size;
  }
  return total == kRegistry.size();
}
static_assert(GroupsHoldEveryEntry());

}  // namespace

Parser Lookup(std::string_view parserID) {
  // Must precede the indexing, since kByLength ends at kMaxID.
  if (parserID.size() > kMaxID) return nullptr;
  const LengthGroup& g = kByLength[parserID.size()];
  // "postfix" has 7 bytes, so only positions 0, 14 and 19 (openssh, postfix, unknown) are
  // compared.
  for (size_t k = 0; k < g.size; ++k) {
    const RegistryEntry& e = kRegistry[g.entries[k]];
    // Lengths already match within the group, so one size serves both ids.
    if (scan::SameBytes(e.id.data(), parserID.data(), parserID.size())) return e.parser;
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
