// System Monitor (Sysmon) events from Windows hosts ("windows_sysmon"), read
// from event XML or flat key=value text. Process creation, network
// connections, file creation and DNS queries get their own codes; every
// other Sysmon event id a generic one.
//
//   auto ev = ParseWindowsSysmon(msg, base::Time::Now(), "10.0.0.1");
//   (*ev)->Code;  // "windows.sysmon.dns_query" for event 22
//
// Thread-safe: keeps no state; may run on any number of threads at once.
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"
#include "model/event.h"
#include "parsers/common.h"
#include "parsers/windows_xml.h"
#include "syslog/message.h"

namespace quillmarsh::parsers {

[[nodiscard]] base::Result<EventPtr> ParseWindowsSysmon(const syslog::Message& msg,
                                                        base::Time ingested,
                                                        std::string_view peerIP);

// Flat text: items from "EventID=" on, the id falling back to an "EVTn"
// syslog message id, UtcTime as the event time.
void applyFlatSysmonEvent(model::Event& ev, const syslog::Message& msg);

// Identity, action, category and severity of a Sysmon event id.
void applySysmonEventID(model::Event& ev, std::string_view eventID);

// Sysmon's UtcTime ("2024-05-01 10:00:00.123") as UTC; the zero time when
// the text has another form.
base::Time parseUtcTime(std::string_view text);

// The SHA256 digest of a Hashes list ("SHA1=...,MD5=...,SHA256=..."); empty
// when the list has none.
std::string parseSHA256Hash(std::string_view hashes);

}  // namespace quillmarsh::parsers
