// FortiGate traffic logs: key=value records such as
//
//   date=2024-03-01 time=08:15:00 devname="FGT-HQ" ... action="deny" policyid=7
//
// become one network event whose identity says allow, deny or other, with
// addresses, ports, transport, rule, direction and a set of vendor labels.
// The routines below ParseTraffic are exposed for the unit's tests.
//
// Thread-safe: the key=value expression is compiled once and shared read-only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/time.h"
#include "model/event.h"
#include "parsers/common.h"
#include "syslog/message.h"

namespace quillmarsh::parsers::fortigate {

// Registered as "fortigate_traffic". Never fails.
base::Result<EventPtr> ParseTraffic(const syslog::Message& msg, base::Time ingested,
                                    std::string_view peerIP);

// Keys and values of a record. The views point into the text given to
// parseKV, which must outlive the map.
using KV = std::map<std::string_view, std::string_view, std::less<>>;

// Every (\w+)=("[^"]*"|\S+) pair, left to right; one enclosing pair of
// double quotes is removed from a value, nothing else. Later keys win.
KV parseKV(std::string_view text);

// The FortiGate unit's base event: observer Fortinet / FortiGate / firewall,
// Host.Name from the trimmed header host (or the peer), no process name.
EventPtr baseEvent(const syslog::Message& msg, base::Time ingested, std::string_view peerIP);

// eventtime when it is a positive integer; else date + time (UTC); else the
// fallback.
base::Time fortigateEventTime(const KV& kv, base::Time fallback);

// eventtime in seconds, milliseconds, microseconds or nanoseconds, told
// apart by size (below 10^12, 10^15, 10^18, and from 10^18 on).
base::Time fortigateUnixFromEventtime(int64_t v);

// Identity, action, outcome and severity from the action key.
void applyTrafficAction(model::Event& ev, const KV& kv);

// Endpoints, transport, protocol, direction, user, rule and labels.
void applyTrafficFields(model::Event& ev, const KV& kv);

// "outbound" for an internal to external forward, "inbound" for the reverse,
// otherwise empty.
std::string fortigateForwardDirection(std::string_view srcRole, std::string_view dstRole);

// A trimmed signed integer; anything that is not one gives 0.
int64_t atoi(std::string_view text);

}  // namespace quillmarsh::parsers::fortigate
