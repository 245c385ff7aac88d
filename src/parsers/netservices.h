// Parsers for network services and one endpoint agent: BIND query logging,
// Postfix, Amavis, ISC dhcpd, the Squid native access log and SentinelOne
// key=value detections. One source per file (bind.cc, postfix.cc, amavis.cc,
// dhcp.cc, squid.cc, sentinelone.cc); the hand matchers of the BIND, Postfix,
// Amavis and dhcpd rules and the Squid helpers have headers of their own
// (bind.h, mail.h, dhcp.h, squid.h).
//
//   auto ev = parsers::ParseSquid(msg, ingested, "192.0.2.1");
//   ev.value()->Code;   // "squid.http.denied", "squid.http.allowed", ...
//
// Each parser starts from baseEvent, stamps a fixed observer and a default
// identity, and fills whatever its patterns find; none of them ever returns
// an error. Thread-safe: the matchers keep no state between calls.
#pragma once

#include <string_view>

#include "parsers/common.h"

namespace quillmarsh::parsers {

[[nodiscard]] base::Result<EventPtr> ParseBINDDNS(const syslog::Message& msg, base::Time ingested,
                                                  std::string_view peerIP);
[[nodiscard]] base::Result<EventPtr> ParsePostfix(const syslog::Message& msg, base::Time ingested,
                                                  std::string_view peerIP);
[[nodiscard]] base::Result<EventPtr> ParseAmavis(const syslog::Message& msg, base::Time ingested,
                                                 std::string_view peerIP);
[[nodiscard]] base::Result<EventPtr> ParseDHCP(const syslog::Message& msg, base::Time ingested,
                                               std::string_view peerIP);
[[nodiscard]] base::Result<EventPtr> ParseSquid(const syslog::Message& msg, base::Time ingested,
                                                std::string_view peerIP);
[[nodiscard]] base::Result<EventPtr> ParseSentinelOne(const syslog::Message& msg,
                                                      base::Time ingested, std::string_view peerIP);

}  // namespace quillmarsh::parsers
