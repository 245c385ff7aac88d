// What every source parser shares: the Parser function type, the base event
// most parsers start from, the fallback parser, and small text routines.
//
//   auto ev = parsers::baseEvent(msg, ingested, peer);
//   ev->SetSourceIdentity("unknown", "unknown.syslog", "", "Unknown", "syslog", "syslog", "...");
//
// Thread-safe: parsers read only the message and shared immutable state, and
// write only the event they create.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "model/event.h"
#include "syslog/message.h"

namespace quillmarsh::parsers {

using EventPtr = std::unique_ptr<model::Event>;

// Every parser: the parsed message (read only), when the line was received,
// and the sending peer's address. Returns a new event owned by the caller.
using Parser = base::Result<EventPtr> (*)(const syslog::Message& msg, base::Time ingested,
                                          std::string_view peerIP);

// A new event filled from the message: Created, Ingested, Message, Raw,
// SyslogPRI, Host.Name (the peer when the header has no host) and
// Process.Name. Identity, category, action, outcome and observer are the
// parser's to set.
EventPtr baseEvent(const syslog::Message& msg, base::Time ingested, std::string_view peerIP);

// The fallback parser for lines no other parser claims.
base::Result<EventPtr> ParseUnknown(const syslog::Message& msg, base::Time ingested,
                                    std::string_view peerIP);

// key=value pairs of a body: (\w+)=("[^"]*"|\S+), later keys overwrite.
std::map<std::string, std::string> parseGenericKV(std::string_view body);

// Splits at the last ':'; no ':' gives the whole text and an empty port.
std::pair<std::string, std::string> splitHostPort(std::string_view text);

// The first record of a lenient CSV text, every field trimmed.
std::vector<std::string> splitComma(std::string_view text);

// Leading decimal digits as a number; anything else gives 0.
int64_t atoi(std::string_view text);

}  // namespace quillmarsh::parsers
