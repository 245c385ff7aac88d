#include "encode/ecs/ecs.h"

#include <arpa/inet.h>

#include <array>
#include <exception>
#include <utility>

#include "base/json.h"

namespace quillmarsh::encode::ecs {
namespace {

using model::Event;

void OptMember(base::JsonWriter& w, std::string_view key, std::string_view v) {
  if (!v.empty()) w.Member(key, v);
}

// hostFrom: the object exists when any of its three members would be written.
void writeHost(base::JsonWriter& w, const model::HostInfo& h) {
  std::string_view ip = validIP(h.IP);
  if (h.Name.empty() && ip.empty() && h.Labels.empty()) return;
  w.Key("host");
  w.BeginObject();
  OptMember(w, "name", h.Name);
  if (!ip.empty()) {
    w.Key("ip");
    w.BeginArray();
    w.String(ip);
    w.EndArray();
  }
  if (!h.Labels.empty()) {
    w.Key("labels");
    w.StringMap(h.Labels);
  }
  w.EndObject();
}

// endpointFrom: an address that does not parse is dropped, so an endpoint
// with neither a usable address nor a port leaves no object at all.
void writeEndpoint(base::JsonWriter& w, std::string_view key, const model::EndpointInfo& e) {
  std::string_view ip = validIP(e.IP);
  if (ip.empty() && e.Port <= 0) return;
  w.Key(key);
  w.BeginObject();
  OptMember(w, "ip", ip);
  if (e.Port > 0) w.Member("port", e.Port);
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

  w.Key("labels");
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

void writeTimestamp(base::JsonWriter& w, std::string_view key, const base::Time& t) {
  std::string s;
  s.reserve(24);
  AppendTimestamp(s, t);
  w.Member(key, s);
}

void writeEvent(base::JsonWriter& w, const Event& ev) {
  w.Key("event");
  w.BeginObject();
  w.Member("id", ev.ID);
  w.Member("code", ev.Code);
  if (!ev.Category.empty()) {
    w.Key("category");
    w.StringArray(ev.Category);
  }
  OptMember(w, "action", ev.Action);
  OptMember(w, "outcome", ev.Outcome);
  w.Member("severity", ev.Severity);
  writeTimestamp(w, "ingested", ev.Ingested);
  if (ev.SourceEvent) {
    OptMember(w, "provider", ev.SourceEvent->Provider);
    OptMember(w, "module", ev.SourceEvent->Module);
    OptMember(w, "dataset", ev.SourceEvent->Dataset);
  }
  w.EndObject();
}

}  // namespace

std::string_view validIP(std::string_view text) {
  // inet_pton wants a terminated string; the longest IPv6 text is 45 bytes,
  // and an embedded NUL must not cut a longer text down to a valid one.
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) return {};
  char buf[46];
  text.copy(buf, text.size());
  buf[text.size()] = '\0';
  unsigned char addr[16];
  // glibc's inet_pton takes IPv4 only as four decimal parts without leading
  // zeros, and IPv6 without a zone suffix.
  if (inet_pton(AF_INET, buf, addr) == 1 || inet_pton(AF_INET6, buf, addr) == 1) return text;
  return {};
}

void AppendTimestamp(std::string& out, const base::Time& t) { t.UTC().AppendRFC3339(out, 3); }

void Encode(const Event& ev, std::string& out) {
  base::JsonWriter w(out);
  w.BeginObject();
  writeTimestamp(w, "@timestamp", ev.Created);
  writeEvent(w, ev);
  OptMember(w, "message", ev.Message);
  writeHost(w, ev.Host);
  writeEndpoint(w, "source", ev.Source);
  writeEndpoint(w, "destination", ev.Destination);
  if (!ev.User.Name.empty()) {
    w.Key("user");
    w.BeginObject();
    w.Member("name", ev.User.Name);
    w.EndObject();
  }
  if (!ev.Network.Transport.empty() || !ev.Network.Direction.empty()) {
    w.Key("network");
    w.BeginObject();
    OptMember(w, "transport", ev.Network.Transport);
    OptMember(w, "direction", ev.Network.Direction);
    w.EndObject();
  }
  if (!ev.Observer.Vendor.empty()) {
    w.Key("observer");
    w.BeginObject();
    w.Member("vendor", ev.Observer.Vendor);
    OptMember(w, "product", ev.Observer.Product);
    OptMember(w, "type", ev.Observer.Type);
    w.EndObject();
  }
  if (!ev.Rule.ID.empty() || !ev.Rule.Name.empty()) {
    w.Key("rule");
    w.BeginObject();
    OptMember(w, "id", ev.Rule.ID);
    OptMember(w, "name", ev.Rule.Name);
    w.EndObject();
  }
  if (!ev.Threat.TechniqueID.empty()) {
    w.Key("threat");
    w.BeginObject();
    w.Key("technique");
    w.BeginObject();
    w.Key("id");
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
