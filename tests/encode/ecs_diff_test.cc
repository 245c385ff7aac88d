// The encoder writes the document through its own raw-pointer writer. This
// checks it against EncodePlain, the general JsonWriter building the same
// document, on
// random events whose texts hold every escape class and whose timestamps
// come in runs of the same day and jump across days, years and eras.
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "encode/ecs/ecs.h"

namespace quillmarsh::encode::ecs {
namespace {

using model::Event;
using base::operator""_key;

class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  size_t Pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  bool Coin(size_t one_in = 2) { return Pick(one_in) == 0; }

  // Empty a third of the time; otherwise mostly plain bytes with escapes
  // of every class mixed in, at lengths on both sides of 4, 8 and 16.
  std::string Text() {
    static const std::string kSpecial[] = {
        "\"", "\\", "/", "<", ">", "&", "\n", "\r", "\t", "\b", "\f", "\x01", "\x1f",
        "\x7f", std::string(1, '\0'), "\xff", "\xc3", "\xc3\xa9", "\xe2\x82\xac",
        "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80", "\xf0\x9f\x98\x80", "\xed\xa0\x80",
        "\xf4\x90\x80\x80", "\x80", " ", "=",
    };
    if (Coin(3)) return "";
    const size_t len = Coin(10) ? Pick(600) : Pick(40);
    std::string s;
    while (s.size() < len) {
      if (Coin(6)) {
        s += kSpecial[Pick(std::size(kSpecial))];
      } else {
        s.push_back(static_cast<char>(Coin(4) ? 'A' + Pick(26) : 'a' + Pick(26)));
      }
    }
    return s;
  }

  std::string IP() {
    static const std::string kIPs[] = {"10.0.0.1", "192.168.1.255", "10.0.0.300", "::1",
                                       "2001:db8::1", "fe80::1%eth0", "host", "", "01.2.3.4"};
    return Coin(5) ? Text() : kIPs[Pick(std::size(kIPs))];
  }

  std::vector<std::string> Texts() {
    std::vector<std::string> v(Pick(4));
    for (std::string& s : v) s = Text();
    return v;
  }

  model::StringMap Map() {
    static const std::string kKeys[] = {"source_event.alias", "source_event.name",
                                        "source_event.native_id", "source_event.source_key",
                                        "a", "source_event.b", "z", "Z"};
    model::StringMap m;
    for (size_t n = Pick(5); n > 0; --n) m[Coin() ? kKeys[Pick(std::size(kKeys))] : Text()] = Text();
    return m;
  }

  // Runs of times on one day (so the date is reused) and in one second (so
  // all but the fraction is), then a jump; now and then a time around the
  // epoch, which the encoder's cache holds before its first document.
  base::Time Time(base::Time& last) {
    switch (Pick(11)) {
      case 8: last = base::Time::FromUnix(last.Unix(), static_cast<int64_t>(Pick(1000000000))); break;
      case 9: last = base::Time::FromUnix(last.Unix() + static_cast<int64_t>(Pick(3)) - 1,
                                          static_cast<int64_t>(Pick(1000000000))); break;
      case 10: last = base::Time::FromUnix(static_cast<int64_t>(Pick(3)) - 1,
                                           static_cast<int64_t>(Pick(1000000000))); break;
      case 0: last = base::Time::FromUnix(static_cast<int64_t>(rng_() % 8000000000) - 3000000000,
                                          static_cast<int64_t>(Pick(1000000000))); break;
      case 1: last = base::Time::FromUnix(static_cast<int64_t>(rng_() % 600000000000) - 300000000000,
                                          static_cast<int64_t>(Pick(1000000000))); break;
      case 2: last = base::Time(); break;
      default: last = base::Time::FromUnix(last.Unix() - last.Unix() % 86400 + static_cast<int64_t>(Pick(86400)),
                                           static_cast<int64_t>(Pick(1000000000)));
    }
    return Coin(4) ? last.In(static_cast<int32_t>(Pick(50000)) - 25000) : last;
  }

  Event Make() {
    Event ev;
    if (!Coin(4)) ev.SetSourceIdentity(Text(), Text(), Text(), Text(), Text(), Text(), Text());
    ev.ID = Text();
    ev.Code = Text();
    ev.Category = Texts();
    ev.Action = Text();
    ev.Outcome = Text();
    ev.Severity = Coin(5) ? static_cast<int64_t>(rng_()) : static_cast<int64_t>(Pick(101));
    ev.Created = Time(created_);
    ev.Ingested = Time(ingested_);
    ev.Message = Text();
    ev.Host = {.Name = Text(), .IP = IP(), .Labels = Coin() ? model::StringMap{} : Map()};
    ev.Source = {.IP = IP(), .Port = Coin() ? 0 : static_cast<int64_t>(rng_() % 140000) - 70000};
    ev.Destination = {.IP = IP(), .Port = static_cast<int64_t>(Pick(70000))};
    ev.User.Name = Text();
    ev.Network.Transport = Text();
    ev.Network.Direction = Text();
    ev.Observer = {.Vendor = Text(), .Product = Text(), .Type = Text()};
    ev.Rule = {.ID = Text(), .Name = Text()};
    ev.Threat.TechniqueID = Texts();
    ev.Labels = Map();
    return ev;
  }

 private:
  std::mt19937_64 rng_;
  base::Time created_ = base::Time::FromUnix(1700000000);
  base::Time ingested_ = base::Time::FromUnix(1700000000);
};

TEST(EcsDiff, RandomEventsMatchTheJsonWriterDocument) {
  Gen gen(20261215);
  for (int round = 0; round < 5000; ++round) {
    const Event ev = gen.Make();
    std::string want = "prefix";
    EncodePlain(ev, want);
    std::string got = "prefix";
    Encode(ev, got);
    ASSERT_EQ(got, want) << "round " << round;
  }
}

// The timestamp cache is per thread and starts out holding the epoch: the
// first documents of a new thread, at the epoch and right next to it, get
// the same times as the reference.
TEST(EcsDiff, FirstDocumentsOfAThread) {
  const base::Time times[] = {
      base::Time::FromUnix(0, 5000000),  base::Time::FromUnix(0, 999999999),
      base::Time::FromUnix(-1, 1000000), base::Time::FromUnix(86399, 0),
      base::Time::FromUnix(0, 0),        base::Time::FromUnix(86400, 0),
  };
  for (size_t first = 0; first < std::size(times); ++first) {
    std::thread([&] {
      for (size_t k = 0; k < std::size(times); ++k) {
        Event ev;
        ev.Created = times[(first + k) % std::size(times)];
        ev.Ingested = times[(first + 2 * k) % std::size(times)];
        std::string want;
        EncodePlain(ev, want);
        std::string got;
        Encode(ev, got);
        EXPECT_EQ(got, want) << "first " << first << " document " << k;
      }
    }).join();
  }
}

// A document far larger than the writer's first buffer, then small ones
// again: the buffer grows mid-document and is let go afterwards.
TEST(EcsDiff, HugeDocumentsThenSmallOnes) {
  Gen gen(7);
  for (size_t size : {size_t{5000}, size_t{70000}, size_t{300000}, size_t{10}}) {
    Event ev = gen.Make();
    ev.Message.clear();
    while (ev.Message.size() < size) ev.Message += "<a href=\"x\">&\xe2\x80\xa8\xff";
    ev.Labels["big"] = ev.Message;
    std::string want;
    EncodePlain(ev, want);
    const base::Result<std::string> got = Encode(ev);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(*got, want) << size;
  }
}

// Members are written in groups with one room check per group: each text
// in turn is made far larger than the writer's first room, so that every
// group's check has to grow the buffer in the middle of a document.
TEST(EcsDiff, EachTextAloneOutgrowsTheBuffer) {
  using Set = void (*)(Event&, const std::string&);
  const Set setters[] = {
      [](Event& e, const std::string& v) { e.ID = v; },
      [](Event& e, const std::string& v) { e.Code = v; },
      [](Event& e, const std::string& v) { e.Category = {v}; },
      [](Event& e, const std::string& v) { e.Action = v; },
      [](Event& e, const std::string& v) { e.Outcome = v; },
      [](Event& e, const std::string& v) { e.SourceEvent->Provider = v; },
      [](Event& e, const std::string& v) { e.SourceEvent->Dataset = v; },
      [](Event& e, const std::string& v) { e.Host.Name = v; },
      [](Event& e, const std::string& v) { e.Host.Labels = {{v, v}}; },
      [](Event& e, const std::string& v) { e.User.Name = v; },
      [](Event& e, const std::string& v) { e.Network.Direction = v; },
      [](Event& e, const std::string& v) { e.Observer.Type = v; },
      [](Event& e, const std::string& v) { e.Rule.Name = v; },
      [](Event& e, const std::string& v) { e.Threat.TechniqueID = {"T1", v}; },
      [](Event& e, const std::string& v) { e.SourceEvent->Name = v; },
      [](Event& e, const std::string& v) { e.Labels = {{"a", v}}; },
  };
  std::string big;
  while (big.size() < 9000) big += "<\"\xe2\x80\xa8\x01&";
  for (size_t i = 0; i < std::size(setters); ++i) {
    Event ev;
    ev.SetSourceIdentity("k", "a", "1", "p", "m", "d", "n");
    ev.ID = "id";
    ev.Code = "c";
    ev.Host.Name = "h";
    ev.Observer.Vendor = "v";
    ev.Network.Transport = "tcp";
    ev.Rule.ID = "r";
    ev.Source = {.IP = "10.0.0.1", .Port = 5};
    setters[i](ev, big);
    std::string want = "x";
    EncodePlain(ev, want);
    std::string got = "x";
    Encode(ev, got);
    ASSERT_EQ(got, want) << "text " << i;
  }
}

// Integers are written by digit pairs up to five digits and by the library
// beyond: every digit count on both sides of each switch, and the extremes.
TEST(EcsDiff, IntegersAtEveryDigitCount) {
  const int64_t values[] = {0,     1,      9,      10,     11,     99,     100,     101,
                            999,   1000,   1001,   9999,   10000,  10001,  65535,   99999,
                            100000, 100001, -1,    -99999, 1234567, INT64_MAX, INT64_MIN};
  for (int64_t v : values) {
    Event ev;
    ev.Severity = v;
    ev.Source.Port = v;
    ev.Destination.Port = v;
    std::string want;
    EncodePlain(ev, want);
    std::string got;
    Encode(ev, got);
    EXPECT_EQ(got, want) << v;
  }
}

}  // namespace
}  // namespace quillmarsh::encode::ecs
