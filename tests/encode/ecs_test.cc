/*
 * Checks the ECS encoder in two ways: against literal JSON texts and against inet_pton. The
 * document tests fill an Event, encode it through Doc and compare the whole text, which fixes
 * member order and shows which objects vanish when they have nothing to hold. The address tests
 * run validIP on fixed, exhaustive and pseudo-random texts and expect it to accept what inet_pton
 * accepts. The last test feeds arbitrary bytes through both Encode overloads and parses the result
 * with nlohmann::json.
 */
#include "encode/ecs/ecs.h"

#include <arpa/inet.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quillmarsh::encode::ecs {
namespace {

using model::Event;

// EXPECT_TRUE records a failure but carries on, and ASSERT_TRUE cannot be used in a function that
// returns a value. On an error the caller therefore gets an empty string, which then fails its own
// comparison too.
std::string Doc(const Event& ev) {
  base::Result<std::string> r = Encode(ev);
  EXPECT_TRUE(r.has_value());
  return r.value_or("");
}

TEST(EcsTest, FullDocument) {
  Event ev;
  // The arguments are source key, alias, native ID, provider, module, dataset and name. Provider,
  // module and dataset land in the event object, the other four in the labels.
  ev.SetSourceIdentity("openssh", "linux.openssh.auth_failed", "auth_failed", "OpenSSH", "linux",
                       "linux.openssh", "SSH login failed");
  ev.ID = "e1";
  ev.Code = "iam.authentication.failed";
  ev.Category = {"authentication"};
  ev.Action = "logon";
  ev.Outcome = "failure";
  ev.Severity = 50;
  ev.Created = base::Time::FromUnix(1704067200);
  ev.Ingested = base::Time::FromUnix(1704067201, 250000000);
  ev.Message = "bad login";
  ev.Host.Name = "web1";
  ev.Source = {.IP = "203.0.113.5", .Port = 51000};
  ev.User.Name = "root";
  ev.Threat.TechniqueID = {"T1110"};
  // Fields the document does not carry.
  ev.Process = {.Name = "sshd", .PID = 77};
  ev.Network.Protocol = "ssh";
  ev.SyslogPRI = 38;
  ev.Family = "linux";
  ev.ParserID = "openssh";
  ev.Raw = "<38>raw line";

  EXPECT_EQ(
      Doc(ev),
      R"({"@timestamp":"2024-01-01T00:00:00.000Z","event":{"id":"e1","code":"iam.authentication.failed",)"
      R"("category":["authentication"],"action":"logon","outcome":"failure","severity":50,)"
      R"("ingested":"2024-01-01T00:00:01.250Z","provider":"OpenSSH","module":"linux","dataset":"linux.openssh"},)"
      R"("message":"bad login","host":{"name":"web1"},"source":{"ip":"203.0.113.5","port":51000},)"
      R"("user":{"name":"root"},"threat":{"technique":{"id":["T1110"]}},)"
      R"("labels":{"source_event.alias":"linux.openssh.auth_failed","source_event.name":"SSH login failed",)"
      R"("source_event.native_id":"auth_failed","source_event.source_key":"openssh"}})");
}

TEST(EcsTest, OptionalObjects) {
  // Everything below goes after the always-present members of an empty event.
  const std::string head =
      R"({"@timestamp":"0001-01-01T00:00:00.000Z","event":{"id":"","code":"","severity":0,)"
      R"("ingested":"0001-01-01T00:00:00.000Z"})";
  struct Case {
    std::string name;
    std::function<void(Event&)> setup;
    std::string tail;
  };
  // Each tail starts with its own comma, because head stops right after the event object; the
  // closing brace is added at the comparison. A host address is written as an array but a source
  // or destination address as a plain string. Labels sort by byte, so Owner comes before asset.
  const Case cases[] = {
      {"empty event", [](Event&) {}, ""},
      {"source address unparsable, port kept",
       [](Event& ev) { ev.Source = {.IP = "not-an-ip", .Port = 443}; }, R"(,"source":{"port":443})"},
      {"source address unparsable, no port",
       [](Event& ev) { ev.Source = {.IP = "not-an-ip", .Port = 0}; }, ""},
      {"source address only, negative port",
       [](Event& ev) { ev.Source = {.IP = "192.0.2.1", .Port = -3}; }, R"(,"source":{"ip":"192.0.2.1"})"},
      {"destination IPv6",
       [](Event& ev) { ev.Destination = {.IP = "2001:db8::1", .Port = 53}; },
       R"(,"destination":{"ip":"2001:db8::1","port":53})"},
      {"host address out of range and nothing else", [](Event& ev) { ev.Host.IP = "10.0.0.300"; }, ""},
      {"host address out of range, name kept",
       [](Event& ev) { ev.Host = {.Name = "h", .IP = "10.0.0.300", .Labels = {}}; },
       R"(,"host":{"name":"h"})"},
      {"host address only", [](Event& ev) { ev.Host.IP = "10.0.0.1"; }, R"(,"host":{"ip":["10.0.0.1"]})"},
      {"host labels sorted",
       [](Event& ev) { ev.Host.Labels = {{"zone", "dmz"}, {"Owner", "ops"}, {"asset", "a<1>"}}; },
       R"(,"host":{"labels":{"Owner":"ops","asset":"a\u003c1\u003e","zone":"dmz"}})"},
      {"user", [](Event& ev) { ev.User.Name = "alice"; }, R"(,"user":{"name":"alice"})"},
      {"network direction only", [](Event& ev) { ev.Network.Direction = "inbound"; },
       R"(,"network":{"direction":"inbound"})"},
      {"network protocol alone is not carried", [](Event& ev) { ev.Network.Protocol = "dns"; }, ""},
      {"observer needs a vendor",
       [](Event& ev) { ev.Observer = {.Vendor = "", .Product = "PAN-OS", .Type = "firewall"}; }, ""},
      {"observer",
       [](Event& ev) { ev.Observer = {.Vendor = "Palo Alto Networks", .Product = "", .Type = "firewall"}; },
       R"(,"observer":{"vendor":"Palo Alto Networks","type":"firewall"})"},
      {"rule name only", [](Event& ev) { ev.Rule.Name = "allow-web"; }, R"(,"rule":{"name":"allow-web"})"},
      {"all objects in order",
       [](Event& ev) {
         // The fields are set in the reverse of the document's order, so the order in the text can
         // only come from the encoder.
         ev.Labels = {{"k", "v"}};
         ev.Threat.TechniqueID = {"T1", "T2"};
         ev.Rule = {.ID = "7", .Name = ""};
         ev.Observer.Vendor = "v";
         ev.Network.Transport = "tcp";
         ev.User.Name = "u";
         ev.Destination.Port = 2;
         ev.Source.Port = 1;
         ev.Host.Name = "h";
         ev.Message = "m";
       },
       R"(,"message":"m","host":{"name":"h"},"source":{"port":1},"destination":{"port":2},)"
       R"("user":{"name":"u"},"network":{"transport":"tcp"},"observer":{"vendor":"v"},)"
       R"("rule":{"id":"7"},"threat":{"technique":{"id":["T1","T2"]}},"labels":{"k":"v"})"},
      {"JSON text rules",
       [](Event& ev) { ev.Message = "<b> & \"q\" \xe2\x80\xa8 bad\xff\n"; },
       R"(,"message":"\u003cb\u003e \u0026 \"q\" \u2028 bad\ufffd\n")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event ev;
    c.setup(ev);
    EXPECT_EQ(Doc(ev), head + c.tail + "}");
  }
}

TEST(EcsTest, SourceEventMembersAndLabels) {
  const std::string zero = "0001-01-01T00:00:00.000Z";
  // Builds the expected document around two fragments. event_tail goes inside the event object
  // after ingested and brings its own leading comma; labels is the inside of the labels object,
  // which is left out altogether when the fragment is empty.
  auto doc = [&](std::string_view event_tail, std::string_view labels) {
    std::string d = R"({"@timestamp":")" + zero + R"(","event":{"id":"","code":"c","severity":0,"ingested":")" +
                    zero + "\"" + std::string(event_tail) + "}";
    if (!labels.empty()) d += R"(,"labels":{)" + std::string(labels) + "}";
    return d + "}";
  };
  struct Case {
    std::string name;
    std::function<void(Event&)> setup;
    std::string want;
  };
  const Case cases[] = {
      // An attached identity with nothing in it adds nothing.
      {"empty identity", [](Event& ev) { ev.SourceEvent.emplace(); }, doc("", "")},
      {"provider and dataset",
       [](Event& ev) { ev.SetSourceIdentity("", "", "", "Prov", "", "DS", ""); },
       doc(R"(,"provider":"Prov","dataset":"DS")", "")},
      // Identity labels interleave with the event's own in byte order and
      // overwrite an event label of the same key.
      {"labels merged",
       [](Event& ev) {
         // The alias replaces the event's label "old". The native ID is empty in the identity, so
         // the event's own label of that key survives. The name has no counterpart and slots in
         // between the two.
         ev.SetSourceIdentity("", "new.alias", "", "", "", "", "Nice name");
         ev.Labels = {{"a", "1"},
                      {"source_event.alias", "old"},
                      {"source_event.native_id", "label only"},
                      {"source_event.zzz", "z"},
                      {"zz", "2"}};
       },
       doc("", R"("a":"1","source_event.alias":"new.alias","source_event.name":"Nice name",)"
               R"("source_event.native_id":"label only","source_event.zzz":"z","zz":"2")")},
      {"identity labels after the event's",
       [](Event& ev) {
         // Both event keys sort before the prefix source_event, so the identity labels are still
         // to be written when the event's own have run out.
         ev.SetSourceIdentity("key", "", "nid", "", "", "", "");
         ev.Labels = {{"asset.owner", "ops"}, {"clock_skew", "true"}};
       },
       doc("", R"("asset.owner":"ops","clock_skew":"true","source_event.native_id":"nid",)"
               R"("source_event.source_key":"key")")},
      {"labels without identity",
       [](Event& ev) { ev.Labels = {{"threat.indicator", "1.2.3.4"}, {"Z", "first"}}; },
       doc("", R"("Z":"first","threat.indicator":"1.2.3.4")")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event ev;
    c.setup(ev);
    ev.Code = "c";
    // The merge may show in the text alone: after encoding, the event must still hold its own
    // labels, the overwritten "old" among them.
    const model::LabelMap labels_before = ev.Labels;
    EXPECT_EQ(Doc(ev), c.want);
    EXPECT_EQ(ev.Labels, labels_before);
  }
}

TEST(EcsTest, Timestamps) {
  // Times are converted to UTC, so 02:30 at an offset of 7200 seconds becomes 00:30. Fractions are
  // cut to milliseconds, not rounded: 999900000 ns gives .999, since rounding up would carry into
  // the next second. Before the epoch the nanoseconds still count forward, so -1 s plus 500000000
  // ns is 23:59:59.500.
  const std::pair<base::Time, std::string> cases[] = {
      {base::Time(), "0001-01-01T00:00:00.000Z"},
      {base::Time::FromCivil(2024, 1, 1, 2, 30, 0, 0, 7200), "2024-01-01T00:30:00.000Z"},
      {base::Time::FromCivil(2024, 1, 1, 0, 15, 0, 0, -3600), "2024-01-01T01:15:00.000Z"},
      {base::Time::FromCivil(2024, 6, 1, 12, 0, 0, 999900000, 0), "2024-06-01T12:00:00.999Z"},
      {base::Time::FromCivil(2024, 12, 31, 23, 59, 59, 1999999, 0), "2024-12-31T23:59:59.001Z"},
      {base::Time::FromUnix(-1, 500000000), "1969-12-31T23:59:59.500Z"},
  };
  for (const auto& [t, want] : cases) {
    SCOPED_TRACE(want);
    std::string s;
    AppendTimestamp(s, t);
    EXPECT_EQ(s, want);

    Event ev;
    ev.Created = t;
    ev.Ingested = t;
    nlohmann::json doc = nlohmann::json::parse(Doc(ev));
    EXPECT_EQ(doc["@timestamp"], want);
    EXPECT_EQ(doc["event"]["ingested"], want);
  }
}

// The document's dates at the edges of the years the calendar's fast
// arithmetic covers (0000-03-01 to 9999-12-31) and just outside them.
TEST(EcsTest, DatesAtTheEdgesOfTheFastCalendar) {
  // Year 0 is a leap year in this calendar, so 0000-02-29 exists and is the day just before the
  // lower edge. The other two dates are the edges themselves.
  for (const auto& [t, want] : std::vector<std::pair<base::Time, std::string>>{
           {base::Time::FromCivil(0, 2, 29, 1, 2, 3, 0, 0), "0000-02-29T01:02:03.000Z"},
           {base::Time::FromCivil(0, 3, 1, 0, 0, 0, 0, 0), "0000-03-01T00:00:00.000Z"},
           {base::Time::FromCivil(9999, 12, 31, 23, 59, 59, 0, 0), "9999-12-31T23:59:59.000Z"},
       }) {
    Event ev;
    ev.Created = t;
    ev.Ingested = t;
    const nlohmann::json doc = nlohmann::json::parse(Doc(ev));
    EXPECT_EQ(doc["@timestamp"], want);
    EXPECT_EQ(doc["event"]["ingested"], want);
  }
}

TEST(EcsTest, ValidIP) {
  // The explicit length 9 keeps the NUL and the x after 1.2.3.4. Code that stopped at the NUL
  // would see a valid address there.
  const std::pair<std::string, bool> cases[] = {
      {"203.0.113.5", true},  {"0.0.0.0", true},           {"255.255.255.255", true},
      {"::1", true},          {"2001:db8::1", true},        {"::ffff:192.0.2.1", true},
      {"", false},            {"10.0.0.300", false},        {"010.0.0.1", false},
      {"1.2.3", false},       {"1.2.3.4.5", false},         {"1.2.3.4:80", false},
      {"[::1]", false},       {"fe80::1%eth0", false},      {" 1.2.3.4", false},
      {"host.example", false}, {std::string("1.2.3.4\0x", 9), false},
      {std::string(100, '1'), false},
  };
  for (const auto& [text, valid] : cases) {
    SCOPED_TRACE(text);
    // An accepted address comes back unchanged, a rejected one as empty text.
    EXPECT_EQ(validIP(text), valid ? text : "");
  }
}

// validIP reads IPv4 itself and leaves only IPv6 to inet_pton; both must
// accept exactly what inet_pton accepts.
TEST(EcsTest, ValidIPAgreesWithInetPton) {
  // inet_pton reads a C string and would stop at an embedded NUL, so such texts are refused before
  // it is called. The 16 bytes hold an IPv6 address, the larger of the two results.
  auto pton = [](const std::string& text) {
    unsigned char addr[16];
    if (text.find('\0') != std::string::npos) return false;
    return inet_pton(AF_INET, text.c_str(), addr) == 1 || inet_pton(AF_INET6, text.c_str(), addr) == 1;
  };
  std::vector<std::string> texts = {
      "1.2.3.4",     "01.2.3.4",  "1.2.3.04",     "0.0.0.0",       "00.0.0.0",    "256.1.1.1",
      "255.255.255.255", "1.2.3.4.", ".1.2.3.4",  "1..2.3",        "1.2.3.",      "1.2.3.4.5",
      "1234.1.1.1",  "1.2.3.999", "1.2.3.-4",     "1.2.3.+4",      "1.2.3.4 ",    "1.2.3.4/24",
      "::",          "::1",       "1::",          "::ffff:1.2.3.4", "::ffff:1.2.3", "1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7:8:9", ":::", "12345::",      "g::1",          "::1.2.3.4.5", "1.2.3.4::",
      std::string(45, '1'), "0:0:0:0:0:ffff:255.255.255.255",
  };
  // Short texts over the characters an address is made of, all of them for
  // one to four characters and a fixed pseudo-random sample of longer ones.
  const std::string alphabet = "0129.:af";
  for (size_t len = 1; len <= 4; ++len) {
    std::string t(len, '0');
    // Works as a counter in base 8, the alphabet's size, with its lowest digit first: for two
    // characters {7,0} carries over to {0,1}. When the carry runs past the last digit, every text
    // of this length has been added. Lengths one to four give 8 + 64 + 512 + 4096 = 4680 texts.
    std::vector<size_t> digit(len, 0);
    for (;;) {
      for (size_t i = 0; i < len; ++i) t[i] = alphabet[digit[i]];
      texts.push_back(t);
      size_t i = 0;
      while (i < len && ++digit[i] == alphabet.size()) digit[i++] = 0;
      if (i == len) break;
    }
  }
  uint64_t seed = 42;
  for (int k = 0; k < 20000; ++k) {
    std::string t;
    // The top four bits add 0 to 15, so lengths run from 5 to 20.
    size_t len = 5 + (seed >> 60);
    for (size_t i = 0; i < len; ++i) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      // The low bits of this kind of generator repeat quickly. With eight characters the remainder
      // keeps just three bits, so they are taken from bit 33 upwards instead of from the bottom.
      t.push_back(alphabet[(seed >> 33) % alphabet.size()]);
    }
    texts.push_back(t);
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // Empty text means rejected, so this comparison needs texts that are not empty themselves; the
    // lists above add none that are.
    EXPECT_EQ(!validIP(text).empty(), pton(text));
  }
}

// Dotted quads are read part by part: random quads with parts of up to four
// digits around the 255 limit and leading zeros, then mutated by a byte
// inserted, removed or replaced, against inet_pton.
TEST(EcsTest, ValidIPv4AgreesWithInetPtonOnMutatedQuads) {
  std::mt19937_64 rng(20261215);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // The dot appears twice to be drawn more often. There is no NUL among these bytes, so c_str()
  // below passes the whole text to inet_pton.
  const std::string bytes = "0123456789..:a \xff";
  for (int round = 0; round < 40000; ++round) {
    std::string t;
    for (int part = 0; part < 4; ++part) {
      if (part > 0) t += '.';
      // 0 leaves the part empty, 1 to 3 give that many random digits, and 4 picks an entry of
      // kParts instead.
      const size_t digits = pick(5);
      static const char* const kParts[] = {"25", "255", "256", "0", "00", "1", "299", "199", "260"};
      if (digits == 4) {
        t += kParts[pick(std::size(kParts))];
      } else {
        for (size_t i = 0; i < digits; ++i) t += static_cast<char>('0' + pick(10));
      }
    }
    for (size_t k = pick(3); k > 0; --k) {
      // The position may equal the size, where an insert appends. Erase and replace skip that
      // position, as there is no character to change. It is drawn anew for each mutation because
      // the one before may have changed the length.
      const size_t at = pick(t.size() + 1);
      switch (pick(3)) {
        case 0: t.insert(at, 1, bytes[pick(bytes.size())]); break;
        case 1: if (at < t.size()) t.erase(at, 1); break;
        default: if (at < t.size()) t[at] = bytes[pick(bytes.size())]; break;
      }
    }
    unsigned char addr[16];
    const bool want =
        inet_pton(AF_INET, t.c_str(), addr) == 1 || inet_pton(AF_INET6, t.c_str(), addr) == 1;
    ASSERT_EQ(!validIP(t).empty(), want) << t;
  }
}

TEST(EcsTest, AppendsAndStaysValidJSONForArbitraryBytes) {
  std::string junk;
  // 131 is odd, so any 256 steps in a row produce every byte value once, starting 0, 131, 6. The
  // largest product, about 137 million, still fits an int.
  for (int i = 0; i < (1 << 20); ++i) junk.push_back(static_cast<char>(i * 131 % 256));
  Event ev;
  ev.Code = junk.substr(0, 100);
  ev.Message = junk;
  ev.Host.Labels[junk.substr(3, 30)] = junk.substr(40, 30);
  ev.Labels[junk.substr(5, 30)] = junk.substr(90, 30);
  ev.SetSourceIdentity(junk.substr(1, 9), "", "", "", "", "", "");

  // The brackets make the result a JSON array of one document. Parsing would fail if Encode
  // replaced the buffer instead of appending to it.
  std::string out = "[";
  Encode(ev, out);
  out += "]";
  // The last argument turns exceptions off, so a syntax error yields a discarded value. The parser
  // also rejects malformed UTF-8, so this passes only if the encoder has replaced the invalid
  // bytes.
  nlohmann::json parsed = nlohmann::json::parse(out, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded());
  EXPECT_EQ(out.substr(1, out.size() - 2), Doc(ev));
  // The input contains newline bytes, so they must have been escaped, and the document takes up a
  // single line.
  EXPECT_EQ(out.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace quillmarsh::encode::ecs
