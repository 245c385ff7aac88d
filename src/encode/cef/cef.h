// CEF 0 encoder: one canonical event as one CEF line.
//
// The header comes whole from the catalog entry's CEF block when the entry
// has one (a non-empty device vendor), otherwise from the event; the
// extension is a short fixed set of event fields.
//
//   std::string line = cef::Encode(ev, catalog);   // catalog may be null
//   // CEF:0|QuillMarsh|Canonical Events|1.0|endpoint_process_created|...|4|...
//
// Thread-safe: a pure function of the event and the catalog.
#pragma once

#include <string>
#include <string_view>

#include "model/event.h"
#include "taxonomy/catalog.h"

namespace quillmarsh::encode::cef {

// Appends the line for ev to out, without a line terminator. catalog may be
// null. Never fails.
void Encode(const model::Event& ev, const taxonomy::Catalog* catalog, std::string& out);
std::string Encode(const model::Event& ev, const taxonomy::Catalog* catalog);
// The same with the event's catalog entry already looked up (catalog->Get of
// ev.Code; null when there is none), for callers that encode one event in
// several formats and look it up once.
void EncodeWithEntry(const model::Event& ev, const taxonomy::Entry* entry, std::string& out);

// EncodeWithEntry's line written the plain way (plain.cc): appended piece
// by piece and escaped byte by byte. The statement of the rules the tests
// hold EncodeWithEntry to.
void EncodePlain(const model::Event& ev, const taxonomy::Entry* entry, std::string& out);

// Header and extension values share one escaping: "\" -> "\\", "|" -> "\|",
// "=" -> "\=", and line feed / carriage return as "\n" / "\r" so that one
// record always stays on one line. Spaces stay as they are.
std::string esc(std::string_view value);

}  // namespace quillmarsh::encode::cef
