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
#include <utility>
#include <vector>

#include "base/time.h"
#include "model/event.h"
#include "parsers/common.h"
#include "syslog/message.h"

namespace quillmarsh::parsers::fortigate {

// Registered as "fortigate_traffic". Never fails.
base::Result<EventPtr> ParseTraffic(const syslog::Message& msg, base::Time ingested,
                                    std::string_view peerIP);

// Keys and values of a record, one value per key, in the order the keys
// first appeared. The views point into the text given to parseKV, which must
// outlive the map.
//
// A record is built once per line and read a few dozen times: a small open
// hash index over a vector does both without the node allocation per pair
// (and the string comparisons) a tree needs.
class KV {
 public:
  using value_type = std::pair<std::string_view, std::string_view>;
  using const_iterator = std::vector<value_type>::const_iterator;

  KV() = default;
  // Of repeated keys the last value wins.
  KV(std::initializer_list<value_type> pairs);

  void insert_or_assign(std::string_view key, std::string_view value);
  // Room for n pairs without growing.
  void reserve(size_t n) { pairs_.reserve(n); }
  const_iterator find(std::string_view key) const;
  const_iterator begin() const { return pairs_.begin(); }
  const_iterator end() const { return pairs_.end(); }
  bool empty() const { return pairs_.empty(); }
  size_t size() const { return pairs_.size(); }

 private:
  // The slot of key in slots_: where it is, or the empty slot where it goes.
  size_t slotOf(std::string_view key) const;
  void rehash(size_t capacity);

  std::vector<value_type> pairs_;
  std::vector<uint32_t> slots_;  // 1 + index into pairs_, 0 for empty; size a power of two
};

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
