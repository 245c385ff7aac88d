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

#include <re2/re2.h>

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

// DHCPACK on (\S+) to (\S+) \(([^)]+)\) via (\S+): the dhcpd lease line.
// Run as it stands: by hand it saved under 1% of ProcessLine on the
// benchmark mix, too little for a second form.
const RE2& dhcpAckRe();

// The matchers behind the other parsers. Each Match* function reads by hand
// what the expression of its *Re() object (compiled once, shared read-only)
// matches, searched anywhere in the text; the submatches come back in group
// order, as views into text (unspecified when there is no match). Regex*
// runs the expression itself: the plain form the tests and the fuzz target
// hold the hand matcher against. Run by RE2 on every line of their sources,
// the expressions made ProcessLine on the benchmark mix about a tenth slower
// (BIND and Amavis lines twice as slow), so the parsers use the hand forms.
const RE2& bindQueryRe();
const RE2& bindFailRe();
const RE2& queueIDRe();
const RE2& postfixIPRe();
const RE2& messageIDRe();
const RE2& amavisRe();
const RE2& mailPathRe();
const RE2& subjectRe();
[[nodiscard]] bool RegexBindQuery(std::string_view text, std::array<std::string_view, 4>& groups);
[[nodiscard]] bool RegexBindFailed(std::string_view text, std::array<std::string_view, 6>& groups);
[[nodiscard]] bool RegexQueueID(std::string_view text, std::string_view& id);
[[nodiscard]] bool RegexBracketIPv4(std::string_view text, std::string_view& ip);
[[nodiscard]] bool RegexMessageID(std::string_view text, std::string_view& id);
[[nodiscard]] bool RegexAmavisClient(std::string_view text,
                                     std::array<std::string_view, 2>& groups);
[[nodiscard]] bool RegexMailPath(std::string_view text, std::array<std::string_view, 2>& groups);
[[nodiscard]] bool RegexSubject(std::string_view text, std::string_view& subject);

//
// BIND: client @\S+ ([^#\s]+)#(\d+) \(([^)]+)\): query: \S+ IN (\S+)
[[nodiscard]] bool MatchBindQuery(std::string_view text, std::array<std::string_view, 4>& groups);
// BIND: client @\S+ ([^#\s]+)#(\d+) \(([^)]+)\): query failed \(([^)]+)\) for ([^/]+)/IN/(\S+)
[[nodiscard]] bool MatchBindFailed(std::string_view text, std::array<std::string_view, 6>& groups);
// The Postfix queue id as both mail parsers find it, upper-case hex of five
// or more digits directly followed by ':': \b([A-F0-9]{5,}):
[[nodiscard]] bool MatchQueueID(std::string_view text, std::string_view& id);
// Postfix client address: \[(\d{1,3}(?:\.\d{1,3}){3})\]
[[nodiscard]] bool MatchBracketIPv4(std::string_view text, std::string_view& ip);
// Postfix: message-id=<([^>]+)>
[[nodiscard]] bool MatchMessageID(std::string_view text, std::string_view& id);
// Amavis client: \[(\d{1,3}(?:\.\d{1,3}){3})\]:(\d+)
[[nodiscard]] bool MatchAmavisClient(std::string_view text,
                                     std::array<std::string_view, 2>& groups);
// Amavis envelope: <([^>]+)>\s*->\s*<([^>]+)>
[[nodiscard]] bool MatchMailPath(std::string_view text, std::array<std::string_view, 2>& groups);
// Amavis, lower-case only: subject:\s*"([^"]+)"
[[nodiscard]] bool MatchSubject(std::string_view text, std::string_view& subject);

// ParseSquid in its plain form, which ParseSquid must match event for event.
[[nodiscard]] base::Result<EventPtr> ParseSquidPlain(const syslog::Message& msg,
                                                     base::Time ingested, std::string_view peerIP);

// Squid result handling, split out so the three rules can be checked alone.
// applySquidResult stamps identity, action, outcome and severity from a
// result code such as "TCP_DENIED" (empty gives the "observed" identity).
void applySquidResult(model::Event& ev, std::string_view result);
// "TCP_MISS/200" -> "TCP_MISS"; a field without '/' comes back whole.
std::string_view squidResultCode(std::string_view field);
// "TCP_MISS/200" -> "200"; a field without '/' comes back whole.
std::string_view squidStatus(std::string_view field);

}  // namespace quillmarsh::parsers
