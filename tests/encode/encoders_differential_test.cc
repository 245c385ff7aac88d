// The LEEF and CEF encoders held against a plain statement of the same
// lines: append-based, byte-by-byte escaping, the fixed LEEF keys found by
// a linear search and every field-map path by a chain of comparisons, the
// field map walked twice. The encoders write through a pointer into room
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

// ---- The reference: the plain statement of both formats ----

namespace ref {

// Maps a byte to the letter written after a backslash, with zero meaning the byte goes out as it
// is. That is why an escape letter can't itself be NUL. Under the CEF rule a newline maps to 'n',
// so it comes out as two printable characters.
struct Rule {
  std::array<char, 256> letters{};
  Rule(std::initializer_list<std::pair<char, char>> escapes) {
    // The cast keeps the index in 0 to 255. Where char is signed, a byte such as 0xFF would
    // otherwise index the table at -1.
    for (auto [byte, letter] : escapes) letters[static_cast<unsigned char>(byte)] = letter;
  }
};

// The values and the header of a LEEF line have separate rules. A pipe passes through a value
// unchanged, while in the header it is the separator and the only byte escaped. CEF uses one rule
// for both places.
const Rule kLeefValue({{'\\', '\\'}, {'\t', 't'}, {'\n', 'n'}, {'=', '='}});
const Rule kLeefHeader({{'|', '|'}});
const Rule kCef({{'\\', '\\'}, {'|', '|'}, {'=', '='}, {'\n', 'n'}, {'\r', 'r'}});

void Escaped(std::string& out, std::string_view s, const Rule& rule) {
  for (char c : s) {
    if (char l = rule.letters[static_cast<unsigned char>(c)]; l != 0) {
      out += '\\';
      out += l;
    } else {
      out += c;
    }
  }
}

// Dots are replaced before escaping, on a copy, so the event keeps its code. For the LEEF header
// "a|b.c" first becomes "a|b_c" and then "a\|b_c".
void EventID(std::string& out, std::string_view code, const Rule& rule) {
  std::string dotted(code);
  std::replace(dotted.begin(), dotted.end(), '.', '_');
  Escaped(out, dotted, rule);
}

void Int(std::string& out, int64_t n) { out += std::to_string(n); }

// Holds either text or a number. A number is not empty even when it is zero, so devTime=0 and
// sev=0 are still written. The text is only a view, so the event or entry it points into must
// outlive the value.
struct Value {
  std::string_view text;
  int64_t num = 0;
  bool is_num = false;
  bool empty() const { return !is_num && text.empty(); }
};
Value Text(std::string_view s) { return Value{s, 0, false}; }
Value Num(int64_t n) { return Value{{}, n, true}; }
// Ports and process ids of zero or less turn into an empty value, which Attr skips and which can't
// replace a default in the fixed slots.
Value PositiveNum(int64_t n) { return n > 0 ? Num(n) : Value{}; }

// The order in which the fixed attributes are written. The index of a key here is also its slot in
// the array Leef fills, so the two must be changed together.
constexpr std::array<std::string_view, 16> kFixedOrder = {
    "devTime", "cat",     "sev",   "name", "desc", "usrName",   "src",           "dst",
    "srcPort", "dstPort", "proto", "policy", "rule", "interface", "identHostName", "identIPv4"};

// Returns the size of the table, 16, for a key that isn't fixed. Leef tests for that value to tell
// the two kinds of key apart.
size_t fixedPlace(std::string_view key) {
  return static_cast<size_t>(std::find(kFixedOrder.begin(), kFixedOrder.end(), key) -
                             kFixedOrder.begin());
}

// Paths are compared with their case, and an unknown path gives an empty value rather than an
// error. Text results point into the event, so nothing is copied.
Value fieldRef(const Event& ev, std::string_view path) {
  if (path == "host.name") return Text(ev.Host.Name);
  if (path == "host.ip") return Text(ev.Host.IP);
  if (path == "source.ip") return Text(ev.Source.IP);
  if (path == "source.port") return PositiveNum(ev.Source.Port);
  if (path == "destination.ip") return Text(ev.Destination.IP);
  if (path == "destination.port") return PositiveNum(ev.Destination.Port);
  if (path == "user.name") return Text(ev.User.Name);
  if (path == "process.name") return Text(ev.Process.Name);
  if (path == "process.pid") return PositiveNum(ev.Process.PID);
  if (path == "rule.id") return Text(ev.Rule.ID);
  if (path == "rule.name") return Text(ev.Rule.Name);
  if (path == "event.action") return Text(ev.Action);
  if (path == "network.protocol") return Text(ev.Network.Protocol);
  if (path == "network.transport") return Text(ev.Network.Transport);
  if (path.starts_with("labels.")) {
    // The name is everything after the seven characters of "labels.", further dots included:
    // "labels.source.zone" looks up "source.zone", and "labels." looks up the label with the empty
    // name.
    auto it = ev.Labels.find(std::string(path.substr(7)));
    if (it != ev.Labels.end()) return Text(it->second);
  }
  return {};
}

void Attr(std::string& out, bool& first, std::string_view key, const Value& v) {
  // The empty check must come before the separator. Otherwise a skipped attribute would leave a
  // stray tab or clear the flag for the first one.
  if (v.empty()) return;
  if (!first) out += '\t';
  first = false;
  out += key;
  out += '=';
  if (v.is_num) {
    Int(out, v.num);
  } else {
    Escaped(out, v.text, kLeefValue);
  }
}

// Builds the line in three steps: settle the header texts, fill the sixteen fixed slots and let
// the field map replace some of them, then write the slots followed by the remaining mapped keys.
std::string Leef(const Event& ev, const taxonomy::Entry* entry) {
  // An entry without a LEEF vendor is dropped whole, so its other header texts and its field map
  // have no effect either.
  if (entry != nullptr && entry->LEEF.Vendor.empty()) entry = nullptr;
  std::string_view vendor, product, version, event_id, category, name;
  if (entry != nullptr) {
    vendor = entry->LEEF.Vendor;
    product = entry->LEEF.Product;
    version = entry->LEEF.Version;
    event_id = entry->LEEF.EventID;
    category = entry->LEEF.Category;
    name = entry->LEEF.Name;
  }
  // Header texts fall back one by one: first the entry, then the event, then a constant where
  // there is one. An entry with a vendor but no product can therefore still take its product from
  // the event. Only the first category of the event is considered, even if it is empty and a
  // second one isn't.
  if (vendor.empty()) vendor = ev.Observer.Vendor;
  if (vendor.empty()) vendor = "Unknown";
  if (product.empty()) product = ev.Observer.Product;
  if (product.empty()) product = "syslog";
  if (category.empty() && !ev.Category.empty()) category = ev.Category.front();
  if (name.empty()) name = ev.Action;
  if (version.empty()) version = "1.0";

  // Slots 11 to 13 (policy, rule and interface) get no default below, so they appear only when the
  // field map fills them.
  std::array<Value, kFixedOrder.size()> fixed;
  fixed[0] = Num(ev.Created.UnixMilli());
  fixed[1] = Text(category);
  fixed[2] = Num(model::ScaleSeverity(ev.Severity));
  fixed[3] = Text(name);
  fixed[4] = Text(ev.Message);
  fixed[5] = Text(ev.User.Name);
  fixed[6] = Text(ev.Source.IP);
  fixed[7] = Text(ev.Destination.IP);
  fixed[8] = PositiveNum(ev.Source.Port);
  fixed[9] = PositiveNum(ev.Destination.Port);
  fixed[10] = Text(ev.Network.Transport);
  fixed[14] = Text(ev.Host.Name);
  fixed[15] = Text(ev.Host.IP);
  if (entry != nullptr) {
    for (const auto& [key, path] : entry->Fields) {
      size_t place = fixedPlace(key);
      if (place == fixed.size()) continue;
      Value v = fieldRef(ev, path);
      // Only a value that isn't empty replaces the default. With "usrName" mapped to a missing
      // label, the user name of the event stays in place.
      if (!v.empty()) fixed[place] = v;
    }
  }

  std::string out = "LEEF:2.0|";
  Escaped(out, vendor, kLeefHeader);
  out += '|';
  Escaped(out, product, kLeefHeader);
  out += '|';
  Escaped(out, version, kLeefHeader);
  out += '|';
  if (event_id.empty()) {
    EventID(out, ev.Code, kLeefHeader);
  } else {
    Escaped(out, event_id, kLeefHeader);
  }
  out += '|';
  bool first = true;
  for (size_t i = 0; i < fixed.size(); ++i) Attr(out, first, kFixedOrder[i], fixed[i]);
  // Second walk over the field map, now for the keys without a fixed slot. They follow the fixed
  // ones in the order of the map.
  if (entry != nullptr) {
    for (const auto& [key, path] : entry->Fields) {
      if (fixedPlace(key) == fixed.size()) Attr(out, first, key, fieldRef(ev, path));
    }
  }
  return out;
}

// The CEF entry is taken or left as a block, unlike the fallback value by value in Leef. The field
// map isn't consulted here, so the attributes come from the event alone.
std::string Cef(const Event& ev, const taxonomy::Entry* entry) {
  std::string_view vendor = ev.Observer.Vendor, product = ev.Observer.Product, version = "1.0";
  std::string_view signature_id, name = ev.Action;
  bool from_code = true;
  int64_t severity = model::ScaleSeverity(ev.Severity);
  if (entry != nullptr && !entry->CEF.DeviceVendor.empty()) {
    // Once the device vendor is set, the other texts are taken even when empty. An empty product
    // or name still gets a fallback below, but an empty version or signature id stays empty in the
    // line.
    vendor = entry->CEF.DeviceVendor;
    product = entry->CEF.DeviceProduct;
    version = entry->CEF.DeviceVersion;
    signature_id = entry->CEF.SignatureID;
    from_code = false;
    name = entry->CEF.Name;
    // A severity from the entry is written as it stands, without the scaling applied to that of
    // the event. Zero or less keeps the scaled one.
    if (entry->CEF.Severity > 0) severity = entry->CEF.Severity;
  }
  // The code is used here with its dots, while the signature id made from the same code has
  // underscores.
  if (name.empty()) name = ev.Code;
  if (vendor.empty()) vendor = "Unknown";
  if (product.empty()) product = "syslog";

  std::string out = "CEF:0|";
  for (std::string_view v : {vendor, product, version}) {
    Escaped(out, v, kCef);
    out += '|';
  }
  if (from_code) {
    EventID(out, ev.Code, kCef);
  } else {
    Escaped(out, signature_id, kCef);
  }
  out += '|';
  Escaped(out, name, kCef);
  out += '|';
  Int(out, severity);
  out += '|';
  bool first = true;
  // Writes the separator and the key, so it may be called only once it is certain that a value
  // follows. The callers check for an empty text or a port of zero or less first.
  auto begin = [&](std::string_view key) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += '=';
  };
  auto pair = [&](std::string_view key, std::string_view value) {
    if (value.empty()) return;
    begin(key);
    Escaped(out, value, kCef);
  };
  pair("src", ev.Source.IP);
  pair("dst", ev.Destination.IP);
  pair("suser", ev.User.Name);
  pair("dhost", ev.Host.Name);
  pair("msg", ev.Message);
  // The time is written for any event, including one at or before the epoch, so a line has at
  // least this attribute.
  begin("rt");
  Int(out, ev.Created.UnixMilli());
  if (ev.Source.Port > 0) {
    begin("spt");
    Int(out, ev.Source.Port);
  }
  if (ev.Destination.Port > 0) {
    begin("dpt");
    Int(out, ev.Destination.Port);
  }
  return out;
}

}  // namespace ref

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

// Encodes behind a prefix, which shows that both encoders append and leave earlier content alone.
// A failed ASSERT only returns from this function, so the tests check for a fatal failure
// themselves and stop their loops.
void ExpectSame(const Event& ev, const taxonomy::Entry* entry, const std::string& prefix) {
  std::string leef = prefix;
  leef::EncodeWithEntry(ev, entry, leef);
  ASSERT_EQ(leef, prefix + ref::Leef(ev, entry));
  std::string cef = prefix;
  cef::EncodeWithEntry(ev, entry, cef);
  ASSERT_EQ(cef, prefix + ref::Cef(ev, entry));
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
    // The added run of up to 39 equal bytes may consist of an escaped byte, so whole blocks can
    // double in size.
    if (m.Chance(30)) s += std::string(m.Below(40), static_cast<char>(m.Below(256)));
    std::string want;
    ref::Escaped(want, s, ref::kCef);
    // Exactly the room promised, so that a sanitizer build sees any write
    // past it.
    auto room = std::make_unique<char[]>(2 * s.size());
    // The room is filled while the arguments are evaluated and then copied into the string, so the
    // next call can reuse it.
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
  // The order matters: the first six bytes are those escaped by at least one of the two rules, the
  // last five by neither. The draws below rely on this split.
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
    // A run of up to 20 bytes can overshoot the chosen length, so the text is cut back to it.
    s.resize(len);
    auto room = std::make_unique<char[]>(2 * s.size());
    std::string want;
    ref::Escaped(want, s, ref::kCef);
    ASSERT_EQ(std::string(room.get(), WriteEscaped<kCefRule>(room.get(), s)), want) << s;
    ASSERT_EQ(std::string(room.get(), WriteEscaped(room.get(), s, kCefRule)), want) << s;
    // The reference appends, so the result of the first rule has to go before the second is
    // computed.
    want.clear();
    ref::Escaped(want, s, ref::kLeefValue);
    ASSERT_EQ(std::string(room.get(), WriteEscaped<kLeefValueRule>(room.get(), s)), want) << s;
    ASSERT_EQ(std::string(room.get(), WriteEscaped(room.get(), s, kLeefValueRule)), want) << s;
  }
}

}  // namespace
}  // namespace quillmarsh::encode
