// Parsers for network services and one endpoint agent: BIND query logging,
// Postfix, Amavis, ISC dhcpd, the Squid native access log and SentinelOne
// key=value detections. One source per file (bind.cc, postfix.cc, ...).
//
//   auto ev = parsers::ParseSquid(msg, ingested, "192.0.2.1");
//   ev.value()->Code;   // "squid.http.denied", "squid.http.allowed", ...
//
// Each parser starts from baseEvent, stamps a fixed observer and a default
// identity, and fills whatever its patterns find; none of them ever returns
// an error. Thread-safe: expressions are compiled once and shared read-only.
#pragma once

#include <string>
#include <string_view>

#include <re2/re2.h>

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

// The Postfix queue id as both mail parsers find it: upper-case hex of five
// or more digits directly followed by ':'.
const RE2& queueIDRe();

// Squid result handling, split out so the three rules can be checked alone.
// applySquidResult stamps identity, action, outcome and severity from a
// result code such as "TCP_DENIED" (empty gives the "observed" identity).
void applySquidResult(model::Event& ev, std::string_view result);
// "TCP_MISS/200" -> "TCP_MISS"; a field without '/' comes back whole.
std::string_view squidResultCode(std::string_view field);
// "TCP_MISS/200" -> "200"; a field without '/' comes back whole.
std::string_view squidStatus(std::string_view field);

}  // namespace quillmarsh::parsers
