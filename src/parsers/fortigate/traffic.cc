#include "parsers/fortigate/traffic.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "base/strings.h"

namespace quillmarsh::parsers::fortigate {
namespace {

std::string_view Get(const KV& kv, std::string_view key) {
  auto it = kv.find(key);
  return it == kv.end() ? std::string_view() : it->second;
}

bool IsInternalRole(std::string_view r) { return r == "lan" || r == "dmz" || r == "internal"; }
bool IsExternalRole(std::string_view r) { return r == "wan" || r == "internet"; }

std::string Transport(std::string_view proto) {
  if (proto == "1") return "icmp";
  if (proto == "6") return "tcp";
  if (proto == "17") return "udp";
  return std::string(proto);
}

}  // namespace

KV::KV(std::initializer_list<value_type> pairs) {
  for (const auto& [k, v] : pairs) insert_or_assign(k, v);
}

size_t KV::slotOf(std::string_view key) const {
  // Keys are short words: their length and first and last eight bytes
  // spread them well enough, at a fixed cost whatever their length.
  uint64_t head = 0, tail = 0;
  std::memcpy(&head, key.data(), std::min<size_t>(key.size(), 8));
  if (key.size() > 8) std::memcpy(&tail, key.data() + key.size() - 8, 8);
  uint64_t h = (head ^ (tail * 0x9E3779B97F4A7C15ULL) ^ key.size()) * 0xFF51AFD7ED558CCDULL;
  h ^= h >> 29;
  const size_t mask = slots_.size() - 1;
  for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == 0 || pairs_[slots_[i] - 1].first == key) return i;
  }
}

void KV::rehash(size_t capacity) {
  slots_.assign(capacity, 0);
  for (size_t i = 0; i < pairs_.size(); ++i) {
    slots_[slotOf(pairs_[i].first)] = static_cast<uint32_t>(i + 1);
  }
}

void KV::insert_or_assign(std::string_view key, std::string_view value) {
  // At most half full, so that every probe ends soon at an empty slot.
  if (2 * (pairs_.size() + 1) > slots_.size()) rehash(std::max<size_t>(256, 2 * slots_.size()));
  const size_t slot = slotOf(key);
  if (slots_[slot] != 0) {
    pairs_[slots_[slot] - 1].second = value;
    return;
  }
  pairs_.emplace_back(key, value);
  slots_[slot] = static_cast<uint32_t>(pairs_.size());
}

KV::const_iterator KV::find(std::string_view key) const {
  if (slots_.empty()) return pairs_.end();
  const size_t slot = slotOf(key);
  return slots_[slot] == 0 ? pairs_.end() : pairs_.begin() + (slots_[slot] - 1);
}

// The values of quoted pairs lose their surrounding quotes.
KV parseKV(std::string_view text) {
  KV kv;
  kv.reserve(64);  // a traffic record has some fifty pairs
  scanKeyValues(text, [&kv](std::string_view key, std::string_view v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    kv.insert_or_assign(key, v);
  });
  return kv;
}

EventPtr baseEvent(const syslog::Message& msg, base::Time ingested, std::string_view peerIP) {
  auto ev = model::NewEvent();
  ev->Created = msg.Timestamp;
  ev->Ingested = ingested;
  ev->Message = msg.Message;
  ev->Raw = msg.Raw;
  ev->SyslogPRI = msg.PRI;
  std::string_view host = base::TrimSpace(msg.Hostname);
  ev->Host.Name = host.empty() ? peerIP : host;
  ev->Observer = {"Fortinet", "FortiGate", "firewall"};
  return ev;
}

base::Time fortigateUnixFromEventtime(int64_t v) {
  constexpr int64_t kMilliFrom = 1'000'000'000'000;         // 10^12
  constexpr int64_t kMicroFrom = 1'000'000'000'000'000;     // 10^15
  constexpr int64_t kNanoFrom = 1'000'000'000'000'000'000;  // 10^18
  if (v < kMilliFrom) return base::Time::FromUnix(v);
  if (v < kMicroFrom) return base::Time::FromUnix(v / 1000, (v % 1000) * 1'000'000);
  // FortiOS 6.2 and later write nanoseconds (19 digits). Read as
  // microseconds they would land some 50 000 years ahead; no real
  // microsecond value reaches 10^18 (that is the year 33658).
  if (v < kNanoFrom) return base::Time::FromUnix(v / 1'000'000, (v % 1'000'000) * 1000);
  return base::Time::FromUnix(v / 1'000'000'000, v % 1'000'000'000);
}

base::Time fortigateEventTime(const KV& kv, base::Time fallback) {
  if (std::string_view et = Get(kv, "eventtime"); !et.empty()) {
    if (auto n = base::ParseInt(et); n && *n > 0) return fortigateUnixFromEventtime(*n);
  }
  std::string_view date = Get(kv, "date");
  if (date.empty()) return fallback;
  std::string_view time = Get(kv, "time");
  if (!time.empty()) {
    // "YYYY-MM-DD hh:mm:ss" is the RFC 3339 form with a blank for the T and
    // no zone; rewriting it lets the one range-checked reader do the work.
    std::string joined = std::string(date) + " " + std::string(time);
    if (joined.size() == 19 && joined[10] == ' ') {
      joined[10] = 'T';
      joined += 'Z';
      if (auto t = base::Time::ParseRFC3339(joined)) return *t;
    }
  }
  return fallback;
}

void applyTrafficAction(model::Event& ev, const KV& kv) {
  std::string a = base::ToLower(Get(kv, "action"));
  const char* alias = "fortigate.traffic.event";
  const char* name = "FortiGate traffic event";
  if (a == "accept" || a == "allow") {
    alias = "fortigate.traffic.allow";
    name = "FortiGate traffic allowed";
    ev.Action = "allow";
    ev.Outcome = "success";
    ev.Severity = 15;
  } else if (a == "deny" || a == "drop" || a == "block") {
    alias = "fortigate.traffic.deny";
    name = "FortiGate traffic denied";
    ev.Action = "deny";
    ev.Outcome = "failure";
    ev.Severity = 55;
  } else {
    ev.Severity = 30;
  }
  ev.SetSourceIdentity("fortigate", alias, a, "Fortinet", "firewall", "fortigate.traffic", name);
  // A threat feed hit or a client reputation score makes even allowed
  // traffic worth a look.
  if ((!Get(kv, "threatfeed").empty() || !Get(kv, "crscore").empty()) && ev.Severity < 45) {
    ev.Severity = 45;
  }
}

void applyTrafficFields(model::Event& ev, const KV& kv) {
  if (auto v = Get(kv, "devname"); !v.empty()) ev.Host.Name = v;
  setLabel(ev, "source.hostname", Get(kv, "srcname"));
  if (auto v = Get(kv, "srcip"); !v.empty()) ev.Source.IP = v;
  if (auto v = Get(kv, "srcport"); !v.empty()) ev.Source.Port = atoi(v);
  if (auto v = Get(kv, "dstip"); !v.empty()) ev.Destination.IP = v;
  if (auto v = Get(kv, "dstport"); !v.empty()) ev.Destination.Port = atoi(v);
  ev.Network.Transport = Transport(Get(kv, "proto"));
  ev.Network.Protocol = Get(kv, "service");
  if (Get(kv, "subtype") == "forward") {
    std::string dir = fortigateForwardDirection(Get(kv, "srcintfrole"), Get(kv, "dstintfrole"));
    if (!dir.empty()) ev.Network.Direction = std::move(dir);
  }
  if (auto v = Get(kv, "srcuser"); !v.empty()) ev.User.Name = v;
  if (auto v = Get(kv, "policyid"); !v.empty()) ev.Rule.ID = v;
  if (auto v = Get(kv, "policyname"); !v.empty()) ev.Rule.Name = v;

  static constexpr std::pair<const char*, const char*> kLabels[] = {
      {"devname", "device.name"},      {"devid", "device.id"},
      {"app", "network.application"},  {"hostname", "dns.question.name"},
      {"threatfeed", "threat.feed"},   {"crscore", "threat.score"},
      {"crlevel", "threat.level"},     {"utmaction", "utm.action"},
      {"utmref", "utm.ref"},           {"sessionid", "session.id"},
      {"srcintf", "source.interface"}, {"dstintf", "destination.interface"},
      {"msg", "fortigate.msg"},
  };
  for (const auto& [key, label] : kLabels) {
    setLabel(ev, label, Get(kv, key));
  }
}

std::string fortigateForwardDirection(std::string_view srcRole, std::string_view dstRole) {
  std::string src = base::ToLower(base::TrimSpace(srcRole));
  std::string dst = base::ToLower(base::TrimSpace(dstRole));
  if (src.empty() || dst.empty()) return "";
  if (IsInternalRole(src) && IsExternalRole(dst)) return "outbound";
  if (IsExternalRole(src) && IsInternalRole(dst)) return "inbound";
  return "";
}

int64_t atoi(std::string_view text) { return base::ParseInt(base::TrimSpace(text)).value_or(0); }

base::Result<EventPtr> ParseTraffic(const syslog::Message& msg, base::Time ingested,
                                    std::string_view peerIP) {
  auto ev = baseEvent(msg, ingested, peerIP);
  ev->Category = {"network"};
  // Relays often put their own prefix in front of the record; the record
  // proper starts at its date key.
  std::string_view text = msg.Message;
  if (size_t at = text.find("date="); at != std::string_view::npos) text.remove_prefix(at);
  KV kv = parseKV(text);
  if (kv.empty()) {
    ev->SetSourceIdentity("fortigate", "fortigate.traffic.unparsed", "", "Fortinet", "firewall",
                          "fortigate.traffic", "FortiGate unparsed traffic");
    return ev;
  }
  if (base::Time t = fortigateEventTime(kv, msg.Timestamp); !t.IsZero()) ev->Created = t;
  applyTrafficAction(*ev, kv);
  applyTrafficFields(*ev, kv);
  return ev;
}

}  // namespace quillmarsh::parsers::fortigate
