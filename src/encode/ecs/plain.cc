// The document as the project's JsonWriter writes it: the plain statement of
// what Encode writes through its own buffer. Encode keeps its fast writer
// because this form costs more on the mixed corpus (see ecs.h); the tests
// hold the two to the same bytes.
#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "encode/ecs/ecs.h"

namespace quillmarsh::encode::ecs {
namespace {

using model::Event;
using base::operator""_key;

void OptMember(base::JsonWriter& w, base::JsonKey key, std::string_view v) {
  if (!v.empty()) w.Member(key, v);
}

// An object of text members, each written when it is not empty; the object
// itself only when one of them is.
void writeTexts(base::JsonWriter& w, base::JsonKey key,
                std::initializer_list<std::pair<base::JsonKey, std::string_view>> members) {
  if (std::ranges::all_of(members, [](const auto& m) { return m.second.empty(); })) return;
  w.Key(key);
  w.BeginObject();
  for (const auto& [k, v] : members) OptMember(w, k, v);
  w.EndObject();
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

}  // namespace

void EncodePlain(const Event& ev, std::string& out) {
  base::JsonWriter w(out);
  w.BeginObject();
  writeTimestamp(w, "@timestamp"_key, ev.Created);
  writeEvent(w, ev);
  OptMember(w, "message"_key, ev.Message);
  writeHost(w, ev.Host);
  writeEndpoint(w, "source"_key, ev.Source);
  writeEndpoint(w, "destination"_key, ev.Destination);
  writeTexts(w, "user"_key, {{"name"_key, ev.User.Name}});
  writeTexts(w, "network"_key,
             {{"transport"_key, ev.Network.Transport}, {"direction"_key, ev.Network.Direction}});
  if (!ev.Observer.Vendor.empty()) {
    w.Key("observer"_key);
    w.BeginObject();
    w.Member("vendor"_key, ev.Observer.Vendor);
    OptMember(w, "product"_key, ev.Observer.Product);
    OptMember(w, "type"_key, ev.Observer.Type);
    w.EndObject();
  }
  writeTexts(w, "rule"_key, {{"id"_key, ev.Rule.ID}, {"name"_key, ev.Rule.Name}});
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

}  // namespace quillmarsh::encode::ecs
