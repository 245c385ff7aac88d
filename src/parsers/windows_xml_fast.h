// The hand reader of event XML behind decodeWinEventXMLView, and the byte
// scans it is built from. Each scan comes in two forms: the one the reader
// runs (sixteen bytes a step where the machine allows) and a plain byte loop
// (*Scalar) that states the rule; tests and the fuzz target hold the two
// against each other, and the reader against pugixml (parseWinEventXMLFully).
//
//   XMLText kind = ClassifyXMLText(body);
//   if (kind != XMLText::kInvalid && readPlainEventXML(body, kind == XMLText::kMarked, view)) ...
//
// Thread-safe: every function is pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parsers/windows_xml.h"

namespace quillmarsh::parsers {

// What a look at every byte of a document finds out before it is read.
enum class XMLText : uint8_t {
  kInvalid,  // a character XML forbids, or bytes that are not UTF-8
  kPlain,    // no reference and no carriage return anywhere
  kMarked,   // has '&' or a carriage return, which some values may need handled
};
XMLText ClassifyXMLText(std::string_view s);
XMLText ClassifyXMLTextScalar(std::string_view s);

// The end of the ASCII name ([A-Za-z0-9_.:-]*) that starts at s[i].
size_t XMLNameEnd(std::string_view s, size_t i);
size_t XMLNameEndScalar(std::string_view s, size_t i);

// The first position from i on holding quote or '<'; s.size() when none.
size_t QuoteOrTagEnd(std::string_view s, size_t i, char quote);
size_t QuoteOrTagEndScalar(std::string_view s, size_t i, char quote);

// The first "</Event>" from `from` on; npos when none.
size_t FindEventClose(std::string_view text, size_t from);
size_t FindEventCloseScalar(std::string_view text, size_t from);

// Reads body into out when it has the plain shape the event log writes: one
// element tree of plain tags and quoted attributes, the five named entities
// and character references, nothing after the root but blanks. False for
// anything else (comments, CDATA, processing instructions, a declaration,
// carriage returns in a value it reads, unusual references, names outside
// ASCII, deep nesting, or a flaw); the caller then asks pugixml. body must
// hold only characters XML allows (ClassifyXMLText not kInvalid), `marked`
// saying whether it has '&' or '\r', and must outlive out.
[[nodiscard]] bool readPlainEventXML(std::string_view body, bool marked, WinEventXMLView& out);

}  // namespace quillmarsh::parsers
