// The LEEF line as a plain statement of its rules: what EncodeWithEntry
// writes through room sized once, here appended piece by piece.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "encode/leef/leef.h"
#include "encode/text.h"

namespace quillmarsh::encode::leef {
namespace {

using model::Event;

// Rule for attribute values: "a=b\c" is written as "a\=b\\c", so a value cannot end its attribute
// early or start another. "|" needs no escape here, since the header is over by then.
constexpr EscapeRule kValueRule({{'\\', '\\'}, {'\t', 't'}, {'\n', 'n'}, {'=', '='}});
// Header fields are divided by "|" alone, so only that byte is escaped and "=" stays as it is.
constexpr EscapeRule kHeaderRule({{'|', '|'}});

// A value: a text, a number, or nothing (an empty text).
struct Value {
  // Borrowed, not copied: a Value must not outlive the event or catalog entry it was taken from.
  std::string_view text;
  int64_t num = 0;
  bool is_num = false;
  // The number 0 is not empty, so a severity of 0 still gives "sev=0".
  bool empty() const { return !is_num && text.empty(); }
};
Value Text(std::string_view s) { return Value{s, 0, false}; }
Value Num(int64_t n) { return Value{{}, n, true}; }
Value PositiveNum(int64_t n) { return n > 0 ? Num(n) : Value{}; }

// The fixed keys, in the order they are written.
constexpr std::array<std::string_view, 16> kFixedOrder = {
    "devTime", "cat",     "sev",   "name",   "desc", "usrName",   "src",           "dst",
    "srcPort", "dstPort", "proto", "policy", "rule", "interface", "identHostName", "identIPv4"};

// Gives 16, the array's size, for a key that is not fixed; both loops over the field map test for
// that.
size_t fixedPlace(std::string_view key) {
  return static_cast<size_t>(std::find(kFixedOrder.begin(), kFixedOrder.end(), key) -
                             kFixedOrder.begin());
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
  if (path.starts_with("labels.")) {
    // Only the leading "labels." is cut, so "labels.dns.question.name" looks up the single key
    // "dns.question.name".
    auto it = ev.Labels.find(std::string(path.substr(7)));
    if (it != ev.Labels.end()) return Text(it->second);
  }
  return {};
}

// key=value, tab-separated, when the value is not empty.
void attr(std::string& out, bool& first, std::string_view key, const Value& v) {
  // Returns before first is touched, so a skipped attribute leaves no stray tab behind.
  if (v.empty()) return;
  if (!first) out += '\t';
  first = false;
  out += key;
  out += '=';
  if (v.is_num) {
    out += std::to_string(v.num);
  } else {
    AppendEscapedPlain(out, v.text, kValueRule);
  }
}

}  // namespace

void EncodePlain(const Event& ev, const taxonomy::Entry* entry, std::string& out) {
  // An entry without a vendor counts as no entry at all: its event id, name and field map are
  // ignored too.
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
  // Each fallback runs only while the field is still empty, so the entry wins over the event and
  // the event over the constant.
  if (vendor.empty()) vendor = ev.Observer.Vendor;
  if (vendor.empty()) vendor = "Unknown";
  if (product.empty()) product = ev.Observer.Product;
  if (product.empty()) product = "syslog";
  if (category.empty() && !ev.Category.empty()) category = ev.Category.front();
  if (name.empty()) name = ev.Action;
  if (version.empty()) version = "1.0";

  // Places start out empty. 11 to 13 (policy, rule, interface) get no default below, so they
  // appear only when the field map fills them.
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
      // An empty mapped value keeps the default: with "src" mapped to "host.ip", the source
      // address stays when the host has no address.
      if (!v.empty()) fixed[place] = v;
    }
  }

  out += "LEEF:2.0|";
  for (std::string_view v : {vendor, product, version}) {
    AppendEscapedPlain(out, v, kHeaderRule);
    out += '|';
  }
  if (event_id.empty()) {
    // Works on a copy, as the event is const: "iam.login.failed" becomes "iam_login_failed". An id
    // from the entry keeps its dots.
    std::string dotted(ev.Code);
    std::replace(dotted.begin(), dotted.end(), '.', '_');
    AppendEscapedPlain(out, dotted, kHeaderRule);
  } else {
    AppendEscapedPlain(out, event_id, kHeaderRule);
  }
  out += '|';
  bool first = true;
  for (size_t i = 0; i < fixed.size(); ++i) attr(out, first, kFixedOrder[i], fixed[i]);
  if (entry != nullptr) {
    for (const auto& [key, path] : entry->Fields) {
      // Keys without a fixed place follow in the field map's own order; the fixed ones were
      // written above and must not be repeated.
      if (fixedPlace(key) == fixed.size()) attr(out, first, key, fieldRef(ev, path));
    }
  }
}

}  // namespace quillmarsh::encode::leef
