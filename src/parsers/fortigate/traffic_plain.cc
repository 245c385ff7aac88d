// The FortiGate traffic rules in their plain form: every pair of the record
// kept in a map (the pairs found by genericKVRe), looked up by name, labels
// set one by one, the date and time joined in a string and the roles lowered
// into copies. ParseTraffic (traffic.cc) reads the record through a fixed
// table of the keys it needs and must give the same event for every text.
#include <string>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "parsers/fortigate/traffic.h"
#include "parsers/key_values_plain.h"

namespace quillmarsh::parsers::fortigate::plain {

// Keys and values are copied into strings the record owns, so unlike a KV it does not depend on
// text staying alive.
Record parseKV(std::string_view text) {
  Record kv;
  ScanKeyValuesPlain(text, [&kv](std::string_view key, std::string_view v) {
    // The length test comes first because a lone quote is both front and back of its value; it
    // stays as it is, while "deny" loses its pair and "" becomes empty.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // Assigning over an existing entry makes the last value win, even an empty one; a plain insert
    // would keep the first.
    kv.insert_or_assign(std::string(key), std::string(v));
  });
  return kv;
}

// The view points into the string held by kv, so it lasts only as long as that entry. An absent
// key and a key with an empty value look the same to the caller.
std::string_view get(const Record& kv, const std::string& key) {
  auto it = kv.find(key);
  return it == kv.end() ? std::string_view() : std::string_view(it->second);
}

namespace {

// An eventtime that is zero, negative or not a number falls through to date and time, and a date
// without a time gives the fallback.
base::Time eventTime(const Record& kv, base::Time fallback) {
  if (std::string_view et = get(kv, "eventtime"); !et.empty()) {
    if (auto n = base::ParseInt(et); n && *n > 0) return fortigateUnixFromEventtime(*n);
  }
  std::string_view date = get(kv, "date");
  if (date.empty()) return fallback;
  std::string_view time = get(kv, "time");
  if (!time.empty()) {
    std::string joined = std::string(date) + " " + std::string(time);
    // A 10-character date, the blank and an 8-character time make 19, with the blank at index 10.
    // So 2024-03-01 and 08:15:00 become 2024-03-01T08:15:00Z, read as UTC.
    if (joined.size() == 19 && joined[10] == ' ') {
      joined[10] = 'T';
      joined += 'Z';
      if (auto t = base::Time::ParseRFC3339(joined)) return *t;
    }
  }
  return fallback;
}

bool internalRole(const std::string& r) { return r == "lan" || r == "dmz" || r == "internal"; }
bool externalRole(const std::string& r) { return r == "wan" || r == "internet"; }

}  // namespace

// Both roles are lowered once here because the two helpers compare exactly. LAN to wan gives
// outbound; lan to dmz, both internal, gives an empty string, as does any unknown role.
std::string forwardDirection(std::string_view srcRole, std::string_view dstRole) {
  std::string src = base::ToLower(base::TrimSpace(srcRole));
  std::string dst = base::ToLower(base::TrimSpace(dstRole));
  if (src.empty() || dst.empty()) return "";
  if (internalRole(src) && externalRole(dst)) return "outbound";
  if (externalRole(src) && internalRole(dst)) return "inbound";
  return "";
}

namespace {

// Only the lookups are separate here: the mapping from action to identity and severity is the
// shared applyTrafficAction, so a change there moves both forms together.
void action(model::Event& ev, const Record& kv) {
  applyTrafficAction(ev, get(kv, "action"),
                     !get(kv, "threatfeed").empty() || !get(kv, "crscore").empty());
}

void fields(model::Event& ev, const Record& kv) {
  // The guard keeps the host name that baseEvent took from the header or the peer when the record
  // has no devname.
  if (auto v = get(kv, "devname"); !v.empty()) ev.Host.Name = v;
  setLabel(ev, "source.hostname", get(kv, "srcname"));
  if (auto v = get(kv, "srcip"); !v.empty()) ev.Source.IP = v;
  if (auto v = get(kv, "srcport"); !v.empty()) ev.Source.Port = atoi(v);
  if (auto v = get(kv, "dstip"); !v.empty()) ev.Destination.IP = v;
  if (auto v = get(kv, "dstport"); !v.empty()) ev.Destination.Port = atoi(v);
  std::string_view proto = get(kv, "proto");
  // Only the exact texts 1, 6 and 17 get a name; 47 stays "47", and a missing proto gives an empty
  // transport.
  ev.Network.Transport = proto == "1"    ? "icmp"
                         : proto == "6"  ? "tcp"
                         : proto == "17" ? "udp"
                                         : std::string(proto);
  ev.Network.Protocol = get(kv, "service");
  if (get(kv, "subtype") == "forward") {
    std::string dir = forwardDirection(get(kv, "srcintfrole"), get(kv, "dstintfrole"));
    if (!dir.empty()) ev.Network.Direction = std::move(dir);
  }
  if (auto v = get(kv, "srcuser"); !v.empty()) ev.User.Name = v;
  if (auto v = get(kv, "policyid"); !v.empty()) ev.Rule.ID = v;
  if (auto v = get(kv, "policyname"); !v.empty()) ev.Rule.Name = v;
  // Each pair is record key first, label second, the reverse of kLabels in traffic.cc; a label
  // added there needs its entry here too.
  const std::pair<const char*, const char*> labels[] = {
      {"devname", "device.name"},      {"devid", "device.id"},
      {"app", "network.application"},  {"hostname", "dns.question.name"},
      {"threatfeed", "threat.feed"},   {"crscore", "threat.score"},
      {"crlevel", "threat.level"},     {"utmaction", "utm.action"},
      {"utmref", "utm.ref"},           {"sessionid", "session.id"},
      {"srcintf", "source.interface"}, {"dstintf", "destination.interface"},
      {"msg", "fortigate.msg"},
  };
  for (const auto& [key, label] : labels) setLabel(ev, label, get(kv, key));
}

}  // namespace

base::Result<EventPtr> ParseTraffic(const syslog::Message& msg, base::Time ingested,
                                    std::string_view peerIP) {
  auto ev = baseEvent(msg, ingested, peerIP);
  ev->Category = {"network"};
  std::string_view text = msg.Message;
  // A record already starting with its date is found at 0 and loses nothing; with no date key the
  // whole text is scanned.
  if (size_t at = text.find("date="); at != std::string_view::npos) text.remove_prefix(at);
  Record kv = parseKV(text);
  // Empty means no pair at all, not no known pair: a lone foo=1 goes on and gets the general
  // traffic event identity with severity 30.
  if (kv.empty()) {
    ev->SetSourceIdentity("fortigate", "fortigate.traffic.unparsed", "", "Fortinet", "firewall",
                          "fortigate.traffic", "FortiGate unparsed traffic");
    return ev;
  }
  if (base::Time t = eventTime(kv, msg.Timestamp); !t.IsZero()) ev->Created = t;
  action(*ev, kv);
  fields(*ev, kv);
  return ev;
}

}  // namespace quillmarsh::parsers::fortigate::plain
