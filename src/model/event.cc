#include "model/event.h"

#include <nlohmann/json.hpp>

namespace quillmarsh::model {

void Event::SetSourceIdentity(std::string_view source_key, std::string_view alias,
                              std::string_view native_id, std::string_view provider,
                              std::string_view module, std::string_view dataset,
                              std::string_view name) {
  if (!alias.empty()) Code = alias;
  SourceEvent = model::SourceEvent{std::string(source_key), std::string(alias),
                                   std::string(native_id),  std::string(provider),
                                   std::string(module),     std::string(dataset),
                                   std::string(name)};
}

std::string newEventID() {
  base::Time now = base::Time::Now();
  base::Civil c = now.ToCivil();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d.%06d", static_cast<int>(c.year),
                c.month, c.day, c.hour, c.minute, c.second, c.nanos / 1000);
  return std::string(buf, 21);
}

std::unique_ptr<Event> NewEvent() {
  auto ev = std::make_unique<Event>();
  ev->ID = newEventID();
  ev->Severity = 50;
  return ev;
}

std::string SourceAlias(const Event* ev) {
  if (ev == nullptr || !ev->SourceEvent) return {};
  return ev->SourceEvent->Alias;
}

int64_t ScaleSeverity(int64_t s) {
  if (s <= 0) return 0;
  if (s >= 100) return 10;
  return (s + 9) / 10;
}

namespace {

void OptString(base::JsonWriter& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Member(key, v);
}

void OptInt(base::JsonWriter& w, std::string_view key, int64_t v) {
  if (v != 0) w.Member(key, v);
}

void Endpoint(base::JsonWriter& w, std::string_view key, const EndpointInfo& e) {
  w.Key(key);
  w.BeginObject();
  OptString(w, "ip", e.IP);
  OptInt(w, "port", e.Port);
  w.EndObject();
}

}  // namespace

void WriteJSON(base::JsonWriter& w, const Event& ev) {
  w.BeginObject();
  w.Member("event.id", ev.ID);
  w.Member("event.code", ev.Code);
  if (!ev.Category.empty()) {
    w.Key("event.category");
    w.StringArray(ev.Category);
  }
  OptString(w, "event.action", ev.Action);
  OptString(w, "event.outcome", ev.Outcome);
  w.Member("event.severity", ev.Severity);
  w.Member("@timestamp", ev.Created.RFC3339Nano());
  w.Member("event.ingested", ev.Ingested.RFC3339Nano());
  OptString(w, "message", ev.Message);
  OptInt(w, "syslog.priority", ev.SyslogPRI);

  w.Key("host");
  w.BeginObject();
  OptString(w, "name", ev.Host.Name);
  OptString(w, "ip", ev.Host.IP);
  if (!ev.Host.Labels.empty()) {
    w.Key("labels");
    w.StringMap(ev.Host.Labels);
  }
  w.EndObject();

  Endpoint(w, "source", ev.Source);
  Endpoint(w, "destination", ev.Destination);

  w.Key("user");
  w.BeginObject();
  OptString(w, "name", ev.User.Name);
  w.EndObject();

  w.Key("process");
  w.BeginObject();
  OptString(w, "name", ev.Process.Name);
  OptInt(w, "pid", ev.Process.PID);
  w.EndObject();

  w.Key("network");
  w.BeginObject();
  OptString(w, "protocol", ev.Network.Protocol);
  OptString(w, "transport", ev.Network.Transport);
  OptString(w, "direction", ev.Network.Direction);
  w.EndObject();

  w.Key("rule");
  w.BeginObject();
  OptString(w, "id", ev.Rule.ID);
  OptString(w, "name", ev.Rule.Name);
  w.EndObject();

  w.Key("observer");
  w.BeginObject();
  OptString(w, "vendor", ev.Observer.Vendor);
  OptString(w, "product", ev.Observer.Product);
  OptString(w, "type", ev.Observer.Type);
  w.EndObject();

  w.Key("threat");
  w.BeginObject();
  if (!ev.Threat.TechniqueID.empty()) {
    w.Key("technique.id");
    w.StringArray(ev.Threat.TechniqueID);
  }
  w.EndObject();

  if (!ev.Labels.empty()) {
    w.Key("labels");
    w.StringMap(ev.Labels);
  }

  if (ev.SourceEvent) {
    const model::SourceEvent& se = *ev.SourceEvent;
    w.Key("source_event");
    w.BeginObject();
    OptString(w, "source_key", se.SourceKey);
    OptString(w, "alias", se.Alias);
    OptString(w, "native_id", se.NativeID);
    OptString(w, "provider", se.Provider);
    OptString(w, "module", se.Module);
    OptString(w, "dataset", se.Dataset);
    OptString(w, "name", se.Name);
    w.EndObject();
  }
  w.EndObject();
}

std::string ToJSON(const Event& ev, int indent) {
  std::string out;
  base::JsonWriter w(out, indent);
  WriteJSON(w, ev);
  return out;
}

namespace {

using nlohmann::json;

// Reads an optional member; a member of the wrong type is an error so that
// a corrupted document is reported rather than silently half-read.
base::Status Str(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Fail(std::string("\"") + key + "\" is not a string");
  out = it->get<std::string>();
  return base::Ok();
}

base::Status Int(const json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_number_integer()) return base::Fail(std::string("\"") + key + "\" is not an integer");
  out = it->get<int64_t>();
  return base::Ok();
}

base::Status Strings(const json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_array()) return base::Fail(std::string("\"") + key + "\" is not an array");
  for (const auto& e : *it) {
    if (!e.is_string()) return base::Fail(std::string("\"") + key + "\" holds a non-string");
    out.push_back(e.get<std::string>());
  }
  return base::Ok();
}

base::Status Map(const json& j, const char* key, StringMap& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_object()) return base::Fail(std::string("\"") + key + "\" is not an object");
  for (auto m = it->begin(); m != it->end(); ++m) {
    if (!m.value().is_string()) return base::Fail(std::string("\"") + key + "\" holds a non-string");
    out[m.key()] = m.value().get<std::string>();
  }
  return base::Ok();
}

base::Status Time(const json& j, const char* key, base::Time& out) {
  std::string text;
  if (auto s = Str(j, key, text); !s) return s;
  if (text.empty()) return base::Ok();
  auto t = base::Time::ParseRFC3339(text);
  if (!t) return base::Fail(std::string("\"") + key + "\" is not an RFC 3339 time");
  out = *t;
  return base::Ok();
}

const json& Obj(const json& j, const char* key) {
  static const json kEmpty = json::object();
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return kEmpty;
  return *it;
}

}  // namespace

base::Result<Event> EventFromJSON(const json& j) {
  if (!j.is_object()) return base::Fail("event is not a JSON object");
  Event ev;
  base::Status s[] = {
      Str(j, "event.id", ev.ID),
      Str(j, "event.code", ev.Code),
      Strings(j, "event.category", ev.Category),
      Str(j, "event.action", ev.Action),
      Str(j, "event.outcome", ev.Outcome),
      Int(j, "event.severity", ev.Severity),
      Time(j, "@timestamp", ev.Created),
      Time(j, "event.ingested", ev.Ingested),
      Str(j, "message", ev.Message),
      Int(j, "syslog.priority", ev.SyslogPRI),
      Str(Obj(j, "host"), "name", ev.Host.Name),
      Str(Obj(j, "host"), "ip", ev.Host.IP),
      Map(Obj(j, "host"), "labels", ev.Host.Labels),
      Str(Obj(j, "source"), "ip", ev.Source.IP),
      Int(Obj(j, "source"), "port", ev.Source.Port),
      Str(Obj(j, "destination"), "ip", ev.Destination.IP),
      Int(Obj(j, "destination"), "port", ev.Destination.Port),
      Str(Obj(j, "user"), "name", ev.User.Name),
      Str(Obj(j, "process"), "name", ev.Process.Name),
      Int(Obj(j, "process"), "pid", ev.Process.PID),
      Str(Obj(j, "network"), "protocol", ev.Network.Protocol),
      Str(Obj(j, "network"), "transport", ev.Network.Transport),
      Str(Obj(j, "network"), "direction", ev.Network.Direction),
      Str(Obj(j, "rule"), "id", ev.Rule.ID),
      Str(Obj(j, "rule"), "name", ev.Rule.Name),
      Str(Obj(j, "observer"), "vendor", ev.Observer.Vendor),
      Str(Obj(j, "observer"), "product", ev.Observer.Product),
      Str(Obj(j, "observer"), "type", ev.Observer.Type),
      Strings(Obj(j, "threat"), "technique.id", ev.Threat.TechniqueID),
      Map(j, "labels", ev.Labels),
  };
  for (auto& st : s) {
    if (!st) return base::Fail(st.error());
  }
  if (auto it = j.find("source_event"); it != j.end() && it->is_object()) {
    model::SourceEvent se;
    base::Status ss[] = {
        Str(*it, "source_key", se.SourceKey), Str(*it, "alias", se.Alias),
        Str(*it, "native_id", se.NativeID),   Str(*it, "provider", se.Provider),
        Str(*it, "module", se.Module),        Str(*it, "dataset", se.Dataset),
        Str(*it, "name", se.Name),
    };
    for (auto& st : ss) {
      if (!st) return base::Fail(st.error());
    }
    ev.SourceEvent = se;
  }
  return ev;
}

}  // namespace quillmarsh::model
