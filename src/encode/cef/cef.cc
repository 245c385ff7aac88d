#include "encode/cef/cef.h"

#include <cstdint>
#include <cstring>

#include "encode/text.h"

namespace quillmarsh::encode::cef {
namespace {

using model::Event;

// A raw line break would split the record in every line-oriented output
// (files, syslog); CEF's own multi-line form is \n and \r.
constexpr EscapeRule kRule({{'\\', '\\'}, {'|', '|'}, {'=', '='}, {'\n', 'n'}, {'\r', 'r'}});

// Writes a text known at compile time.
template <size_t N>
char* WriteLiteral(char* o, const char (&text)[N]) {
  std::memcpy(o, text, N - 1);
  return o + N - 1;
}

inline char* WriteEsc(char* o, std::string_view s) { return WriteEscaped<kRule>(o, s); }

// One extension pair after a space (the first one's space is overwritten
// later); nothing for an empty value.
template <size_t N>
char* WritePair(char* o, const char (&key)[N], std::string_view value) {
  if (value.empty()) return o;
  return WriteEsc(WriteLiteral(o, key), value);
}

}  // namespace

std::string esc(std::string_view value) {
  std::string out;
  AppendEscaped(out, value, kRule);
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

  // Header and extension values at worst all escaped, four numbers
  // (severity, rt, spt, dpt), and the fixed text (at most 64 bytes).
  const std::string_view signature = signature_from_code ? ev.Code : signature_id;
  const size_t bound = 64 + 4 * kMaxIntSize +
                       2 * (vendor.size() + product.size() + version.size() + signature.size() +
                            name.size() + ev.Source.IP.size() + ev.Destination.IP.size() +
                            ev.User.Name.size() + ev.Host.Name.size() + ev.Message.size());
  AppendWritten(out, bound, [&](char* o) {
    o = WriteLiteral(o, "CEF:0|");
    o = WriteEsc(o, vendor);
    *o++ = '|';
    o = WriteEsc(o, product);
    *o++ = '|';
    o = WriteEsc(o, version);
    *o++ = '|';
    o = signature_from_code ? WriteEventID<kRule>(o, signature) : WriteEsc(o, signature);
    *o++ = '|';
    o = WriteEsc(o, name);
    *o++ = '|';
    o = WriteInt(o, severity);
    // Every pair goes in after a space. rt is always written, so the
    // extension never starts empty, and the "|" that ends the header takes
    // the first pair's space.
    char* const extension = o;
    o = WritePair(o, " src=", ev.Source.IP);
    o = WritePair(o, " dst=", ev.Destination.IP);
    o = WritePair(o, " suser=", ev.User.Name);
    o = WritePair(o, " dhost=", ev.Host.Name);
    o = WritePair(o, " msg=", ev.Message);
    o = WriteInt(WriteLiteral(o, " rt="), ev.Created.UnixMilli());
    if (ev.Source.Port > 0) o = WriteInt(WriteLiteral(o, " spt="), ev.Source.Port);
    if (ev.Destination.Port > 0) o = WriteInt(WriteLiteral(o, " dpt="), ev.Destination.Port);
    *extension = '|';
    return o;
  });
}

std::string Encode(const Event& ev, const taxonomy::Catalog* catalog) {
  std::string out;
  Encode(ev, catalog, out);
  return out;
}

}  // namespace quillmarsh::encode::cef
