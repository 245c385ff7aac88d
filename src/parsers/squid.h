// The Squid rules split out so that each can be checked alone, and the
// parser's plain form.
//
// Thread-safe: pure functions.
#pragma once

#include <string_view>

#include "parsers/common.h"

namespace quillmarsh::parsers {

// ParseSquid in its plain form, which ParseSquid must match event for event.
[[nodiscard]] base::Result<EventPtr> ParseSquidPlain(const syslog::Message& msg,
                                                     base::Time ingested, std::string_view peerIP);

// Squid result handling, split out so the three rules can be checked alone.
// applySquidResult stamps identity, action, outcome and severity from a
// result code such as "TCP_DENIED" (empty gives the "observed" identity).
void applySquidResult(model::Event& ev, std::string_view result);
// "TCP_MISS/200" -> "TCP_MISS"; a field without '/' comes back whole.
std::string_view squidResultCode(std::string_view field);
// "TCP_MISS/200" -> "200"; a field without '/' comes back whole.
std::string_view squidStatus(std::string_view field);

}  // namespace quillmarsh::parsers
