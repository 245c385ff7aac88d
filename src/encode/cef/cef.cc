#include "encode/cef/cef.h"

#include <charconv>
#include <cstdint>

namespace quillmarsh::encode::cef {
namespace {

using model::Event;

void AppendEsc(std::string& out, std::string_view s) {
  // Runs without a special byte are copied whole: values are mostly plain.
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char* esc;
    switch (s[i]) {
      case '\\': esc = "\\\\"; break;
      case '|': esc = "\\|"; break;
      case '=': esc = "\\="; break;
      // A raw line break would split the record in every line-oriented
      // output (files, syslog); CEF's own multi-line form is \n and \r.
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      default: continue;
    }
    out.append(s.data() + start, i - start).append(esc, 2);
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
}

void AppendNum(std::string& out, int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// Separates extension pairs; the first pair gets no leading space.
void BeginPair(std::string& out, bool& first, std::string_view key) {
  if (!first) out.push_back(' ');
  first = false;
  out.append(key);
  out.push_back('=');
}

void pair(std::string& out, bool& first, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  BeginPair(out, first, key);
  AppendEsc(out, value);
}

void numPair(std::string& out, bool& first, std::string_view key, int64_t value) {
  BeginPair(out, first, key);
  AppendNum(out, value);
}

}  // namespace

std::string esc(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  AppendEsc(out, value);
  return out;
}

void Encode(const Event& ev, const taxonomy::Catalog* catalog, std::string& out) {
  std::string_view vendor = ev.Observer.Vendor;
  std::string_view product = ev.Observer.Product;
  std::string_view version = "1.0";
  std::string_view signature_id;
  bool signature_from_code = true;
  std::string_view name = ev.Action;
  int64_t severity = model::ScaleSeverity(ev.Severity);

  const taxonomy::Entry* entry = catalog != nullptr ? catalog->Get(ev.Code) : nullptr;
  if (entry != nullptr && !entry->CEF.DeviceVendor.empty()) {
    // The block is taken whole: an empty product, version or signature id in
    // it stays empty instead of falling back to the event.
    const taxonomy::CEF& h = entry->CEF;
    vendor = h.DeviceVendor;
    product = h.DeviceProduct;
    version = h.DeviceVersion;
    signature_id = h.SignatureID;
    signature_from_code = false;
    name = h.Name;
    if (h.Severity > 0) severity = h.Severity;
  }
  if (name.empty()) name = ev.Code;
  if (vendor.empty()) vendor = "Unknown";
  if (product.empty()) product = "syslog";

  out += "CEF:0|";
  AppendEsc(out, vendor);
  out.push_back('|');
  AppendEsc(out, product);
  out.push_back('|');
  AppendEsc(out, version);
  out.push_back('|');
  if (signature_from_code) {
    for (char c : ev.Code) {
      if (c == '.') {
        out.push_back('_');
      } else {
        AppendEsc(out, std::string_view(&c, 1));
      }
    }
  } else {
    AppendEsc(out, signature_id);
  }
  out.push_back('|');
  AppendEsc(out, name);
  out.push_back('|');
  AppendNum(out, severity);
  out.push_back('|');

  bool first = true;
  pair(out, first, "src", ev.Source.IP);
  pair(out, first, "dst", ev.Destination.IP);
  pair(out, first, "suser", ev.User.Name);
  pair(out, first, "dhost", ev.Host.Name);
  pair(out, first, "msg", ev.Message);
  numPair(out, first, "rt", ev.Created.UnixMilli());
  if (ev.Source.Port > 0) numPair(out, first, "spt", ev.Source.Port);
  if (ev.Destination.Port > 0) numPair(out, first, "dpt", ev.Destination.Port);
}

std::string Encode(const Event& ev, const taxonomy::Catalog* catalog) {
  std::string out;
  Encode(ev, catalog, out);
  return out;
}

}  // namespace quillmarsh::encode::cef
