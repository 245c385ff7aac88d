// LEEF 2.0 encoder: one canonical event as one LEEF line.
//
// The header and part of the attributes come from the event's catalog entry
// when it has a LEEF block with a vendor; everything else comes from the
// event. Attributes are separated by a tab and the header carries no
// delimiter field, so the body follows the fifth "|" directly.
//
//   std::string line = leef::Encode(ev, catalog);   // catalog may be null
//   // LEEF:2.0|QuillMarsh|Canonical Events|1.0|iam_authentication_failed|devTime=...
//
// Thread-safe: a pure function of the event and the catalog (the catalog's
// entries never change after loading).
#pragma once

#include <string>
#include <string_view>

#include "model/event.h"
#include "taxonomy/catalog.h"

namespace quillmarsh::encode::leef {

// Appends the line for ev to out, without a line terminator. catalog may be
// null. Never fails.
void Encode(const model::Event& ev, const taxonomy::Catalog* catalog, std::string& out);
std::string Encode(const model::Event& ev, const taxonomy::Catalog* catalog);
// The same with the event's catalog entry already looked up (catalog->Get of
// ev.Code; null when there is none), for callers that encode one event in
// several formats and look it up once.
void EncodeWithEntry(const model::Event& ev, const taxonomy::Entry* entry, std::string& out);

// EncodeWithEntry's line written the plain way (plain.cc): appended piece
// by piece, escaped byte by byte, the fixed keys found by a linear search
// and every field-map path by a chain of comparisons. The statement of the
// rules the tests hold EncodeWithEntry to; EncodeWithEntry writes the same
// bytes through room sized once because that costs less per line.
void EncodePlain(const model::Event& ev, const taxonomy::Entry* entry, std::string& out);

// One attribute value escaped: "\" -> "\\", tab -> "\t", line feed -> "\n",
// "=" -> "\=". Carriage returns and "|" stay as they are.
std::string escape(std::string_view value);

// The event value a catalog field map names by its dotted path ("host.name",
// "source.port", "labels.dns.question.name", ...); empty for an unknown
// path, a missing label, or a port or pid of 0 or less.
std::string fieldValue(const model::Event& ev, std::string_view path);

}  // namespace quillmarsh::encode::leef
