// Palo Alto Networks PAN-OS traffic logs in their comma-separated syslog form,
// laid out from the receive time on:
//
//   2024/03/01 08:15:00,007951000012345,TRAFFIC,end,2561,2024/03/01 08:15:00,10.1.1.20,...
//
// A reserved leading field in front of the receive time ("1,2024/03/01 ...",
// as PAN-OS sends it) is skipped.
//
// become one network event named after the firewall's action (allow, deny,
// drop, reset-both ...). A line too short to hold the action keeps the deny
// identity and only the header fields.
//
// Thread-safe: no shared state.
#pragma once

#include <string_view>

#include "base/time.h"
#include "model/event.h"
#include "parsers/common.h"
#include "syslog/message.h"

namespace quillmarsh::parsers {

// Registered as "paloalto_traffic". Never fails.
[[nodiscard]] base::Result<EventPtr> ParsePaloAltoTraffic(const syslog::Message& msg,
                                                          base::Time ingested,
                                                          std::string_view peerIP);

// ParsePaloAltoTraffic in its plain form, which it must match event for
// event: the whole record read by the lenient CSV reader.
[[nodiscard]] base::Result<EventPtr> ParsePaloAltoTrafficPlain(const syslog::Message& msg,
                                                               base::Time ingested,
                                                               std::string_view peerIP);

// Identity, action, outcome and severity from the action word; an empty word
// counts as "deny".
void applyPaloAltoTrafficAction(model::Event& ev, std::string_view action);

// "YYYY/MM/DD hh:mm:ss" read as UTC; the zero time when it does not parse.
base::Time paloAltoTime(std::string_view text);

}  // namespace quillmarsh::parsers
