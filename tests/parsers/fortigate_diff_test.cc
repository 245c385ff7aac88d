// The FortiGate traffic parser reads its record through a fixed table of the
// keys it needs. Here it is held against the general mechanism it replaced,
// kept as the reference: an index of every pair, looked up by name, labels
// set one by one, and the date and time joined in a string. Both must give
// the same event, byte for byte, for the fixtures, sample lines and random
// edits of them.
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "differential_testing.h"
#include "fixture_lines.h"
#include "mutation_testing.h"
#include "parsers/fortigate/traffic.h"

namespace quillmarsh::parsers::fortigate {
namespace {

using testing::EventText;
using testing::LoadCorpusMessages;
using testing::LoadNamedLines;
using testing::Mutator;

const base::Time kIngested = base::Time::FromUnix(1709287200);
constexpr std::string_view kPeer = "192.0.2.254";

namespace ref {

// Every pair, the last value of a repeated key winning.
using Record = std::unordered_map<std::string, std::string>;

Record parse(std::string_view text) {
  Record kv;
  scanKeyValues(text, [&kv](std::string_view key, std::string_view v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    kv.insert_or_assign(std::string(key), std::string(v));
  });
  return kv;
}

std::string_view Get(const Record& kv, const std::string& key) {
  auto it = kv.find(key);
  return it == kv.end() ? std::string_view() : std::string_view(it->second);
}

base::Time eventTime(const Record& kv, base::Time fallback) {
  if (std::string_view et = Get(kv, "eventtime"); !et.empty()) {
    if (auto n = base::ParseInt(et); n && *n > 0) return fortigateUnixFromEventtime(*n);
  }
  std::string_view date = Get(kv, "date");
  if (date.empty()) return fallback;
  std::string_view time = Get(kv, "time");
  if (!time.empty()) {
    std::string joined = std::string(date) + " " + std::string(time);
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

// Lowered copies of the trimmed roles, compared as texts.
std::string forwardDirection(std::string_view srcRole, std::string_view dstRole) {
  std::string src = base::ToLower(base::TrimSpace(srcRole));
  std::string dst = base::ToLower(base::TrimSpace(dstRole));
  if (src.empty() || dst.empty()) return "";
  if (internalRole(src) && externalRole(dst)) return "outbound";
  if (externalRole(src) && internalRole(dst)) return "inbound";
  return "";
}

void action(model::Event& ev, const Record& kv) {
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
  if ((!Get(kv, "threatfeed").empty() || !Get(kv, "crscore").empty()) && ev.Severity < 45) {
    ev.Severity = 45;
  }
}

void fields(model::Event& ev, const Record& kv) {
  if (auto v = Get(kv, "devname"); !v.empty()) ev.Host.Name = v;
  setLabel(ev, "source.hostname", Get(kv, "srcname"));
  if (auto v = Get(kv, "srcip"); !v.empty()) ev.Source.IP = v;
  if (auto v = Get(kv, "srcport"); !v.empty()) ev.Source.Port = atoi(v);
  if (auto v = Get(kv, "dstip"); !v.empty()) ev.Destination.IP = v;
  if (auto v = Get(kv, "dstport"); !v.empty()) ev.Destination.Port = atoi(v);
  std::string_view proto = Get(kv, "proto");
  ev.Network.Transport = proto == "1"    ? "icmp"
                         : proto == "6"  ? "tcp"
                         : proto == "17" ? "udp"
                                         : std::string(proto);
  ev.Network.Protocol = Get(kv, "service");
  if (Get(kv, "subtype") == "forward") {
    std::string dir = forwardDirection(Get(kv, "srcintfrole"), Get(kv, "dstintfrole"));
    if (!dir.empty()) ev.Network.Direction = std::move(dir);
  }
  if (auto v = Get(kv, "srcuser"); !v.empty()) ev.User.Name = v;
  if (auto v = Get(kv, "policyid"); !v.empty()) ev.Rule.ID = v;
  if (auto v = Get(kv, "policyname"); !v.empty()) ev.Rule.Name = v;
  const std::pair<const char*, const char*> labels[] = {
      {"devname", "device.name"},      {"devid", "device.id"},
      {"app", "network.application"},  {"hostname", "dns.question.name"},
      {"threatfeed", "threat.feed"},   {"crscore", "threat.score"},
      {"crlevel", "threat.level"},     {"utmaction", "utm.action"},
      {"utmref", "utm.ref"},           {"sessionid", "session.id"},
      {"srcintf", "source.interface"}, {"dstintf", "destination.interface"},
      {"msg", "fortigate.msg"},
  };
  for (const auto& [key, label] : labels) setLabel(ev, label, Get(kv, key));
}

EventPtr traffic(const syslog::Message& msg) {
  auto ev = baseEvent(msg, kIngested, kPeer);
  ev->Category = {"network"};
  std::string_view text = msg.Message;
  if (size_t at = text.find("date="); at != std::string_view::npos) text.remove_prefix(at);
  Record kv = parse(text);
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

}  // namespace ref

const char* const kReadKeys[] = {
    "date",    "time",        "eventtime",   "action",   "threatfeed", "crscore", "devname",
    "srcname", "srcip",       "srcport",     "dstip",    "dstport",    "proto",   "service",
    "subtype", "srcintfrole", "dstintfrole", "srcuser",  "policyid",   "policyname",
    "devid",   "app",         "hostname",    "crlevel",  "utmaction",  "utmref",  "sessionid",
    "srcintf", "dstintf",     "msg"};

// Each read key's value, and whether the record has a pair at all, as the
// two mechanisms see them.
void expectSameRecord(std::string_view text) {
  const KV got = parseKV(text);
  const ref::Record want = ref::parse(text);
  ASSERT_EQ(got.empty(), want.empty()) << text;
  for (const char* key : kReadKeys) {
    auto f = fieldOf(key);
    ASSERT_TRUE(f.has_value()) << key;
    ASSERT_EQ(got[*f], ref::Get(want, key)) << key << " in " << text;
  }
}

void expectSameEvent(const syslog::Message& msg) {
  auto got = ParseTraffic(msg, kIngested, kPeer);
  ASSERT_TRUE(got.has_value());
  auto want = ref::traffic(msg);
  ASSERT_EQ(EventText(**got), EventText(*want)) << msg.Message;
}

std::vector<syslog::Message> Samples() {
  std::vector<syslog::Message> out = LoadCorpusMessages("fortigate");
  for (const auto& [name, line] : LoadNamedLines("fortigate_traffic.log")) {
    auto msg = syslog::Parse(line);
    if (msg) out.push_back(std::move(*msg));
  }
  return out;
}

// Key names and near misses, values that steer the action, time and
// direction, and the bytes that end or open a value.
std::vector<std::string> KVPieces() {
  std::vector<std::string> pieces = {
      "date=2024-03-01 ", "time=08:15:00 ", "date=", "time=", "eventtime=1700000000123 ",
      "action=\"deny\" ", "action=ACCEPT ", "action=", "subtype=forward ", "srcintfrole=\"wan\" ",
      "dstintfrole=lan ", "crscore=5 ", "threatfeed=\"x y\" ", "Date=", "dates=", "srcintfroles=",
      "dstintfrol=", "xrcip=", "devnamE=", "msg=\"a b\" ", "=\"", "\" ", " x=", "_="};
  for (const char* k : kReadKeys) pieces.push_back(std::string(" ") + k + "=v ");
  return pieces;
}

TEST(FortigateRecordDiff, SamplesGiveTheSameEvent) {
  const auto samples = Samples();
  ASSERT_GT(samples.size(), 40u);
  for (const auto& msg : samples) {
    expectSameRecord(msg.Message);
    expectSameEvent(msg);
  }
}

TEST(FortigateRecordDiff, MutatedSamplesGiveTheSameEvent) {
  const auto samples = Samples();
  Mutator m(2718, KVPieces());
  for (int round = 0; round < 40; ++round) {
    for (const auto& sample : samples) {
      syslog::Message msg = sample;
      msg.Message = m.Mutate(msg.Message);
      expectSameRecord(msg.Message);
      expectSameEvent(msg);
    }
  }
}

// Records made of key pieces alone, which hit the read keys, their near
// misses and repeats far more often than edits of whole lines do.
TEST(FortigateRecordDiff, RecordsOfKeyPiecesGiveTheSameEvent) {
  const auto pieces = KVPieces();
  Mutator m(13, pieces);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    for (size_t n = 1 + m.Pick(12); n > 0; --n) text += pieces[m.Pick(pieces.size())];
    syslog::Message msg;
    msg.Timestamp = base::Time::FromUnix(1709280000);
    msg.Message = i % 2 ? m.Mutate(text) : text;
    expectSameRecord(msg.Message);
    expectSameEvent(msg);
  }
}

// The key table answers for exactly the read keys: each one, and none of
// the keys one byte, one case bit or one length away, whose first and last
// bytes mostly match a read key's and so land on its slot.
TEST(FortigateRecordDiff, KeyTableKnowsExactlyTheReadKeys) {
  auto isRead = [](std::string_view k) {
    for (const char* r : kReadKeys) {
      if (k == r) return true;
    }
    return false;
  };
  std::vector<std::string> keys = {"", "a", "ms", "msgs", "proto_", "_date"};
  const std::string bytes = std::string("az_09AZ\x7f\x80\xff", 11) + std::string(1, '\0');
  for (const char* r : kReadKeys) {
    const std::string key = r;
    keys.push_back(key);
    keys.push_back(key.substr(1));
    keys.push_back(key.substr(0, key.size() - 1));
    keys.push_back(key + "s");
    keys.push_back("x" + key);
    for (size_t j = 0; j < key.size(); ++j) {
      std::string k = key;
      k[j] = static_cast<char>(k[j] ^ 0x20);
      keys.push_back(k);
      for (char b : bytes) {
        k = key;
        k[j] = b;
        keys.push_back(k);
      }
    }
  }
  // Keys of every length made of the read keys' own letters.
  Mutator m(29, {});
  const std::string letters = "acdeilmnoprstuvwy";
  for (int t = 0; t < 20000; ++t) {
    std::string k(m.Pick(14), 'a');
    for (char& c : k) c = letters[m.Pick(letters.size())];
    keys.push_back(k);
  }
  for (const std::string& k : keys) {
    ASSERT_EQ(fieldOf(k).has_value(), isRead(k)) << k;
  }
}

// The interface roles that steer the direction, with case, padding and
// near misses, in every pairing.
TEST(FortigateRecordDiff, ForwardDirectionMatchesLoweredCopies) {
  const std::string roles[] = {"lan",  "LAN",      " Wan ",   "internet\t", "DMZ",  "Internal",
                               "wan2", "",         " ",       "la n",        "inter", "INTERNET",
                               "\xc2\xa0lan", "wan\xc2\xa0", "lan\n", "Lan_"};
  for (const std::string& src : roles) {
    for (const std::string& dst : roles) {
      EXPECT_EQ(fortigateForwardDirection(src, dst), ref::forwardDirection(src, dst))
          << "[" << src << "] -> [" << dst << "]";
    }
  }
}

}  // namespace
}  // namespace quillmarsh::parsers::fortigate
