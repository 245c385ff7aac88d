#include "encode/leef/leef.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "encode/text.h"

namespace quillmarsh::encode::leef {
namespace {

using model::Event;

// An attribute value: a view of text owned by the event or the catalog, or
// a number formatted only when written. No value text is copied.
struct Value {
  std::string_view text;
  int64_t num = 0;
  bool is_num = false;

  bool empty() const { return !is_num && text.empty(); }
  // The most bytes the value takes once written.
  size_t bound() const { return is_num ? kMaxIntSize : 2 * text.size(); }
};

Value Text(std::string_view s) { return Value{s, 0, false}; }
Value Num(int64_t n) { return Value{{}, n, true}; }
Value PositiveNum(int64_t n) { return n > 0 ? Num(n) : Value{}; }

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
Fixed fixedPlace(std::string_view key) {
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

// The event value a field map path names; the fixed paths are told apart by
// length first, everything else may be a label.
Value fieldRef(const Event& ev, std::string_view path) {
  switch (path.size()) {
    case 7:
      if (path == "host.ip") return Text(ev.Host.IP);
      if (path == "rule.id") return Text(ev.Rule.ID);
      break;
    case 9:
      if (path == "host.name") return Text(ev.Host.Name);
      if (path == "source.ip") return Text(ev.Source.IP);
      if (path == "user.name") return Text(ev.User.Name);
      if (path == "rule.name") return Text(ev.Rule.Name);
      break;
    case 11:
      if (path == "source.port") return PositiveNum(ev.Source.Port);
      if (path == "process.pid") return PositiveNum(ev.Process.PID);
      break;
    case 12:
      if (path == "process.name") return Text(ev.Process.Name);
      if (path == "event.action") return Text(ev.Action);
      break;
    case 14:
      if (path == "destination.ip") return Text(ev.Destination.IP);
      break;
    case 16:
      if (path == "destination.port") return PositiveNum(ev.Destination.Port);
      if (path == "network.protocol") return Text(ev.Network.Protocol);
      break;
    case 17:
      if (path == "network.transport") return Text(ev.Network.Transport);
      break;
  }
  constexpr std::string_view kLabels = "labels.";
  if (path.starts_with(kLabels) && !ev.Labels.empty()) {
    // The label map only looks up std::string keys; reusing one buffer per
    // thread keeps the lookup free of allocations.
    thread_local std::string key;
    key.assign(path.substr(kLabels.size()));
    auto it = ev.Labels.find(key);
    if (it != ev.Labels.end()) return Text(it->second);
  }
  return {};
}

char* WriteValue(char* o, const Value& v) {
  return v.is_num ? WriteInt(o, v.num) : WriteEscaped<kValueRule>(o, v.text);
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
  Value v = fieldRef(ev, path);
  if (!v.is_num) return std::string(v.text);
  std::string out;
  AppendInt(out, v.num);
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
  std::array<Value, kFixedCount> fixed;
  fixed[kDevTime] = Num(ev.Created.UnixMilli());
  fixed[kCat] = Text(category);
  fixed[kSev] = Num(model::ScaleSeverity(ev.Severity));
  fixed[kName] = Text(name);
  fixed[kDesc] = Text(ev.Message);
  fixed[kUsrName] = Text(ev.User.Name);
  fixed[kSrc] = Text(ev.Source.IP);
  fixed[kDst] = Text(ev.Destination.IP);
  fixed[kSrcPort] = PositiveNum(ev.Source.Port);
  fixed[kDstPort] = PositiveNum(ev.Destination.Port);
  fixed[kProto] = Text(ev.Network.Transport);
  fixed[kIdentHostName] = Text(ev.Host.Name);
  fixed[kIdentIPv4] = Text(ev.Host.IP);

  // The remaining keys, in the field map's order (ascending by key, the
  // order they are written in). Kept here up to a few; a map with more is
  // walked once more when writing.
  std::array<Extra, 16> extras;
  size_t extra_count = 0;
  size_t extra_bound = 0;
  if (entry != nullptr) {
    for (const auto& [key, path] : entry->Fields) {
      const Fixed place = fixedPlace(key);
      const Value v = fieldRef(ev, path);
      if (place != kNotFixed) {
        if (!v.empty()) fixed[place] = v;
        continue;
      }
      if (extra_count < extras.size()) extras[extra_count] = {&key, v};
      ++extra_count;
      extra_bound += 2 + key.size() + v.bound();
    }
  }

  // "LEEF:2.0|" and three more "|", then the header values at worst all
  // escaped.
  size_t bound = 12 + 2 * (vendor.size() + product.size() + version.size() + event_id.size() +
                          ev.Code.size());
  for (size_t i = 0; i < kFixedCount; ++i) {
    if (!fixed[i].empty()) bound += kFixedKeys[i].size + fixed[i].bound();
  }
  // A fixed key is written with a 16-byte copy, which may reach past its
  // own room by up to 16 bytes: those come last.
  bound += extra_bound + 16;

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
    for (size_t i = 0; i < kFixedCount; ++i) {
      const Value& v = fixed[i];
      if (v.empty()) continue;
      std::memcpy(o, kFixedKeys[i].text.data(), 16);
      o = WriteValue(o + kFixedKeys[i].size, v);
    }
    *body = '|';
    auto writeExtra = [&o](std::string_view key, const Value& v) {
      if (v.empty()) return;
      *o++ = '\t';
      o = WriteRaw(o, key);
      *o++ = '=';
      o = WriteValue(o, v);
    };
    if (extra_count <= extras.size()) {
      for (size_t i = 0; i < extra_count; ++i) writeExtra(*extras[i].key, extras[i].value);
    } else {
      for (const auto& [key, path] : entry->Fields) {
        if (fixedPlace(key) == kNotFixed) writeExtra(key, fieldRef(ev, path));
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
