#include "model/event.h"

#include <cstring>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/strings.h"

namespace quillmarsh::model {

namespace {

// Per thread: freed event blocks, emptied events and the identities taken off
// them, all handed out again before the allocator is asked. Few are needed:
// a thread holds one or two events at a time.
struct ThreadEvents {
  static constexpr int kMaxBlocks = 8;
  static constexpr int kMaxEvents = 4;
  void* blocks[kMaxBlocks];
  int block_count = 0;
  Event* events[kMaxEvents];
  int event_count = 0;
  model::SourceEvent identities[kMaxEvents];
  int identity_count = 0;
  bool gone = false;  // the thread is ending; everything goes straight back
  ~ThreadEvents() {
    gone = true;
    identity_count = 0;
    while (event_count > 0) delete events[--event_count];
    while (block_count > 0) ::operator delete(blocks[--block_count]);
  }
};

thread_local ThreadEvents tlsEvents;

// The "YYYYMMDDhhmmss." part of the event ID for the second last seen by
// this thread: IDs are made many times a second, and the calendar
// arithmetic is the same for all of them.
struct IDSecondCache {
  int64_t second = std::numeric_limits<int64_t>::min();  // none yet
  char text[15];
};

thread_local IDSecondCache tlsIDSecond;

// The last width decimal digits of v. Every value written fits 32 bits
// (a year, a field of the date, microseconds), whose division by ten is a
// cheaper multiply than a 64-bit one.
void putDigits(char* at, int64_t v, int width) {
  auto u = static_cast<uint32_t>(v);
  for (int i = width; i-- > 0; u /= 10) at[i] = static_cast<char>('0' + u % 10);
}

// Writes the ID into id, reusing its room.
void writeEventID(std::string& id) {
  // Formatted by hand: this runs for every event, and snprintf's format
  // parsing cost more than the rest of creating the event.
  const base::Time now = base::Time::Now();
  IDSecondCache& cache = tlsIDSecond;
  if (cache.second != now.Unix()) {
    const base::Civil c = now.ToCivil();
    putDigits(cache.text, c.year, 4);
    putDigits(cache.text + 4, c.month, 2);
    putDigits(cache.text + 6, c.day, 2);
    putDigits(cache.text + 8, c.hour, 2);
    putDigits(cache.text + 10, c.minute, 2);
    putDigits(cache.text + 12, c.second, 2);
    cache.text[14] = '.';
    cache.second = now.Unix();
  }
  // Written whole into the string's room: resizing first would fill it with
  // zeros through a library call.
  const int64_t micros = now.Nanos() / 1000;
  id.resize_and_overwrite(21, [&cache, micros](char* p, size_t) {
    std::memcpy(p, cache.text, 15);
    putDigits(p + 15, micros, 6);
    return size_t{21};
  });
}

// A kept event keeps the room of its texts, up to this much each: one huge
// line must not pin its size in every kept event of the thread.
constexpr size_t kKeptRoom = 4096;
// And the slots of up to this many labels.
constexpr size_t kKeptLabels = 64;

void clearText(std::string& s) noexcept {
  if (s.capacity() > kKeptRoom) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

// Emptying a kept event, field by field. Every field is named once, in the
// structured bindings below, and emptied by its type: adding a field to
// Event (or to one of its records) without naming it here does not compile,
// since a binding must name every field; a field of a new type does not
// compile until it has a reset below. Values end as in a value-initialised
// Event; texts, lists and labels keep their room.
void reset(std::string& s) noexcept { clearText(s); }
void reset(int64_t& v) noexcept { v = 0; }
void reset(base::Time& t) noexcept { t = base::Time(); }
void reset(std::vector<std::string>& v) noexcept { v.clear(); }
void reset(StringMap& m) noexcept { m.clear(); }
void reset(LabelMap& labels) noexcept {
  labels.clear(kKeptRoom);
  labels.trimSpare(kKeptLabels);
}
void reset(HostInfo& r) noexcept;
void reset(EndpointInfo& r) noexcept;
void reset(UserInfo& r) noexcept;
void reset(ProcessInfo& r) noexcept;
void reset(NetworkInfo& r) noexcept;
void reset(RuleInfo& r) noexcept;
void reset(ObserverInfo& r) noexcept;
void reset(ThreatInfo& r) noexcept;
template <typename... Fields>
void resetAll(Fields&... fields) noexcept {
  (reset(fields), ...);
}
void reset(HostInfo& r) noexcept {
  auto& [name, ip, labels] = r;
  resetAll(name, ip, labels);
}
void reset(EndpointInfo& r) noexcept {
  auto& [ip, port] = r;
  resetAll(ip, port);
}
void reset(UserInfo& r) noexcept {
  auto& [name] = r;
  resetAll(name);
}
void reset(ProcessInfo& r) noexcept {
  auto& [name, pid] = r;
  resetAll(name, pid);
}
void reset(NetworkInfo& r) noexcept {
  auto& [protocol, transport, direction] = r;
  resetAll(protocol, transport, direction);
}
void reset(RuleInfo& r) noexcept {
  auto& [id, name] = r;
  resetAll(id, name);
}
void reset(ObserverInfo& r) noexcept {
  auto& [vendor, product, type] = r;
  resetAll(vendor, product, type);
}
void reset(ThreatInfo& r) noexcept {
  auto& [technique_id] = r;
  resetAll(technique_id);
}

// Empties ev into the state of a value-initialised Event, keeping the room
// of its texts; its identity, if any, goes to the thread's spare ones.
void clearForReuse(Event& ev, ThreadEvents& t) noexcept {
  auto& [id, code, category, action, outcome, severity, created, ingested, message, syslog_pri,
         host, source, destination, user, process, network, rule, observer, threat, labels,
         family, parser_id, raw, source_event] = ev;
  resetAll(id, code, category, action, outcome, severity, created, ingested, message, syslog_pri,
           host, source, destination, user, process, network, rule, observer, threat, labels,
           family, parser_id, raw);
  if (source_event) {
    if (t.identity_count < ThreadEvents::kMaxEvents) {
      t.identities[t.identity_count++] = std::move(*source_event);
    }
    source_event.reset();
  }
}

}  // namespace

// Under AddressSanitizer every event and block goes back to the allocator,
// so that a use of a freed event is still reported instead of reading a
// reused one.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepFreedEvents = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kKeepFreedEvents = false;
#else
constexpr bool kKeepFreedEvents = true;
#endif
#else
constexpr bool kKeepFreedEvents = true;
#endif

void Event::SetSourceIdentity(std::string_view source_key, std::string_view alias,
                              std::string_view native_id, std::string_view provider,
                              std::string_view module, std::string_view dataset,
                              std::string_view name) {
  if (!alias.empty()) {
    const std::less_equal<const char*> le;
    if (le(Code.data(), alias.data()) && le(alias.data(), Code.data() + Code.size())) {
      Code = alias;  // a view of Code itself: assign copes with the overlap
    } else {
      base::CopyText(Code, alias);
    }
  }
  if (SourceEvent) {
    // The views may point into the identity being replaced: copy them all
    // before any is overwritten.
    SourceEvent = model::SourceEvent{
        std::string(source_key), std::string(alias),   std::string(native_id),
        std::string(provider),   std::string(module), std::string(dataset),
        std::string(name)};
    return;
  }
  // The usual case, a fresh event: written in place, into a spare identity's
  // room when the thread has one.
  ThreadEvents& t = tlsEvents;
  if (kKeepFreedEvents && t.identity_count > 0) {
    SourceEvent.emplace(std::move(t.identities[--t.identity_count]));
  } else {
    SourceEvent.emplace();
  }
  // The identity was just taken from the spares, where no caller's text can
  // lie, so the views do not point into it.
  base::CopyText(SourceEvent->SourceKey, source_key);
  base::CopyText(SourceEvent->Alias, alias);
  base::CopyText(SourceEvent->NativeID, native_id);
  base::CopyText(SourceEvent->Provider, provider);
  base::CopyText(SourceEvent->Module, module);
  base::CopyText(SourceEvent->Dataset, dataset);
  base::CopyText(SourceEvent->Name, name);
}

void* Event::operator new(size_t size) {
  ThreadEvents& t = tlsEvents;
  if (kKeepFreedEvents && size == sizeof(Event) && t.block_count > 0) {
    return t.blocks[--t.block_count];
  }
  return ::operator new(size);
}

void Event::operator delete(void* p, size_t size) noexcept {
  ThreadEvents& t = tlsEvents;
  if (kKeepFreedEvents && p != nullptr && size == sizeof(Event) && !t.gone &&
      t.block_count < ThreadEvents::kMaxBlocks) {
    t.blocks[t.block_count++] = p;
    return;
  }
  ::operator delete(p);
}

void PutLabel(LabelMap& labels, std::string_view key, std::string_view value) {
  labels.Put(key, value);
}

void ReleaseEvent(Event* ev) noexcept {
  if (ev == nullptr) return;
  ThreadEvents& t = tlsEvents;
  if (!kKeepFreedEvents || t.gone || t.event_count == ThreadEvents::kMaxEvents) {
    delete ev;
    return;
  }
  clearForReuse(*ev, t);
  t.events[t.event_count++] = ev;
}

std::string newEventID() {
  std::string id;
  writeEventID(id);
  return id;
}

std::unique_ptr<Event> NewEvent() {
  ThreadEvents& t = tlsEvents;
  std::unique_ptr<Event> ev(kKeepFreedEvents && t.event_count > 0 ? t.events[--t.event_count]
                                                                    : new Event());
  writeEventID(ev->ID);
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
    w.BeginObject();
    for (const auto& [k, v] : ev.Labels) w.Member(k, v);
    w.EndObject();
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
  StringMap labels;
  base::Status s[] = {
      base::ReadString(j, "event.id", ev.ID),
      base::ReadString(j, "event.code", ev.Code),
      base::ReadStrings(j, "event.category", ev.Category),
      base::ReadString(j, "event.action", ev.Action),
      base::ReadString(j, "event.outcome", ev.Outcome),
      base::ReadInt(j, "event.severity", ev.Severity),
      base::ReadTime(j, "@timestamp", ev.Created),
      base::ReadTime(j, "event.ingested", ev.Ingested),
      base::ReadString(j, "message", ev.Message),
      base::ReadInt(j, "syslog.priority", ev.SyslogPRI),
      base::ReadString(Obj(j, "host"), "name", ev.Host.Name),
      base::ReadString(Obj(j, "host"), "ip", ev.Host.IP),
      base::ReadStringMap(Obj(j, "host"), "labels", ev.Host.Labels),
      base::ReadString(Obj(j, "source"), "ip", ev.Source.IP),
      base::ReadInt(Obj(j, "source"), "port", ev.Source.Port),
      base::ReadString(Obj(j, "destination"), "ip", ev.Destination.IP),
      base::ReadInt(Obj(j, "destination"), "port", ev.Destination.Port),
      base::ReadString(Obj(j, "user"), "name", ev.User.Name),
      base::ReadString(Obj(j, "process"), "name", ev.Process.Name),
      base::ReadInt(Obj(j, "process"), "pid", ev.Process.PID),
      base::ReadString(Obj(j, "network"), "protocol", ev.Network.Protocol),
      base::ReadString(Obj(j, "network"), "transport", ev.Network.Transport),
      base::ReadString(Obj(j, "network"), "direction", ev.Network.Direction),
      base::ReadString(Obj(j, "rule"), "id", ev.Rule.ID),
      base::ReadString(Obj(j, "rule"), "name", ev.Rule.Name),
      base::ReadString(Obj(j, "observer"), "vendor", ev.Observer.Vendor),
      base::ReadString(Obj(j, "observer"), "product", ev.Observer.Product),
      base::ReadString(Obj(j, "observer"), "type", ev.Observer.Type),
      base::ReadStrings(Obj(j, "threat"), "technique.id", ev.Threat.TechniqueID),
      base::ReadStringMap(j, "labels", labels),
  };
  for (auto& st : s) {
    if (!st) return base::Fail(st.error());
  }
  ev.Labels = labels;
  if (auto it = j.find("source_event"); it != j.end() && it->is_object()) {
    model::SourceEvent se;
    base::Status ss[] = {
        base::ReadString(*it, "source_key", se.SourceKey),
        base::ReadString(*it, "alias", se.Alias),
        base::ReadString(*it, "native_id", se.NativeID),
        base::ReadString(*it, "provider", se.Provider),
        base::ReadString(*it, "module", se.Module),
        base::ReadString(*it, "dataset", se.Dataset),
        base::ReadString(*it, "name", se.Name),
    };
    for (auto& st : ss) {
      if (!st) return base::Fail(st.error());
    }
    ev.SourceEvent = se;
  }
  return ev;
}

}  // namespace quillmarsh::model
