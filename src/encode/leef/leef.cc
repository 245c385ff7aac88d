#include "encode/leef/leef.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "encode/text.h"

namespace quillmarsh::encode::leef {
namespace {

using model::Event;

// An attribute value: a view of text owned by the event or the catalog, or
// a number formatted only when written. No value text is copied. Sixteen
// bytes and trivially constructible, so that the per-line arrays of values
// cost neither zeroing nor more than two stores per value.
constexpr char kNumberTag = 0;
struct Value {
  const char* text;  // &kNumberTag for a number
  int64_t n;         // the text's length, or the number

  bool is_num() const { return text == &kNumberTag; }
  bool empty() const { return n == 0 && !is_num(); }
  std::string_view view() const { return {text, static_cast<size_t>(n)}; }
  // The most bytes the value takes once written.
  size_t bound() const { return is_num() ? kMaxIntSize : 2 * static_cast<size_t>(n); }
};

Value Text(std::string_view s) { return Value{s.data(), static_cast<int64_t>(s.size())}; }
Value Num(int64_t n) { return Value{&kNumberTag, n}; }
Value PositiveNum(int64_t n) { return n > 0 ? Num(n) : Text({}); }

// Body order: these keys first, in this order; every other key after them
// in ascending byte order. The enum names each key's place.
enum Fixed : size_t {
  kDevTime, kCat, kSev, kName, kDesc, kUsrName, kSrc, kDst,
  kSrcPort, kDstPort, kProto, kPolicy, kRule, kInterface, kIdentHostName, kIdentIPv4,
  kFixedCount,
  kNotFixed = kFixedCount,
};

// Each fixed key as it is written after the attribute before it: tab, key,
// "=". Padded to 16 bytes, so that one fixed-size copy writes any of them.
struct Key {
  std::array<char, 16> text;
  size_t size;
};
consteval Key MakeKey(std::string_view key) {
  Key k{{}, key.size() + 2};
  if (k.size > k.text.size()) throw "fixed LEEF key too long";
  k.text[0] = '\t';
  for (size_t i = 0; i < key.size(); ++i) k.text[i + 1] = key[i];
  k.text[key.size() + 1] = '=';
  return k;
}
constexpr std::array<Key, kFixedCount> kFixedKeys = {
    MakeKey("devTime"), MakeKey("cat"),     MakeKey("sev"),           MakeKey("name"),
    MakeKey("desc"),    MakeKey("usrName"), MakeKey("src"),           MakeKey("dst"),
    MakeKey("srcPort"), MakeKey("dstPort"), MakeKey("proto"),         MakeKey("policy"),
    MakeKey("rule"),    MakeKey("interface"), MakeKey("identHostName"), MakeKey("identIPv4"),
};

// The place of key among the fixed keys, or kNotFixed. Decided by length
// first: a catalog maps several keys per event, and most of them are fixed.
[[gnu::always_inline]] inline Fixed fixedPlace(std::string_view key) {
  switch (key.size()) {
    case 3:
      if (key == "cat") return kCat;
      if (key == "sev") return kSev;
      if (key == "src") return kSrc;
      if (key == "dst") return kDst;
      break;
    case 4:
      if (key == "name") return kName;
      if (key == "desc") return kDesc;
      if (key == "rule") return kRule;
      break;
    case 5:
      if (key == "proto") return kProto;
      break;
    case 6:
      if (key == "policy") return kPolicy;
      break;
    case 7:
      if (key == "devTime") return kDevTime;
      if (key == "usrName") return kUsrName;
      if (key == "srcPort") return kSrcPort;
      if (key == "dstPort") return kDstPort;
      break;
    case 9:
      if (key == "interface") return kInterface;
      if (key == "identIPv4") return kIdentIPv4;
      break;
    case 13:
      if (key == "identHostName") return kIdentHostName;
      break;
  }
  return kNotFixed;
}

// Attribute values are escaped; the header only protects its "|" delimiter.
constexpr EscapeRule kValueRule({{'\\', '\\'}, {'\t', 't'}, {'\n', 'n'}, {'=', '='}});
constexpr EscapeRule kHeaderRule({{'|', '|'}});

// The event value a resolved field map path names. Inline: an entry maps
// several fields per line, and the call would cost more than the lookup.
[[gnu::always_inline]] inline Value fieldRef(const Event& ev, const taxonomy::FieldPath& path) {
  using taxonomy::EventField;
  switch (path.Field) {
    case EventField::kNone: return {};
    case EventField::kHostName: return Text(ev.Host.Name);
    case EventField::kHostIP: return Text(ev.Host.IP);
    case EventField::kSourceIP: return Text(ev.Source.IP);
    case EventField::kSourcePort: return PositiveNum(ev.Source.Port);
    case EventField::kDestinationIP: return Text(ev.Destination.IP);
    case EventField::kDestinationPort: return PositiveNum(ev.Destination.Port);
    case EventField::kUserName: return Text(ev.User.Name);
    case EventField::kProcessName: return Text(ev.Process.Name);
    case EventField::kProcessPID: return PositiveNum(ev.Process.PID);
    case EventField::kRuleID: return Text(ev.Rule.ID);
    case EventField::kRuleName: return Text(ev.Rule.Name);
    case EventField::kAction: return Text(ev.Action);
    case EventField::kNetworkProtocol: return Text(ev.Network.Protocol);
    case EventField::kNetworkTransport: return Text(ev.Network.Transport);
    case EventField::kLabel: {
      // An event has a handful of labels: looking at each, where keys of
      // another length cost one comparison, is cheaper than a search of the
      // tree that compares bytes at every level.
      constexpr size_t kWalked = 8;
      if (ev.Labels.size() > kWalked) {
        if (auto it = ev.Labels.find(path.Label); it != ev.Labels.end()) return Text(it->second);
        return {};
      }
      for (const auto& [key, value] : ev.Labels) {
        if (key == path.Label) return Text(value);
      }
      return {};
    }
  }
  return {};
}

// Texts go to one out-of-line escaper; numbers (devTime, sev, ports) are
// short enough to write in place.
[[gnu::noinline]] char* WriteText(char* o, std::string_view s) {
  return WriteEscaped<kValueRule>(o, s);
}

[[gnu::always_inline]] inline char* WriteValue(char* o, Value v) {
  return v.is_num() ? WriteInt(o, v.n) : WriteText(o, v.view());
}

char* WriteRaw(char* o, std::string_view s) {
  std::memcpy(o, s.data(), s.size());
  return o + s.size();
}

// A catalog key outside the fixed ones, with its value.
struct Extra {
  const std::string* key;
  Value value;
};

}  // namespace

std::string escape(std::string_view value) {
  std::string out;
  AppendEscaped(out, value, kValueRule);
  return out;
}

std::string fieldValue(const Event& ev, std::string_view path) {
  Value v = fieldRef(ev, taxonomy::ResolveFieldPath(path));
  if (!v.is_num()) return std::string(v.view());
  std::string out;
  AppendInt(out, v.n);
  return out;
}

void Encode(const Event& ev, const taxonomy::Catalog* catalog, std::string& out) {
  EncodeWithEntry(ev, catalog != nullptr ? catalog->Get(ev.Code) : nullptr, out);
}

void EncodeWithEntry(const Event& ev, const taxonomy::Entry* entry, std::string& out) {
  // An entry only counts when its LEEF block names a vendor; otherwise
  // neither its hints nor its field map are used.
  if (entry != nullptr && entry->LEEF.Vendor.empty()) entry = nullptr;

  std::string_view vendor, product, version, event_id, category, name;
  if (entry != nullptr) {
    const taxonomy::LEEF& h = entry->LEEF;
    vendor = h.Vendor;
    product = h.Product;
    version = h.Version;
    event_id = h.EventID;
    category = h.Category;
    name = h.Name;
  }
  if (vendor.empty()) vendor = ev.Observer.Vendor;
  if (vendor.empty()) vendor = "Unknown";
  if (product.empty()) product = ev.Observer.Product;
  if (product.empty()) product = "syslog";
  if (category.empty() && !ev.Category.empty()) category = ev.Category.front();
  if (name.empty()) name = ev.Action;
  if (version.empty()) version = "1.0";

  // The event's own values first; a non-empty value that the catalog's field
  // map names for the same key replaces them.
  // Only the places whose bit is set in present hold a value, so that
  // writing visits the written keys alone. values_bound counts every value
  // put, also one that a later put replaces: a bound, cheaper than another
  // pass over the places.
  std::array<Value, kFixedCount> fixed;
  uint32_t present = 0;
  size_t values_bound = 0;
  auto put = [&](Fixed place, Value v) {
    if (v.empty()) return;
    fixed[place] = v;
    present |= uint32_t{1} << place;
    values_bound += kFixedKeys[place].size + v.bound();
  };
  put(kDevTime, Num(ev.Created.UnixMilli()));
  put(kCat, Text(category));
  put(kSev, Num(model::ScaleSeverity(ev.Severity)));
  put(kName, Text(name));
  put(kDesc, Text(ev.Message));
  put(kUsrName, Text(ev.User.Name));
  put(kSrc, Text(ev.Source.IP));
  put(kDst, Text(ev.Destination.IP));
  put(kSrcPort, PositiveNum(ev.Source.Port));
  put(kDstPort, PositiveNum(ev.Destination.Port));
  put(kProto, Text(ev.Network.Transport));
  put(kIdentHostName, Text(ev.Host.Name));
  put(kIdentIPv4, Text(ev.Host.IP));

  // The remaining keys, in the field map's order (ascending by key, the
  // order they are written in). Kept here up to a few; a map with more is
  // walked once more when writing.
  std::array<Extra, 16> extras;
  size_t extra_count = 0;
  size_t extra_bound = 0;
  // The catalog maps an entry's fields when it loads it; an entry made by
  // hand gets them mapped here.
  std::vector<taxonomy::MappedField> mapped_here;
  const std::vector<taxonomy::MappedField>* mapped = nullptr;
  if (entry != nullptr) {
    mapped = &entry->Mapped;
    if (mapped->size() != entry->Fields.size()) {
      mapped_here = taxonomy::MapFields(entry->Fields);
      mapped = &mapped_here;
    }
    for (const taxonomy::MappedField& f : *mapped) {
      const Fixed place = fixedPlace(f.Key);
      const Value v = fieldRef(ev, f.Path);
      if (place != kNotFixed) {
        put(place, v);
        continue;
      }
      if (extra_count < extras.size()) extras[extra_count] = {&f.Key, v};
      ++extra_count;
      extra_bound += 2 + f.Key.size() + v.bound();
    }
  }

  // "LEEF:2.0|" and three more "|", then the header values at worst all
  // escaped.
  // A fixed key is written with a 16-byte copy, which may reach past its
  // own room by up to 16 bytes: those come last.
  const size_t bound = 12 +
                       2 * (vendor.size() + product.size() + version.size() + event_id.size() +
                            ev.Code.size()) +
                       values_bound + extra_bound + 16;

  AppendWritten(out, bound, [&](char* o) {
    std::memcpy(o, "LEEF:2.0|", 9);
    o += 9;
    o = WriteEscaped<kHeaderRule>(o, vendor);
    *o++ = '|';
    o = WriteEscaped<kHeaderRule>(o, product);
    *o++ = '|';
    o = WriteEscaped<kHeaderRule>(o, version);
    *o++ = '|';
    o = event_id.empty() ? WriteEventID<kHeaderRule>(o, ev.Code)
                         : WriteEscaped<kHeaderRule>(o, event_id);
    // devTime always has a value, so the body never starts empty: its key
    // goes in with the tab that every key carries, and the "|" that ends the
    // header takes the tab's place.
    char* const body = o;
    for (uint32_t m = present; m != 0; m &= m - 1) {
      const int i = std::countr_zero(m);
      std::memcpy(o, kFixedKeys[i].text.data(), 16);
      o = WriteValue(o + kFixedKeys[i].size, fixed[i]);
    }
    *body = '|';
    auto writeExtra = [&o](std::string_view key, Value v) {
      if (v.empty()) return;
      *o++ = '\t';
      o = WriteRaw(o, key);
      *o++ = '=';
      o = WriteValue(o, v);
    };
    if (extra_count <= extras.size()) {
      for (size_t i = 0; i < extra_count; ++i) writeExtra(*extras[i].key, extras[i].value);
    } else {
      for (const taxonomy::MappedField& f : *mapped) {
        if (fixedPlace(f.Key) == kNotFixed) writeExtra(f.Key, fieldRef(ev, f.Path));
      }
    }
    return o;
  });
}

std::string Encode(const Event& ev, const taxonomy::Catalog* catalog) {
  std::string out;
  Encode(ev, catalog, out);
  return out;
}

}  // namespace quillmarsh::encode::leef
