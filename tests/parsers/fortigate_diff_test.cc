// The FortiGate traffic parser reads its record through a fixed table of the
// keys it needs. Here it is held against its plain form beside it in src/
// (traffic_plain.cc): an index of every pair, looked up by name, labels set
// one by one, and the date and time joined in a string. Both must give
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
  const plain::Record want = plain::parseKV(text);
  ASSERT_EQ(got.empty(), want.empty()) << text;
  for (const char* key : kReadKeys) {
    auto f = fieldOf(key);
    ASSERT_TRUE(f.has_value()) << key;
    ASSERT_EQ(got[*f], plain::get(want, key)) << key << " in " << text;
  }
}

void expectSameEvent(const syslog::Message& msg) {
  auto got = ParseTraffic(msg, kIngested, kPeer);
  ASSERT_TRUE(got.has_value());
  auto want = plain::ParseTraffic(msg, kIngested, kPeer);
  ASSERT_TRUE(want.has_value());
  ASSERT_EQ(EventText(**got), EventText(**want)) << msg.Message;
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
      EXPECT_EQ(fortigateForwardDirection(src, dst), plain::forwardDirection(src, dst))
          << "[" << src << "] -> [" << dst << "]";
    }
  }
}

}  // namespace
}  // namespace quillmarsh::parsers::fortigate
