// The CEF line as a plain statement of its rules: what EncodeWithEntry
// writes through room sized once, here appended piece by piece.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "encode/cef/cef.h"
#include "encode/text.h"

namespace quillmarsh::encode::cef {
namespace {

// Must list the same pairs as kRule in cef.cc: a pair changed in one alone makes the two encoders
// differ on values holding that byte.
constexpr EscapeRule kRule({{'\\', '\\'}, {'|', '|'}, {'=', '='}, {'\n', 'n'}, {'\r', 'r'}});

}  // namespace

void EncodePlain(const model::Event& ev, const taxonomy::Entry* entry, std::string& out) {
  std::string_view vendor = ev.Observer.Vendor, product = ev.Observer.Product, version = "1.0";
  std::string_view signature_id, name = ev.Action;
  bool from_code = true;
  int64_t severity = model::ScaleSeverity(ev.Severity);
  // An entry with an empty device vendor counts as no entry, even if its name or severity is set.
  if (entry != nullptr && !entry->CEF.DeviceVendor.empty()) {
    vendor = entry->CEF.DeviceVendor;
    product = entry->CEF.DeviceProduct;
    version = entry->CEF.DeviceVersion;
    signature_id = entry->CEF.SignatureID;
    from_code = false;
    name = entry->CEF.Name;
    // A severity of zero or less in the block leaves the event's scaled one in place.
    if (entry->CEF.Severity > 0) severity = entry->CEF.Severity;
  }
  // These fallbacks apply to either source, so a block without a product gets "syslog", not the
  // observer's product.
  if (name.empty()) name = ev.Code;
  if (vendor.empty()) vendor = "Unknown";
  if (product.empty()) product = "syslog";

  out += "CEF:0|";
  for (std::string_view v : {vendor, product, version}) {
    AppendEscapedPlain(out, v, kRule);
    out += '|';
  }
  if (from_code) {
    // Only the signature id loses its dots: "a.b" gives "a_b" here, while a name taken from the
    // code stays "a.b".
    std::string dotted(ev.Code);
    std::replace(dotted.begin(), dotted.end(), '.', '_');
    AppendEscapedPlain(out, dotted, kRule);
  } else {
    AppendEscapedPlain(out, signature_id, kRule);
  }
  out += '|';
  AppendEscapedPlain(out, name, kRule);
  out += '|';
  out += std::to_string(severity);
  out += '|';
  // The extension: space-separated key=value pairs, texts only when not
  // empty, ports only when positive; rt always.
  bool first = true;
  // With no source address, dst comes first and follows the header's last "|" without a space.
  auto begin = [&](std::string_view key) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += '=';
  };
  auto text = [&](std::string_view key, std::string_view value) {
    // Returning before begin leaves first untouched, so a skipped pair adds no stray space.
    if (value.empty()) return;
    begin(key);
    AppendEscapedPlain(out, value, kRule);
  };
  text("src", ev.Source.IP);
  text("dst", ev.Destination.IP);
  text("suser", ev.User.Name);
  text("dhost", ev.Host.Name);
  text("msg", ev.Message);
  begin("rt");
  out += std::to_string(ev.Created.UnixMilli());
  if (ev.Source.Port > 0) {
    begin("spt");
    out += std::to_string(ev.Source.Port);
  }
  if (ev.Destination.Port > 0) {
    begin("dpt");
    out += std::to_string(ev.Destination.Port);
  }
}

}  // namespace quillmarsh::encode::cef
