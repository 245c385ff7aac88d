// FortiGate traffic logs: key=value records such as
//
//   date=2024-03-01 time=08:15:00 devname="FGT-HQ" ... action="deny" policyid=7
//
// become one network event whose identity says allow, deny or other, with
// addresses, ports, transport, rule, direction and a set of vendor labels.
// The routines below ParseTraffic are exposed for the unit's tests.
//
// Thread-safe: the only shared state is the constant key table.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/time.h"
#include "model/event.h"
#include "parsers/common.h"
#include "syslog/message.h"

namespace quillmarsh::parsers::fortigate {

// Registered as "fortigate_traffic". Never fails.
[[nodiscard]] base::Result<EventPtr> ParseTraffic(const syslog::Message& msg, base::Time ingested,
                                                  std::string_view peerIP);

// The keys of a record this parser reads, and their names in the record.
enum class Field : uint8_t {
  kDate, kTime, kEventtime, kAction, kThreatfeed, kCrscore, kDevname, kSrcname,
  kSrcip, kSrcport, kDstip, kDstport, kProto, kService, kSubtype, kSrcintfrole,
  kDstintfrole, kSrcuser, kPolicyid, kPolicyname, kDevid, kApp, kHostname,
  kCrlevel, kUtmaction, kUtmref, kSessionid, kSrcintf, kDstintf, kMsg,
  kCount
};

// The field a key names, if the parser reads it.
[[nodiscard]] std::optional<Field> fieldOf(std::string_view key);

// The values of a record's read keys (the last value of a repeated key, ""
// for an absent one), and whether the record has any pair at all. The views
// point into the text given to parseKV, which must outlive the record.
//
// A traffic record has some fifty pairs of which the parser reads about
// thirty: each pair costs one table probe, and pairs nobody reads are
// dropped without being stored.
class KV {
 public:
  KV() = default;
  // Of repeated keys the last value wins; unread keys only make it non-empty.
  KV(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

  void set(std::string_view key, std::string_view value) {
    any_ = true;
    if (auto f = fieldOf(key)) values_[static_cast<size_t>(*f)] = value;
  }
  std::string_view operator[](Field f) const { return values_[static_cast<size_t>(f)]; }
  bool empty() const { return !any_; }

 private:
  friend KV parseKV(std::string_view text);

  std::array<std::string_view, static_cast<size_t>(Field::kCount)> values_{};
  bool any_ = false;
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
// The same from the values themselves: the action text, and whether a
// threat feed or a client reputation score is present. The plain form of
// the parser reads them from its own record.
void applyTrafficAction(model::Event& ev, std::string_view action, bool threat_signal);

// Endpoints, transport, protocol, direction, user, rule and labels.
void applyTrafficFields(model::Event& ev, const KV& kv);

// "outbound" for an internal to external forward, "inbound" for the reverse,
// otherwise empty.
std::string fortigateForwardDirection(std::string_view srcRole, std::string_view dstRole);

// A trimmed signed integer; anything that is not one gives 0.
int64_t atoi(std::string_view text);

// The same rules in their plain form (traffic_plain.cc), which ParseTraffic
// must match event for event.
namespace plain {
// Every pair, the last value of a repeated key winning; one enclosing pair
// of double quotes removed from a value.
using Record = std::unordered_map<std::string, std::string>;
Record parseKV(std::string_view text);
// The value of key; empty when the record has none.
std::string_view get(const Record& kv, const std::string& key);
// fortigateForwardDirection with lowered copies of the trimmed roles.
std::string forwardDirection(std::string_view srcRole, std::string_view dstRole);
[[nodiscard]] base::Result<EventPtr> ParseTraffic(const syslog::Message& msg, base::Time ingested,
                                                  std::string_view peerIP);
}  // namespace plain

}  // namespace quillmarsh::parsers::fortigate
