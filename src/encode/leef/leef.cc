#include "encode/leef/leef.h"

#include <algorithm>
#include <array>
#include <cstdint>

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
};

Value Text(std::string_view s) { return Value{s, 0, false}; }
Value Num(int64_t n) { return Value{{}, n, true}; }
Value PositiveNum(int64_t n) { return n > 0 ? Num(n) : Value{}; }

// Body order: these keys first, in this order; every other key after them
// in ascending byte order. The enum names each key's place.
constexpr std::array<std::string_view, 16> kFixedOrder = {
    "devTime", "cat",     "sev",   "name", "desc", "usrName",   "src",           "dst",
    "srcPort", "dstPort", "proto", "policy", "rule", "interface", "identHostName", "identIPv4"};
enum Fixed : size_t {
  kDevTime, kCat, kSev, kName, kDesc, kUsrName, kSrc, kDst,
  kSrcPort, kDstPort, kProto, kPolicy, kRule, kInterface, kIdentHostName, kIdentIPv4,
};
static_assert(kFixedOrder[kDesc] == "desc" && kFixedOrder[kIdentIPv4] == "identIPv4" &&
              kIdentIPv4 + 1 == kFixedOrder.size());

// The place of key in kFixedOrder, or kFixedOrder.size() for any other key.
size_t fixedPlace(std::string_view key) {
  return static_cast<size_t>(std::find(kFixedOrder.begin(), kFixedOrder.end(), key) -
                             kFixedOrder.begin());
}

// Attribute values are escaped; the header only protects its "|" delimiter.
constexpr EscapeRule kValueRule({{'\\', '\\'}, {'\t', 't'}, {'\n', 'n'}, {'=', '='}});
constexpr EscapeRule kHeaderRule({{'|', '|'}});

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

void AppendAttr(std::string& out, bool& first, std::string_view key, const Value& v) {
  if (v.empty()) return;
  if (!first) out.push_back('\t');
  first = false;
  out.append(key);
  out.push_back('=');
  if (v.is_num) {
    AppendInt(out, v.num);
  } else {
    AppendEscaped(out, v.text, kValueRule);
  }
}

}  // namespace

std::string escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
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
  std::array<Value, kFixedOrder.size()> fixed;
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
  size_t extra_keys = 0;
  if (entry != nullptr) {
    for (const auto& [key, path] : entry->Fields) {
      size_t place = fixedPlace(key);
      if (place == fixed.size()) {
        ++extra_keys;
        continue;
      }
      Value v = fieldRef(ev, path);
      if (!v.empty()) fixed[place] = v;
    }
  }

  // Room for the usual line in one step; values are mostly unescaped.
  size_t size = 128 + vendor.size() + product.size() + version.size() + event_id.size() +
                ev.Code.size() + ev.Message.size() / 16 + 24 * extra_keys;
  for (const Value& v : fixed) size += v.text.size();
  Reserve(out, size);

  out += "LEEF:2.0|";
  AppendEscaped(out, vendor, kHeaderRule);
  out.push_back('|');
  AppendEscaped(out, product, kHeaderRule);
  out.push_back('|');
  AppendEscaped(out, version, kHeaderRule);
  out.push_back('|');
  if (event_id.empty()) {
    AppendEventID(out, ev.Code, kHeaderRule);
  } else {
    AppendEscaped(out, event_id, kHeaderRule);
  }
  out.push_back('|');

  bool first = true;
  for (size_t i = 0; i < fixed.size(); ++i) AppendAttr(out, first, kFixedOrder[i], fixed[i]);
  // The field map is ordered by key already, which is the order the
  // remaining keys are written in.
  if (extra_keys > 0) {
    for (const auto& [key, path] : entry->Fields) {
      if (fixedPlace(key) == fixed.size()) AppendAttr(out, first, key, fieldRef(ev, path));
    }
  }
}

std::string Encode(const Event& ev, const taxonomy::Catalog* catalog) {
  std::string out;
  Encode(ev, catalog, out);
  return out;
}

}  // namespace quillmarsh::encode::leef
