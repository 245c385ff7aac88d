// Parsers for network services and one endpoint agent: BIND query logging,
// Postfix, Amavis, ISC dhcpd, the Squid native access log and SentinelOne
// key=value detections. One source per file (bind.cc, postfix.cc, ...).
//
//   auto ev = parsers::ParseSquid(msg, ingested, "192.0.2.1");
//   ev.value()->Code;   // "squid.http.denied", "squid.http.allowed", ...
//
// Each parser starts from baseEvent, stamps a fixed observer and a default
// identity, and fills whatever its patterns find; none of them ever returns
// an error. Thread-safe: the matchers keep no state between calls.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "parsers/common.h"

namespace quillmarsh::parsers {

base::Result<EventPtr> ParseBINDDNS(const syslog::Message& msg, base::Time ingested,
                                    std::string_view peerIP);
base::Result<EventPtr> ParsePostfix(const syslog::Message& msg, base::Time ingested,
                                    std::string_view peerIP);
base::Result<EventPtr> ParseAmavis(const syslog::Message& msg, base::Time ingested,
                                   std::string_view peerIP);
base::Result<EventPtr> ParseDHCP(const syslog::Message& msg, base::Time ingested,
                                 std::string_view peerIP);
base::Result<EventPtr> ParseSquid(const syslog::Message& msg, base::Time ingested,
                                  std::string_view peerIP);
base::Result<EventPtr> ParseSentinelOne(const syslog::Message& msg, base::Time ingested,
                                        std::string_view peerIP);

// The matchers behind these parsers, each standing for the expression shown
// (searched anywhere in the text); the submatches come back in group order,
// as views into text (unspecified when there is no match).
//
// BIND: client @\S+ ([^#\s]+)#(\d+) \(([^)]+)\): query: \S+ IN (\S+)
bool MatchBindQuery(std::string_view text, std::array<std::string_view, 4>& groups);
// BIND: client @\S+ ([^#\s]+)#(\d+) \(([^)]+)\): query failed \(([^)]+)\) for ([^/]+)/IN/(\S+)
bool MatchBindFailed(std::string_view text, std::array<std::string_view, 6>& groups);
// The Postfix queue id as both mail parsers find it, upper-case hex of five
// or more digits directly followed by ':': \b([A-F0-9]{5,}):
bool MatchQueueID(std::string_view text, std::string_view& id);
// Postfix client address: \[(\d{1,3}(?:\.\d{1,3}){3})\]
bool MatchBracketIPv4(std::string_view text, std::string_view& ip);
// Postfix: message-id=<([^>]+)>
bool MatchMessageID(std::string_view text, std::string_view& id);
// Amavis client: \[(\d{1,3}(?:\.\d{1,3}){3})\]:(\d+)
bool MatchAmavisClient(std::string_view text, std::array<std::string_view, 2>& groups);
// Amavis envelope: <([^>]+)>\s*->\s*<([^>]+)>
bool MatchMailPath(std::string_view text, std::array<std::string_view, 2>& groups);
// Amavis, lower-case only: subject:\s*"([^"]+)"
bool MatchSubject(std::string_view text, std::string_view& subject);
// dhcpd: DHCPACK on (\S+) to (\S+) \(([^)]+)\) via (\S+)
bool MatchDHCPAck(std::string_view text, std::array<std::string_view, 4>& groups);

// Squid result handling, split out so the three rules can be checked alone.
// applySquidResult stamps identity, action, outcome and severity from a
// result code such as "TCP_DENIED" (empty gives the "observed" identity).
void applySquidResult(model::Event& ev, std::string_view result);
// "TCP_MISS/200" -> "TCP_MISS"; a field without '/' comes back whole.
std::string_view squidResultCode(std::string_view field);
// "TCP_MISS/200" -> "200"; a field without '/' comes back whole.
std::string_view squidStatus(std::string_view field);

}  // namespace quillmarsh::parsers
