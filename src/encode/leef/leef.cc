#include "encode/leef/leef.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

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

struct Attr {
  std::string_view key;
  Value value;
};

// The attribute map. It holds a few dozen keys at most, so a linear scan
// beats any tree and keeps the whole encoding allocation-light.
class Attrs {
 public:
  explicit Attrs(size_t capacity) { items_.reserve(capacity); }

  Attr* Find(std::string_view key) {
    for (Attr& a : items_) {
      if (a.key == key) return &a;
    }
    return nullptr;
  }
  void Set(std::string_view key, Value v) {
    if (Attr* a = Find(key)) {
      a->value = v;
    } else {
      items_.push_back({key, v});
    }
  }
  // Only for keys not yet in the map at all, and only with a value.
  void FillIn(std::string_view key, Value v) {
    if (!v.empty() && Find(key) == nullptr) items_.push_back({key, v});
  }
  std::vector<Attr>& items() { return items_; }

 private:
  std::vector<Attr> items_;
};

// Body order: these keys first, in this order; every other key after them
// in ascending byte order.
constexpr std::array<std::string_view, 16> kFixedOrder = {
    "devTime", "cat",     "sev",   "name", "desc", "usrName",   "src",           "dst",
    "srcPort", "dstPort", "proto", "policy", "rule", "interface", "identHostName", "identIPv4"};

bool IsFixedKey(std::string_view key) {
  return std::find(kFixedOrder.begin(), kFixedOrder.end(), key) != kFixedOrder.end();
}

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
    auto it = ev.Labels.find(std::string(path.substr(kLabels.size())));
    if (it != ev.Labels.end()) return Text(it->second);
  }
  return {};
}

void AppendNum(std::string& out, int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void AppendEscaped(std::string& out, std::string_view s) {
  // Runs without a special byte are copied whole: values are mostly plain.
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char* esc;
    switch (s[i]) {
      case '\\': esc = "\\\\"; break;
      case '\t': esc = "\\t"; break;
      case '\n': esc = "\\n"; break;
      case '=': esc = "\\="; break;
      default: continue;
    }
    out.append(s.data() + start, i - start).append(esc, 2);
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
}

// escapePipe; with dots_to_underscores the value is the event code turned
// into an event id on the way.
void AppendHeaderValue(std::string& out, std::string_view s, bool dots_to_underscores = false) {
  for (char c : s) {
    if (c == '|') {
      out += "\\|";
    } else if (dots_to_underscores && c == '.') {
      out.push_back('_');
    } else {
      out.push_back(c);
    }
  }
}

void AppendAttr(std::string& out, bool& first, const Attr& a) {
  if (a.value.empty()) return;
  if (!first) out.push_back('\t');
  first = false;
  out.append(a.key);
  out.push_back('=');
  if (a.value.is_num) {
    AppendNum(out, a.value.num);
  } else {
    AppendEscaped(out, a.value.text);
  }
}

}  // namespace

std::string escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  AppendEscaped(out, value);
  return out;
}

std::string fieldValue(const Event& ev, std::string_view path) {
  Value v = fieldRef(ev, path);
  if (!v.is_num) return std::string(v.text);
  std::string out;
  AppendNum(out, v.num);
  return out;
}

void Encode(const Event& ev, const taxonomy::Catalog* catalog, std::string& out) {
  const taxonomy::Entry* entry = catalog != nullptr ? catalog->Get(ev.Code) : nullptr;
  // An entry only counts when its LEEF block names a vendor; otherwise
  // neither its hints nor its field map are used.
  if (entry != nullptr && entry->LEEF.Vendor.empty()) entry = nullptr;

  Attrs attrs(5 + 8 + (entry != nullptr ? entry->Fields.size() : 0));
  attrs.Set("devTime", Num(ev.Created.UnixMilli()));
  attrs.Set("sev", Num(model::ScaleSeverity(ev.Severity)));
  attrs.Set("identHostName", Text(ev.Host.Name));
  attrs.Set("identIPv4", Text(ev.Host.IP));
  attrs.Set("desc", Text(ev.Message));

  std::string_view vendor, product, version, event_id, category, name;
  if (entry != nullptr) {
    const taxonomy::LEEF& h = entry->LEEF;
    vendor = h.Vendor;
    product = h.Product;
    version = h.Version;
    event_id = h.EventID;
    category = h.Category;
    name = h.Name;
    for (const auto& [key, path] : entry->Fields) {
      Value v = fieldRef(ev, path);
      if (!v.empty()) attrs.Set(key, v);
    }
  }
  if (vendor.empty()) vendor = ev.Observer.Vendor;
  if (vendor.empty()) vendor = "Unknown";
  if (product.empty()) product = ev.Observer.Product;
  if (product.empty()) product = "syslog";
  if (category.empty() && !ev.Category.empty()) category = ev.Category.front();
  if (name.empty()) name = ev.Action;
  if (version.empty()) version = "1.0";

  attrs.FillIn("cat", Text(category));
  attrs.FillIn("name", Text(name));
  attrs.FillIn("usrName", Text(ev.User.Name));
  attrs.FillIn("src", Text(ev.Source.IP));
  attrs.FillIn("dst", Text(ev.Destination.IP));
  attrs.FillIn("srcPort", PositiveNum(ev.Source.Port));
  attrs.FillIn("dstPort", PositiveNum(ev.Destination.Port));
  attrs.FillIn("proto", Text(ev.Network.Transport));

  out += "LEEF:2.0|";
  AppendHeaderValue(out, vendor);
  out.push_back('|');
  AppendHeaderValue(out, product);
  out.push_back('|');
  AppendHeaderValue(out, version);
  out.push_back('|');
  if (event_id.empty()) {
    AppendHeaderValue(out, ev.Code, /*dots_to_underscores=*/true);
  } else {
    AppendHeaderValue(out, event_id);
  }
  out.push_back('|');

  bool first = true;
  for (std::string_view key : kFixedOrder) {
    if (const Attr* a = attrs.Find(key)) AppendAttr(out, first, *a);
  }
  std::vector<const Attr*> extra;
  for (const Attr& a : attrs.items()) {
    if (!a.value.empty() && !IsFixedKey(a.key)) extra.push_back(&a);
  }
  std::sort(extra.begin(), extra.end(),
            [](const Attr* a, const Attr* b) { return a->key < b->key; });
  for (const Attr* a : extra) AppendAttr(out, first, *a);
}

std::string Encode(const Event& ev, const taxonomy::Catalog* catalog) {
  std::string out;
  Encode(ev, catalog, out);
  return out;
}

}  // namespace quillmarsh::encode::leef
