// ECS document encoder: one canonical event as one compact JSON document
// shaped after the Elastic Common Schema.
//
// The document is a projection of the event with its own nesting and key
// names (it is not the event's own JSON form). It does not consult the
// catalog: by the time an event is encoded the catalog has been applied.
//
//   std::string line;
//   ecs::Encode(ev, line);                    // appends {"@timestamp":...}
//   base::Result<std::string> doc = ecs::Encode(ev);
//
// Thread-safe: a pure function of the event (the working buffer and the
// cached dates belong to the calling thread); the event must not change while
// it is being encoded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "model/event.h"

namespace quillmarsh::encode::ecs {

// Appends the document to out: compact JSON, no line terminator.
void Encode(const model::Event& ev, std::string& out);

// The document as text. The only failure is running out of memory, which
// comes back as an error instead of an exception so that a caller handling
// outside input never sees one.
[[nodiscard]] base::Result<std::string> Encode(const model::Event& ev);

// Encode's document written with base::JsonWriter and the project's RFC
// 3339 formatter: the plain statement of the rules above, which the tests
// hold Encode to. Encode writes the same bytes through its own buffer and
// a per-thread date cache because that costs less per line on the mixed
// corpus.
void EncodePlain(const model::Event& ev, std::string& out);

// Appends t in UTC as YYYY-MM-DDThh:mm:ss.mmmZ: always three fraction
// digits, cut (not rounded) from the nanoseconds.
void AppendTimestamp(std::string& out, const base::Time& t);

// The address text when it is a dotted-decimal IPv4 or an IPv6 address
// (no zone, no port); empty otherwise.
std::string_view validIP(std::string_view text);

}  // namespace quillmarsh::encode::ecs
