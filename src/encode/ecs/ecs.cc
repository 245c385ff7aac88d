#include "encode/ecs/ecs.h"

#include <arpa/inet.h>

#include <array>
#include <exception>
#include <utility>

#include "base/json.h"
#include "encode/text.h"

namespace quillmarsh::encode::ecs {
namespace {

using model::Event;
using base::operator""_key;

void OptMember(base::JsonWriter& w, base::JsonKey key, std::string_view v) {
  if (!v.empty()) w.Member(key, v);
}

// hostFrom: the object exists when any of its three members would be written.
void writeHost(base::JsonWriter& w, const model::HostInfo& h) {
  std::string_view ip = validIP(h.IP);
  if (h.Name.empty() && ip.empty() && h.Labels.empty()) return;
  w.Key("host"_key);
  w.BeginObject();
  OptMember(w, "name"_key, h.Name);
  if (!ip.empty()) {
    w.Key("ip"_key);
    w.BeginArray();
    w.String(ip);
    w.EndArray();
  }
  if (!h.Labels.empty()) {
    w.Key("labels"_key);
    w.StringMap(h.Labels);
  }
  w.EndObject();
}

// endpointFrom: an address that does not parse is dropped, so an endpoint
// with neither a usable address nor a port leaves no object at all.
void writeEndpoint(base::JsonWriter& w, base::JsonKey key, const model::EndpointInfo& e) {
  std::string_view ip = validIP(e.IP);
  if (ip.empty() && e.Port <= 0) return;
  w.Key(key);
  w.BeginObject();
  OptMember(w, "ip"_key, ip);
  if (e.Port > 0) w.Member("port"_key, e.Port);
  w.EndObject();
}

// labelsFrom: the event's labels plus the source identity, the identity
// winning on a shared key. Both inputs are already in byte order, so they
// are merged while writing instead of copying the event's map.
void writeLabels(base::JsonWriter& w, const Event& ev) {
  // Kept in ascending byte order of the keys.
  std::array<std::pair<std::string_view, std::string_view>, 4> extra;
  size_t n_extra = 0;
  if (ev.SourceEvent) {
    const model::SourceEvent& se = *ev.SourceEvent;
    const std::pair<std::string_view, std::string_view> all[] = {
        {"source_event.alias", se.Alias},
        {"source_event.name", se.Name},
        {"source_event.native_id", se.NativeID},
        {"source_event.source_key", se.SourceKey},
    };
    for (const auto& kv : all) {
      if (!kv.second.empty()) extra[n_extra++] = kv;
    }
  }
  if (ev.Labels.empty() && n_extra == 0) return;

  w.Key("labels"_key);
  w.BeginObject();
  auto it = ev.Labels.begin();
  size_t j = 0;
  while (it != ev.Labels.end() || j < n_extra) {
    if (j == n_extra || (it != ev.Labels.end() && std::string_view(it->first) < extra[j].first)) {
      w.Member(it->first, it->second);
      ++it;
      continue;
    }
    if (it != ev.Labels.end() && std::string_view(it->first) == extra[j].first) ++it;
    w.Member(extra[j].first, extra[j].second);
    ++j;
  }
  w.EndObject();
}

void writeTimestamp(base::JsonWriter& w, base::JsonKey key, const base::Time& t) {
  w.Key(key);
  w.Timestamp(t.UTC(), 3);
}

void writeEvent(base::JsonWriter& w, const Event& ev) {
  w.Key("event"_key);
  w.BeginObject();
  w.Member("id"_key, ev.ID);
  w.Member("code"_key, ev.Code);
  if (!ev.Category.empty()) {
    w.Key("category"_key);
    w.StringArray(ev.Category);
  }
  OptMember(w, "action"_key, ev.Action);
  OptMember(w, "outcome"_key, ev.Outcome);
  w.Member("severity"_key, ev.Severity);
  writeTimestamp(w, "ingested"_key, ev.Ingested);
  if (ev.SourceEvent) {
    OptMember(w, "provider"_key, ev.SourceEvent->Provider);
    OptMember(w, "module"_key, ev.SourceEvent->Module);
    OptMember(w, "dataset"_key, ev.SourceEvent->Dataset);
  }
  w.EndObject();
}

// Dotted-decimal IPv4 exactly as glibc's inet_pton(AF_INET) takes it: four
// parts of decimal digits, each at most 255 and without a leading zero.
bool isIPv4(std::string_view text) {
  int parts = 0;
  int part = -1;  // value of the current part; -1 before its first digit
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      if (part == 0) return false;  // leading zero
      part = (part < 0 ? 0 : part * 10) + (c - '0');
      if (part > 255) return false;
    } else if (c == '.' && part >= 0 && parts < 3) {
      ++parts;
      part = -1;
    } else {
      return false;
    }
  }
  return parts == 3 && part >= 0;
}

// A rough size of the document, so that it is written into one allocation:
// every value that may be written, room for the member names around them,
// and some for escapes in the message (event XML escapes every "<" and ">").
size_t estimateSize(const Event& ev) {
  size_t n = 640 + ev.ID.size() + ev.Code.size() + ev.Action.size() + ev.Outcome.size() +
             ev.Message.size() + ev.Message.size() / 4 + ev.Host.Name.size() + ev.Host.IP.size() +
             ev.Source.IP.size() + ev.Destination.IP.size() + ev.User.Name.size() +
             ev.Observer.Vendor.size() + ev.Observer.Product.size() + ev.Observer.Type.size() +
             ev.Rule.ID.size() + ev.Rule.Name.size();
  for (const std::string& c : ev.Category) n += c.size() + 3;
  for (const std::string& t : ev.Threat.TechniqueID) n += t.size() + 3;
  if (ev.SourceEvent) {
    const model::SourceEvent& se = *ev.SourceEvent;
    n += 96 + se.Alias.size() + se.Name.size() + se.NativeID.size() + se.SourceKey.size() +
         se.Provider.size() + se.Module.size() + se.Dataset.size();
  }
  for (const auto& [k, v] : ev.Labels) n += k.size() + v.size() + 8;
  for (const auto& [k, v] : ev.Host.Labels) n += k.size() + v.size() + 8;
  return n;
}

}  // namespace

std::string_view validIP(std::string_view text) {
  if (isIPv4(text)) return text;
  // Only IPv6 is left, and every IPv6 text has a colon. inet_pton wants a
  // terminated string; the longest IPv6 text is 45 bytes, and an embedded
  // NUL must not cut a longer text down to a valid one.
  if (text.size() > 45 || text.find(':') == std::string_view::npos ||
      text.find('\0') != std::string_view::npos) {
    return {};
  }
  char buf[46];
  text.copy(buf, text.size());
  buf[text.size()] = '\0';
  unsigned char addr[16];
  // glibc's inet_pton takes IPv6 without a zone suffix.
  if (inet_pton(AF_INET6, buf, addr) == 1) return text;
  return {};
}

void AppendTimestamp(std::string& out, const base::Time& t) { t.UTC().AppendRFC3339(out, 3); }

void Encode(const Event& ev, std::string& out) {
  Reserve(out, estimateSize(ev));
  base::JsonWriter w(out);
  w.BeginObject();
  writeTimestamp(w, "@timestamp"_key, ev.Created);
  writeEvent(w, ev);
  OptMember(w, "message"_key, ev.Message);
  writeHost(w, ev.Host);
  writeEndpoint(w, "source"_key, ev.Source);
  writeEndpoint(w, "destination"_key, ev.Destination);
  if (!ev.User.Name.empty()) {
    w.Key("user"_key);
    w.BeginObject();
    w.Member("name"_key, ev.User.Name);
    w.EndObject();
  }
  if (!ev.Network.Transport.empty() || !ev.Network.Direction.empty()) {
    w.Key("network"_key);
    w.BeginObject();
    OptMember(w, "transport"_key, ev.Network.Transport);
    OptMember(w, "direction"_key, ev.Network.Direction);
    w.EndObject();
  }
  if (!ev.Observer.Vendor.empty()) {
    w.Key("observer"_key);
    w.BeginObject();
    w.Member("vendor"_key, ev.Observer.Vendor);
    OptMember(w, "product"_key, ev.Observer.Product);
    OptMember(w, "type"_key, ev.Observer.Type);
    w.EndObject();
  }
  if (!ev.Rule.ID.empty() || !ev.Rule.Name.empty()) {
    w.Key("rule"_key);
    w.BeginObject();
    OptMember(w, "id"_key, ev.Rule.ID);
    OptMember(w, "name"_key, ev.Rule.Name);
    w.EndObject();
  }
  if (!ev.Threat.TechniqueID.empty()) {
    w.Key("threat"_key);
    w.BeginObject();
    w.Key("technique"_key);
    w.BeginObject();
    w.Key("id"_key);
    w.StringArray(ev.Threat.TechniqueID);
    w.EndObject();
    w.EndObject();
  }
  writeLabels(w, ev);
  w.EndObject();
}

base::Result<std::string> Encode(const Event& ev) {
  try {
    std::string out;
    Encode(ev, out);
    return out;
  } catch (const std::exception& e) {
    return base::Fail(std::string("encode ecs document: ") + e.what());
  }
}

}  // namespace quillmarsh::encode::ecs
