#include "parsers/fortigate/traffic.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <utility>

#include "base/strings.h"

namespace quillmarsh::parsers::fortigate {
namespace {

// Roles compare without regard to ASCII case.
bool IsInternalRole(std::string_view r) {
  return base::EqualFold(r, "lan") || base::EqualFold(r, "dmz") || base::EqualFold(r, "internal");
}
bool IsExternalRole(std::string_view r) {
  return base::EqualFold(r, "wan") || base::EqualFold(r, "internet");
}

std::string Transport(std::string_view proto) {
  if (proto == "1") return "icmp";
  if (proto == "6") return "tcp";
  if (proto == "17") return "udp";
  return std::string(proto);
}

struct FieldName {
  std::string_view name;
  Field field;
};

constexpr FieldName kFieldNames[] = {
    {"date", Field::kDate},
    {"time", Field::kTime},
    {"eventtime", Field::kEventtime},
    {"action", Field::kAction},
    {"threatfeed", Field::kThreatfeed},
    {"crscore", Field::kCrscore},
    {"devname", Field::kDevname},
    {"srcname", Field::kSrcname},
    {"srcip", Field::kSrcip},
    {"srcport", Field::kSrcport},
    {"dstip", Field::kDstip},
    {"dstport", Field::kDstport},
    {"proto", Field::kProto},
    {"service", Field::kService},
    {"subtype", Field::kSubtype},
    {"srcintfrole", Field::kSrcintfrole},
    {"dstintfrole", Field::kDstintfrole},
    {"srcuser", Field::kSrcuser},
    {"policyid", Field::kPolicyid},
    {"policyname", Field::kPolicyname},
    {"devid", Field::kDevid},
    {"app", Field::kApp},
    {"hostname", Field::kHostname},
    {"crlevel", Field::kCrlevel},
    {"utmaction", Field::kUtmaction},
    {"utmref", Field::kUtmref},
    {"sessionid", Field::kSessionid},
    {"srcintf", Field::kSrcintf},
    {"dstintf", Field::kDstintf},
    {"msg", Field::kMsg},
};

constexpr bool EveryFieldNamedOnce() {
  int seen[static_cast<size_t>(Field::kCount)] = {};
  for (const auto& f : kFieldNames) ++seen[static_cast<size_t>(f.field)];
  for (int n : seen) {
    if (n != 1) return false;
  }
  return true;
}
static_assert(EveryFieldNamedOnce());

// The read keys are 3 to 11 bytes long, so two overlapping loads hold all
// of a key: its first and last eight bytes, or four, or for three bytes the
// three. Those two words and the length, mixed by one multiplication, pick
// its slot in a table of 256; the multiplier is searched at compile time so
// that no two read keys share a slot. Any key then costs one probe and one
// comparison of two words, with no call.
constexpr size_t kMinKey = 3, kMaxKey = 11;
constexpr int kSlotBits = 8;

// The k bytes at p as a number in the machine's byte order.
constexpr uint64_t Load(const char* p, size_t k) {
  if consteval {
    uint64_t v = 0;
    for (size_t j = 0; j < k; ++j) {
      const size_t at = std::endian::native == std::endian::little ? j : k - 1 - j;
      v |= static_cast<uint64_t>(static_cast<uint8_t>(p[at])) << (8 * j);
    }
    return v;
  } else {
    if (k == 8) {
      uint64_t v;
      std::memcpy(&v, p, 8);
      return v;
    }
    if (k == 4) {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    uint64_t v = 0;
    std::memcpy(&v, p, k);
    return v;
  }
}

struct KeyWords {
  uint64_t head = 0, tail = 0;
};

constexpr KeyWords WordsOf(std::string_view k) {
  const size_t n = k.size();
  if (n >= 8) return {Load(k.data(), 8), Load(k.data() + n - 8, 8)};
  if (n >= 4) return {Load(k.data(), 4), Load(k.data() + n - 4, 4)};
  return {Load(k.data(), n), 0};
}

constexpr size_t SlotOf(KeyWords w, size_t n, uint64_t multiplier) {
  const uint64_t bits = w.head ^ std::rotl(w.tail, 21) ^ n;
  return static_cast<size_t>((bits * multiplier) >> (64 - kSlotBits));
}

constexpr uint64_t FindMultiplier() {
  uint64_t m = 0x9E3779B97F4A7C15ULL;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    bool used[1 << kSlotBits] = {};
    bool clash = false;
    for (const auto& f : kFieldNames) {
      const size_t slot = SlotOf(WordsOf(f.name), f.name.size(), m);
      clash = clash || used[slot];
      used[slot] = true;
    }
    if (!clash) return m;
    m = (m * 6364136223846793005ULL + 1442695040888963407ULL) | 1;
  }
  return 0;
}

constexpr uint64_t kMultiplier = FindMultiplier();
static_assert(kMultiplier != 0, "no clash-free multiplier for the read keys");

// A slot's key as the probe compares it; size 0 marks a free slot.
struct Slot {
  KeyWords words;
  uint8_t size = 0;
  Field field = Field::kCount;
};

constexpr auto kSlots = [] {
  std::array<Slot, 1 << kSlotBits> slots{};
  for (const auto& f : kFieldNames) {
    const KeyWords w = WordsOf(f.name);
    slots[SlotOf(w, f.name.size(), kMultiplier)] = {w, static_cast<uint8_t>(f.name.size()),
                                                     f.field};
  }
  return slots;
}();

// The slot a key's probe ends at, or nullptr for a key the parser does not
// read. Inlined into the record scan, which probes every key of a line.
inline const Slot* SlotFor(std::string_view key) {
  const size_t n = key.size();
  if (n < kMinKey || n > kMaxKey) return nullptr;
  const KeyWords w = WordsOf(key);
  const Slot& slot = kSlots[SlotOf(w, n, kMultiplier)];
  if (slot.size != n || slot.words.head != w.head || slot.words.tail != w.tail) return nullptr;
  return &slot;
}

}  // namespace

std::optional<Field> fieldOf(std::string_view key) {
  if (const Slot* slot = SlotFor(key)) return slot->field;
  return std::nullopt;
}

KV::KV(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  for (const auto& [k, v] : pairs) set(k, v);
}

// The values of quoted pairs lose their surrounding quotes; values of keys
// nobody reads are not even looked at.
KV parseKV(std::string_view text) {
  KV kv;
  scanKeyValues(text, [&kv](std::string_view key, std::string_view v) {
    kv.any_ = true;
    const Slot* slot = SlotFor(key);
    if (slot == nullptr) return;
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    kv.values_[static_cast<size_t>(slot->field)] = v;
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
  setObserver(*ev, "Fortinet", "FortiGate", "firewall");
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
  if (std::string_view et = kv[Field::kEventtime]; !et.empty()) {
    if (auto n = base::ParseInt(et); n && *n > 0) return fortigateUnixFromEventtime(*n);
  }
  std::string_view date = kv[Field::kDate];
  if (date.empty()) return fallback;
  std::string_view time = kv[Field::kTime];
  if (!time.empty()) {
    // "YYYY-MM-DD hh:mm:ss" is the RFC 3339 form with a blank for the T and
    // no zone; rewriting it lets the one range-checked reader do the work.
    // Any other lengths leave the blank inside the clock part, which the
    // reader refuses anyway.
    if (date.size() == 10 && time.size() == 8) {
      char joined[20];
      std::memcpy(joined, date.data(), 10);
      joined[10] = 'T';
      std::memcpy(joined + 11, time.data(), 8);
      joined[19] = 'Z';
      if (auto t = base::Time::ParseRFC3339(std::string_view(joined, sizeof joined))) return *t;
    }
  }
  return fallback;
}

void applyTrafficAction(model::Event& ev, const KV& kv) {
  applyTrafficAction(ev, kv[Field::kAction],
                     !kv[Field::kThreatfeed].empty() || !kv[Field::kCrscore].empty());
}

void applyTrafficAction(model::Event& ev, std::string_view action, bool threat_signal) {
  std::string a = base::ToLower(action);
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
  if (threat_signal && ev.Severity < 45) {
    ev.Severity = 45;
  }
}

void applyTrafficFields(model::Event& ev, const KV& kv) {
  if (auto v = kv[Field::kDevname]; !v.empty()) ev.Host.Name = v;
  if (auto v = kv[Field::kSrcip]; !v.empty()) ev.Source.IP = v;
  if (auto v = kv[Field::kSrcport]; !v.empty()) ev.Source.Port = atoi(v);
  if (auto v = kv[Field::kDstip]; !v.empty()) ev.Destination.IP = v;
  if (auto v = kv[Field::kDstport]; !v.empty()) ev.Destination.Port = atoi(v);
  ev.Network.Transport = Transport(kv[Field::kProto]);
  ev.Network.Protocol = kv[Field::kService];
  if (kv[Field::kSubtype] == "forward") {
    std::string dir = fortigateForwardDirection(kv[Field::kSrcintfrole], kv[Field::kDstintfrole]);
    if (!dir.empty()) ev.Network.Direction = std::move(dir);
  }
  if (auto v = kv[Field::kSrcuser]; !v.empty()) ev.User.Name = v;
  if (auto v = kv[Field::kPolicyid]; !v.empty()) ev.Rule.ID = v;
  if (auto v = kv[Field::kPolicyname]; !v.empty()) ev.Rule.Name = v;

  // In key order: each label then lands at the end of the map (see
  // model::PutLabel).
  static constexpr std::pair<std::string_view, Field> kLabels[] = {
      {"destination.interface", Field::kDstintf},
      {"device.id", Field::kDevid},
      {"device.name", Field::kDevname},
      {"dns.question.name", Field::kHostname},
      {"fortigate.msg", Field::kMsg},
      {"network.application", Field::kApp},
      {"session.id", Field::kSessionid},
      {"source.hostname", Field::kSrcname},
      {"source.interface", Field::kSrcintf},
      {"threat.feed", Field::kThreatfeed},
      {"threat.level", Field::kCrlevel},
      {"threat.score", Field::kCrscore},
      {"utm.action", Field::kUtmaction},
      {"utm.ref", Field::kUtmref},
  };
  static_assert(std::ranges::is_sorted(kLabels, {}, &std::pair<std::string_view, Field>::first));
  for (const auto& [label, field] : kLabels) setLabel(ev, label, kv[field]);
}

std::string fortigateForwardDirection(std::string_view srcRole, std::string_view dstRole) {
  const std::string_view src = trimField(srcRole);
  const std::string_view dst = trimField(dstRole);
  if (src.empty() || dst.empty()) return "";
  if (IsInternalRole(src) && IsExternalRole(dst)) return "outbound";
  if (IsExternalRole(src) && IsInternalRole(dst)) return "inbound";
  return "";
}

int64_t atoi(std::string_view text) { return base::ParseInt(trimField(text)).value_or(0); }

base::Result<EventPtr> ParseTraffic(const syslog::Message& msg, base::Time ingested,
                                    std::string_view peerIP) {
  auto ev = baseEvent(msg, ingested, peerIP);
  setCategory(*ev, {"network"});
  // Relays often put their own prefix in front of the record; the record
  // proper starts at its date key.
  std::string_view text = msg.Message;
  if (!text.starts_with("date=")) {
    if (size_t at = text.find("date="); at != std::string_view::npos) text.remove_prefix(at);
  }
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
