// The LEEF and CEF encoders held against their plain forms beside them in
// src/ (leef/plain.cc, cef/plain.cc): append-based, byte-by-byte escaping,
// the fixed LEEF keys found by a linear search and every field-map path by
// a chain of comparisons, the field map walked twice. The encoders write through a pointer into room
// sized once, copy sixteen bytes at a time and resolve keys by length; any
// byte that differs between the two on thousands of random events fails.
//
// The events are made of values in the forms the parsers produce (addresses,
// Windows paths, command lines, messages), mutated with every byte that one
// of the escaping rules treats specially and others (NUL, 0xFF, quotes,
// "<", "&", "."), cut to every length around the 4-, 8- and 16-byte steps.
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <map>
#include <memory>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "encode/cef/cef.h"
#include "encode/leef/leef.h"
#include "encode/text.h"
#include "encode_fixtures.h"

namespace quillmarsh::encode {
namespace {

using model::Event;

// ---- Random events ----

class Maker {
 public:
  // A fixed seed makes a failing iteration repeatable with the same standard library. The
  // distributions are not specified down to their exact output, so another library may draw other
  // events.
  explicit Maker(uint32_t seed) : rng_(seed) {}

  // Draws from 0 to n - 1. The argument must be at least 1, because n - 1 would wrap round at
  // zero; callers that draw a position pass the size plus one.
  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool Chance(int percent) { return Below(100) < static_cast<size_t>(percent); }

  // A value as parsers produce them, mutated now and then.
  std::string Text() {
    static const std::string_view kBases[] = {
        "10.0.0.1", "203.0.113.5", "2001:db8::1", "web1", "srv-db01.example.org", "root",
        "NT AUTHORITY\\SYSTEM", "C:\\Windows\\System32\\svchost.exe -k netsvcs -p",
        "cmd.exe /c \"echo a=b | findstr x\"", "tcp", "udp", "allow-all", "em0",
        "Accepted password for alice from 198.51.100.7 port 51000 ssh2",
        "type=SYSCALL msg=audit(1704067200.123:42): arch=c000003e syscall=59 success=yes",
        "date=2024-01-01 time=00:00:00 devname=\"FG\" srcip=10.1.1.1 dstport=443 action=\"deny\"",
        "<Event xmlns=\"http://schemas.microsoft.com/win/2004/08/events/event\">&amp;</Event>"};
    std::string s(kBases[Below(std::size(kBases))]);
    if (Chance(50)) Mutate(s);
    // Below(size + 1) can't exceed the size, so this only shortens the text, down to nothing at
    // times, and may cut right after a special byte.
    if (Chance(30)) s.resize(Below(s.size() + 1));
    return s;
  }
  std::string MaybeText(int percent_empty = 25) { return Chance(percent_empty) ? "" : Text(); }

  void Mutate(std::string& s) {
    static const char kSpecial[] = {'\\', '\t', '\n', '\r', '=', '|', '.', '"', '<', '&',
                                    '\0', '\xff', ' ', 'x'};
    const size_t ops = 1 + Below(6);
    for (size_t k = 0; k < ops; ++k) {
      // The position may be one past the last byte. The insertions accept that as an append; the
      // cases that erase or change a byte have to check for it.
      const size_t at = Below(s.size() + 1);
      const char c = Chance(80) ? kSpecial[Below(std::size(kSpecial))] : static_cast<char>(Below(256));
      switch (Below(5)) {
        case 0: s.insert(at, 1, c); break;
        case 1: if (at < s.size()) s.erase(at, 1); break;
        case 2: if (at < s.size()) s[at] = c; break;
        // A run has 0 to 19 copies, so it may be longer than one sixteen-byte block.
        case 3: s.insert(at, std::string(Below(20), c)); break;  // runs of one byte
        case 4:
          // Flipping bit 0x20 changes the case of an ASCII letter, which turns a text into a near
          // miss of itself.
          if (at < s.size() && std::isalpha(static_cast<unsigned char>(s[at]))) s[at] ^= 0x20;
          break;
      }
    }
  }

  // Mostly values at the edges of sign, digit count and width. The rest cover -2^31 to 2^31 - 1:
  // the draw is widened to 64 bits before the subtraction, so small draws become negative instead
  // of wrapping.
  int64_t Number() {
    static const int64_t kNums[] = {0, -1, 1, 9, 10, 99, 443, 51000, 65535, INT64_MAX, INT64_MIN};
    return Chance(70) ? kNums[Below(std::size(kNums))]
                      : static_cast<int64_t>(rng_()) - static_cast<int64_t>(1u << 31);
  }

  Event MakeEvent(const std::vector<std::string>& codes) {
    Event ev;
    ev.Code = Chance(70) ? codes[Below(codes.size())] : MaybeText(10);
    if (Chance(70)) ev.Category.push_back(MaybeText(10));
    if (Chance(30)) ev.Category.push_back(Text());
    ev.Action = MaybeText();
    ev.Severity = Number();
    // Dividing by 1000000000 keeps the extreme numbers usable as seconds: INT64_MAX becomes
    // 9223372036, which still fits in 64 bits as milliseconds. The negative ones give times before
    // 1970.
    ev.Created = base::Time::FromUnix(Chance(80) ? 1704067200 + static_cast<int64_t>(Below(1 << 30))
                                                 : Number() / 1000000000,
                                      static_cast<int64_t>(Below(1000000000)));
    ev.Message = MaybeText(10);
    if (Chance(10)) ev.Message = std::string(Below(300), 'm') + ev.Message;
    ev.Host.Name = MaybeText();
    ev.Host.IP = MaybeText();
    ev.Source.IP = MaybeText();
    ev.Source.Port = Number();
    ev.Destination.IP = MaybeText();
    ev.Destination.Port = Number();
    ev.User.Name = MaybeText();
    ev.Process.Name = MaybeText();
    ev.Process.PID = Number();
    ev.Rule.ID = MaybeText();
    ev.Rule.Name = MaybeText();
    ev.Network.Protocol = MaybeText();
    ev.Network.Transport = MaybeText();
    ev.Observer.Vendor = MaybeText(40);
    ev.Observer.Product = MaybeText(40);
    // Draws up to five names, but a repeated name overwrites the earlier label, so the map may end
    // up smaller.
    for (size_t n = Below(6); n > 0; --n) ev.Labels[LabelName()] = MaybeText(15);
    // Many labels: the LEEF encoder searches a large map where it walks a
    // small one.
    if (Chance(20)) {
      for (size_t n = Below(12); n > 0; --n) ev.Labels["filler." + std::to_string(n)] = "f";
    }
    return ev;
  }

  // The empty name is there to be found through the path "labels.", which asks for the label with
  // nothing after the dot.
  std::string LabelName() {
    static const std::string_view kNames[] = {"process.command_line", "file.hash.sha256",
                                              "interface", "source.zone", "dns.question.name",
                                              "", "x",
                                              // the length of a mapped name, other bytes
                                              "source.zonf", "interfacd"};
    return std::string(kNames[Below(std::size(kNames))]);
  }

  // A field map over every key kind: fixed keys, others (upper case sorts
  // before them), and paths that name fields, labels or nothing.
  std::map<std::string, std::string> Fields() {
    // Several keys are near misses of fixed ones: "srcport" differs from "srcPort" only in case,
    // "identIPv6" from "identIPv4" in its last byte, and "dev" is a prefix of "devTime". A lookup
    // that goes by length must still tell them apart.
    static const std::string_view kKeys[] = {
        "devTime", "cat",  "sev",       "name",          "desc",      "usrName", "src",
        "dst",     "srcPort", "dstPort", "proto",        "policy",    "rule",    "interface",
        "identHostName", "identIPv4", "procName", "cmdLine", "Upper", "a", "zzz", "dev", "srcport",
        "identIPv6", "k=v", "t\tab"};
    static const std::string_view kPaths[] = {
        "host.name",  "host.ip",      "source.ip",      "source.port",      "destination.ip",
        "destination.port", "user.name", "process.name", "process.pid",     "rule.id",
        "rule.name",  "event.action", "network.protocol", "network.transport", "labels.x",
        "labels.interface", "labels.process.command_line", "labels.", "labels", "Host.Name",
        "host.nam", "network.direction", "", "labels.source.zone", "labels.file.hash.sha256"};
    std::map<std::string, std::string> fields;
    // Now and then more keys than the encoder keeps at hand.
    const size_t n = Chance(10) ? 15 + Below(30) : Below(10);
    for (size_t i = 0; i < n; ++i) {
      std::string key = Chance(85) ? std::string(kKeys[Below(std::size(kKeys))])
                                   : "k" + std::to_string(Below(60));
      // A key drawn twice keeps the last path, so n is an upper limit on the size of the map.
      fields[key] = kPaths[Below(std::size(kPaths))];
    }
    return fields;
  }

  // The LEEF and CEF blocks are left out independently, and their vendors may be empty even when
  // present. Entries that count for one format and not for the other therefore turn up as well.
  taxonomy::Entry MakeEntry() {
    taxonomy::Entry e;
    e.ID = "random.entry";
    if (Chance(80)) {
      e.LEEF.Vendor = MaybeText(10);
      e.LEEF.Product = MaybeText(30);
      e.LEEF.Version = MaybeText(50);
      e.LEEF.EventID = MaybeText(50);
      e.LEEF.Category = MaybeText(40);
      e.LEEF.Name = MaybeText(40);
    }
    if (Chance(60)) {
      e.CEF.DeviceVendor = MaybeText(10);
      e.CEF.DeviceProduct = MaybeText(30);
      e.CEF.DeviceVersion = MaybeText(30);
      e.CEF.SignatureID = MaybeText(30);
      e.CEF.Name = MaybeText(30);
      e.CEF.Severity = Number();
    }
    e.Fields = Fields();
    return e;
  }

 private:
  std::mt19937 rng_;
};

void ExpectSame(const Event& ev, const taxonomy::Entry* entry, const std::string& prefix) {
  std::string leef = prefix;
  leef::EncodeWithEntry(ev, entry, leef);
  std::string plain = prefix;
  leef::EncodePlain(ev, entry, plain);
  ASSERT_EQ(leef, plain);
  std::string cef = prefix;
  cef::EncodeWithEntry(ev, entry, cef);
  plain = prefix;
  cef::EncodePlain(ev, entry, plain);
  ASSERT_EQ(cef, plain);
}

TEST(EncodersDifferentialTest, RandomEventsAndEntries) {
  const std::vector<std::string> codes = {
      "endpoint.process.created", "iam.authentication.failed", "network.connection.denied",
      "network.intrusion.detected", "unknown.syslog", "paloalto.traffic.deny", "a|b.c", "x"};
  const taxonomy::Catalog* builtin = testing::BuiltIn();
  ASSERT_NE(builtin, nullptr);
  Maker m(20240101);
  for (int i = 0; i < 2500; ++i) {
    SCOPED_TRACE(i);
    const Event ev = m.MakeEvent(codes);
    const taxonomy::Entry random = m.MakeEntry();
    const std::string prefix = m.Chance(20) ? m.Text() : "";
    ExpectSame(ev, nullptr, prefix);
    ExpectSame(ev, builtin->Get(ev.Code), prefix);
    ExpectSame(ev, &random, prefix);
    // The same entry as a catalog holds it, with its fields mapped at load.
    const auto loaded = testing::MakeCatalog({random});
    // Looked up by the id of the entry, not by the code of the event, so the entry is applied
    // whatever the code is. The catalog must stay alive during the comparison because it owns the
    // entry.
    ExpectSame(ev, loaded->Get(random.ID), prefix);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// One special byte (or none) at every place of values of every length up to
// two blocks and a tail, through every value of both formats.
TEST(EncodersDifferentialTest, EverySpecialAtEveryOffset) {
  // The vendor makes the LEEF side accept the entry, and the map carries the value through a fixed
  // key and through a free one. The CEF vendor is empty, so CEF still takes its header from the
  // event.
  taxonomy::Entry entry;
  entry.LEEF.Vendor = "V";
  entry.Fields = {{"zLabel", "labels.x"}, {"cat", "rule.name"}};
  for (char special : {'\\', '\t', '\n', '\r', '=', '|', '.', '\0', '\xff'}) {
    for (size_t len = 0; len <= 34; ++len) {
      // The last round, with the position equal to the length, places no special byte and so tests
      // the plain value.
      for (size_t at = 0; at <= len; ++at) {
        std::string v(len, 'a');
        if (at < len) v[at] = special;
        Event ev;
        ev.Code = v;
        ev.Message = v;
        ev.Host.Name = v;
        ev.Observer.Vendor = v;
        ev.Rule.Name = v;
        ev.Labels["x"] = v;
        SCOPED_TRACE(::testing::Message() << "byte " << int(special) << " at " << at << " of " << len);
        ExpectSame(ev, nullptr, "");
        ExpectSame(ev, &entry, "<134>");
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

// The shared routines on their own: the rule-specific and the general form
// of the escaping agree with each other and with the plain statement.
constexpr EscapeRule kCefRule({{'\\', '\\'}, {'|', '|'}, {'=', '='}, {'\n', 'n'}, {'\r', 'r'}});

TEST(EncodersDifferentialTest, WriteEscapedForms) {
  Maker m(7);
  for (int i = 0; i < 20000; ++i) {
    std::string s = m.Text();
    if (m.Chance(30)) s += std::string(m.Below(40), static_cast<char>(m.Below(256)));
    std::string want;
    AppendEscapedPlain(want, s, kCefRule);
    // Exactly the room promised, so that a sanitizer build sees any write
    // past it.
    auto room = std::make_unique<char[]>(2 * s.size());
    const std::string fixed(room.get(), WriteEscaped<kCefRule>(room.get(), s));
    const std::string general(room.get(), WriteEscaped(room.get(), s, kCefRule));
    ASSERT_EQ(fixed, want) << s;
    ASSERT_EQ(general, want) << s;
    std::string appended = "p";
    AppendEscaped(appended, s, kCefRule);
    ASSERT_EQ(appended, "p" + want) << s;
  }
}

// Values where special bytes come close together, as in a key=value
// message or a Windows path: any share of specials, runs of them, and
// lengths across several blocks, so that blocks holding many specials meet
// the block and tail boundaries at every place.
constexpr EscapeRule kLeefValueRule({{'\\', '\\'}, {'\t', 't'}, {'\n', 'n'}, {'=', '='}});

TEST(EncodersDifferentialTest, DenseSpecials) {
  static const char kBytes[] = {'\\', '\t', '\n', '\r', '=', '|', 'a', 'b', ' ', '\0', '\xff'};
  Maker m(99);
  for (int i = 0; i < 20000; ++i) {
    const size_t len = m.Below(100);
    const int percent_special = static_cast<int>(m.Below(101));
    std::string s;
    while (s.size() < len) {
      const char c = m.Chance(percent_special) ? kBytes[m.Below(6)] : kBytes[6 + m.Below(5)];
      s.append(m.Chance(10) ? 1 + m.Below(20) : 1, c);
    }
    s.resize(len);
    auto room = std::make_unique<char[]>(2 * s.size());
    std::string want;
    AppendEscapedPlain(want, s, kCefRule);
    ASSERT_EQ(std::string(room.get(), WriteEscaped<kCefRule>(room.get(), s)), want) << s;
    ASSERT_EQ(std::string(room.get(), WriteEscaped(room.get(), s, kCefRule)), want) << s;
    want.clear();
    AppendEscapedPlain(want, s, kLeefValueRule);
    ASSERT_EQ(std::string(room.get(), WriteEscaped<kLeefValueRule>(room.get(), s)), want) << s;
    ASSERT_EQ(std::string(room.get(), WriteEscaped(room.get(), s, kLeefValueRule)), want) << s;
  }
}

}  // namespace
}  // namespace quillmarsh::encode
