// The parser registry: parser id (as the classifier names it) -> Parser.
//
//   auto r = classifier::Classify(msg, peer);
//   base::Result<parsers::EventPtr> ev = parsers::Parse(r.ParserID, msg, ingested, peer);
//
// The table is a compile-time constant with one entry per parser id; an id
// that is not in it (an empty one, say) runs ParseUnknown instead of failing.
// Thread-safe: the table is immutable.
#pragma once

#include <span>
#include <string_view>

#include "parsers/common.h"

namespace quillmarsh::parsers {

struct RegistryEntry {
  std::string_view id;
  Parser parser;
};

// Runs the parser registered under parserID, or ParseUnknown when there is
// none, and returns whatever it returns.
base::Result<EventPtr> Parse(std::string_view parserID, const syslog::Message& msg,
                             base::Time ingested, std::string_view peerIP);

// The parser registered under parserID, or nullptr.
Parser Lookup(std::string_view parserID);

// Every entry of the table, in table order.
std::span<const RegistryEntry> Registry();

}  // namespace quillmarsh::parsers
