#include "encode/cef/cef.h"

#include <cstdint>

#include "encode/text.h"

namespace quillmarsh::encode::cef {
namespace {

using model::Event;

// A raw line break would split the record in every line-oriented output
// (files, syslog); CEF's own multi-line form is \n and \r.
constexpr EscapeRule kRule({{'\\', '\\'}, {'|', '|'}, {'=', '='}, {'\n', 'n'}, {'\r', 'r'}});

void AppendEsc(std::string& out, std::string_view s) { AppendEscaped(out, s, kRule); }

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
  AppendInt(out, value);
}

}  // namespace

std::string esc(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  AppendEsc(out, value);
  return out;
}

void Encode(const Event& ev, const taxonomy::Catalog* catalog, std::string& out) {
  EncodeWithEntry(ev, catalog != nullptr ? catalog->Get(ev.Code) : nullptr, out);
}

void EncodeWithEntry(const Event& ev, const taxonomy::Entry* entry, std::string& out) {
  std::string_view vendor = ev.Observer.Vendor;
  std::string_view product = ev.Observer.Product;
  std::string_view version = "1.0";
  std::string_view signature_id;
  bool signature_from_code = true;
  std::string_view name = ev.Action;
  int64_t severity = model::ScaleSeverity(ev.Severity);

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

  // One allocation for the whole line in the common case: the header, the
  // values and some room for their escapes and the pair keys.
  Reserve(out, 96 + vendor.size() + product.size() + version.size() + signature_id.size() +
                   ev.Code.size() + name.size() + ev.Source.IP.size() + ev.Destination.IP.size() +
                   ev.User.Name.size() + ev.Host.Name.size() + ev.Message.size() +
                   ev.Message.size() / 16);
  out += "CEF:0|";
  AppendEsc(out, vendor);
  out.push_back('|');
  AppendEsc(out, product);
  out.push_back('|');
  AppendEsc(out, version);
  out.push_back('|');
  if (signature_from_code) {
    AppendEventID(out, ev.Code, kRule);
  } else {
    AppendEsc(out, signature_id);
  }
  out.push_back('|');
  AppendEsc(out, name);
  out.push_back('|');
  AppendInt(out, severity);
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
