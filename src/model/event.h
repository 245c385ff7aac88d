// The canonical event record every parser produces and every encoder reads.
//
// An Event is made by one parser call for one line (NewEvent), filled and
// changed by that line's thread only, then handed out read-only. Consumers
// that keep something beyond the processing of the line keep texts made from
// it, never the record.
//
//   auto ev = model::NewEvent();
//   ev->SetSourceIdentity("unknown", "unknown.syslog", "", "Unknown", "syslog", "syslog", "x");
//   std::string json = model::ToJSON(*ev);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "model/labels.h"

namespace quillmarsh::model {

using SourceFamily = std::string;
using StringMap = std::map<std::string, std::string>;

struct HostInfo {
  std::string Name;
  std::string IP;
  StringMap Labels;
};

struct EndpointInfo {
  std::string IP;
  int64_t Port = 0;
};

struct UserInfo {
  std::string Name;
};

struct ProcessInfo {
  std::string Name;
  int64_t PID = 0;
};

struct NetworkInfo {
  std::string Protocol;
  std::string Transport;
  std::string Direction;
};

struct RuleInfo {
  std::string ID;
  std::string Name;
};

struct ObserverInfo {
  std::string Vendor;
  std::string Product;
  std::string Type;
};

struct ThreatInfo {
  std::vector<std::string> TechniqueID;
};

// The source-specific identity of an event; Alias is what the taxonomy
// catalog joins on.
struct SourceEvent {
  std::string SourceKey;
  std::string Alias;
  std::string NativeID;
  std::string Provider;
  std::string Module;
  std::string Dataset;
  std::string Name;
};

struct Event {
  std::string ID;
  std::string Code;
  std::vector<std::string> Category;
  std::string Action;
  std::string Outcome;
  int64_t Severity = 0;
  base::Time Created;
  base::Time Ingested;
  std::string Message;
  int64_t SyslogPRI = 0;
  HostInfo Host;
  EndpointInfo Source;
  EndpointInfo Destination;
  UserInfo User;
  ProcessInfo Process;
  NetworkInfo Network;
  RuleInfo Rule;
  ObserverInfo Observer;
  ThreatInfo Threat;
  LabelMap Labels;
  // Not part of the JSON form.
  SourceFamily Family;
  std::string ParserID;
  std::string Raw;
  std::optional<model::SourceEvent> SourceEvent;

  // Attaches a new SourceEvent holding the seven values (replacing any
  // earlier one, even when all are empty); a non-empty alias becomes Code.
  void SetSourceIdentity(std::string_view source_key, std::string_view alias,
                         std::string_view native_id, std::string_view provider,
                         std::string_view module, std::string_view dataset,
                         std::string_view name);

  // Every line makes and frees one event, and blocks of this size take the
  // allocator's slow path; each thread keeps a few freed blocks for reuse.
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size) noexcept;
};

// labels.Put(key, value): kept as the setter the parsers share.
void PutLabel(LabelMap& labels, std::string_view key, std::string_view value);

// Frees an event that an owning pointer lets go of. Every line makes and
// frees one event with some twenty texts in it; instead of being destroyed,
// a few events per thread are emptied and kept, texts and labels keeping
// their room, and NewEvent hands them out again, so that filling them mostly copies bytes
// rather than asking the allocator (measured: 7-11% of ProcessLine on the
// mixed corpus). Emptying is by type, over structured bindings that name
// every field (event.cc's clearForReuse): a field added to Event that is not
// named there is a compile error, not a value leaking into the next line.
void ReleaseEvent(Event* ev) noexcept;

}  // namespace quillmarsh::model

// Owning pointers to events (std::unique_ptr<Event>, and the shared pointers
// made from them) free them through ReleaseEvent.
template <>
struct std::default_delete<quillmarsh::model::Event> {
  constexpr default_delete() noexcept = default;
  void operator()(quillmarsh::model::Event* ev) const noexcept {
    quillmarsh::model::ReleaseEvent(ev);
  }
};

namespace quillmarsh::model {

// A fresh event: ID from newEventID, Severity 50, everything else empty.
std::unique_ptr<Event> NewEvent();

// The current UTC time as YYYYMMDDhhmmss.uuuuuu (21 characters).
std::string newEventID();

// The alias of the event's SourceEvent; empty when either is absent.
std::string SourceAlias(const Event* ev);

// 0..100 onto the 0..10 scale of LEEF and CEF, rounding up.
int64_t ScaleSeverity(int64_t severity);

// The event's JSON form (keys in the record's order; see event.cc).
void WriteJSON(base::JsonWriter& w, const Event& ev);
std::string ToJSON(const Event& ev, int indent = 0);

// Reads the JSON form back. Unknown keys are ignored; keys that are absent
// leave the field empty. Family, ParserID and Raw are not part of the form.
[[nodiscard]] base::Result<Event> EventFromJSON(const nlohmann::json& j);

}  // namespace quillmarsh::model
