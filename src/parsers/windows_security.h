// The Windows Security channel ("windows_security"): logons, process and
// scheduled-task creation, account creation and every other Security audit
// event, read from shipper JSON, event XML or flat key=value text.
//
//   auto ev = ParseWindowsSecurity(msg, base::Time::Now(), "10.0.0.1");
//   (*ev)->Code;  // "windows.security.logon_failed" for event 4625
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

[[nodiscard]] base::Result<EventPtr> ParseWindowsSecurity(const syslog::Message& msg,
                                                          base::Time ingested,
                                                          std::string_view peerIP);

// Identity, action, outcome, category and severity of a Security event id.
void applySecurityEventID(model::Event& ev, std::string_view eventID);

}  // namespace quillmarsh::parsers
