// The parser registry: parser id (as the classifier names it) -> Parser.
//
//   auto r = classifier::Classify(msg, peer);
//   base::Result<parsers::EventPtr> ev = parsers::Parse(r.Parser, msg, ingested, peer);
//
// The table is a compile-time constant with one entry per parser id, in the
// order of ParserId, so dispatching on an id is an index. A text id that is
// not in it (an empty one, say) runs ParseUnknown instead of failing.
// Thread-safe: the table is immutable.
#pragma once

#include <span>
#include <string_view>

#include "parsers/common.h"
#include "parsers/parser_id.h"

namespace quillmarsh::parsers {

struct RegistryEntry {
  std::string_view id;
  Parser parser;
};

// Runs the parser registered under id and returns whatever it returns.
[[nodiscard]] base::Result<EventPtr> Parse(ParserId id, const syslog::Message& msg,
                                           base::Time ingested, std::string_view peerIP);

// The same for an id given as text: ParseUnknown when no parser has that id.
[[nodiscard]] base::Result<EventPtr> Parse(std::string_view parserID, const syslog::Message& msg,
                                           base::Time ingested, std::string_view peerIP);

// The parser registered under parserID, or nullptr.
[[nodiscard]] Parser Lookup(std::string_view parserID);

// Every entry of the table, in the order of ParserId.
std::span<const RegistryEntry> Registry();

}  // namespace quillmarsh::parsers
