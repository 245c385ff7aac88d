// Parsers for Unix and Linux hosts: SSH daemon logins, sudo command records
// and Linux audit syscall records.
//
//   auto ev = parsers::ParseOpenSSH(msg, ingested, "192.0.2.1");
//   ev.value()->Code;   // "linux.openssh.auth_failed", ...
//
// Each starts from baseEvent, reads only the message body and never returns
// an error. Thread-safe: expressions are compiled once and shared read-only.
#pragma once

#include <string_view>

#include "parsers/common.h"

namespace quillmarsh::parsers {

// Failed password / accepted login / invalid user, tried in that order; a
// line that matches none is "linux.openssh.unknown".
base::Result<EventPtr> ParseOpenSSH(const syslog::Message& msg, base::Time ingested,
                                    std::string_view peerIP);

// "linux.sudo.command"; the USER= target and the COMMAND= text when present.
base::Result<EventPtr> ParseSudo(const syslog::Message& msg, base::Time ingested,
                                 std::string_view peerIP);

// "linux.audit.syscall" for every record; pid= and exe= tokens when present.
base::Result<EventPtr> ParseAuditd(const syslog::Message& msg, base::Time ingested,
                                   std::string_view peerIP);

}  // namespace quillmarsh::parsers
