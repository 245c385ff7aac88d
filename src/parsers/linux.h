// Parsers for Unix and Linux hosts: SSH daemon logins (openssh.cc), sudo
// command records (sudo.cc) and Linux audit syscall records (auditd.cc); the
// SSH and sudo matchers and the audit token reader have headers of their own
// (openssh.h, sudo.h, auditd.h).
//
//   auto ev = parsers::ParseOpenSSH(msg, ingested, "192.0.2.1");
//   ev.value()->Code;   // "linux.openssh.auth_failed", ...
//
// Each starts from baseEvent, reads only the message body and never returns
// an error. Thread-safe: the matchers keep no state between calls.
#pragma once

#include <string_view>

#include "parsers/common.h"

namespace quillmarsh::parsers {

// Failed password / accepted login / invalid user, tried in that order; a
// line that matches none is "linux.openssh.unknown".
[[nodiscard]] base::Result<EventPtr> ParseOpenSSH(const syslog::Message& msg, base::Time ingested,
                                                  std::string_view peerIP);

// "linux.sudo.command"; the USER= target and the COMMAND= text when present.
[[nodiscard]] base::Result<EventPtr> ParseSudo(const syslog::Message& msg, base::Time ingested,
                                               std::string_view peerIP);

// "linux.audit.syscall" for every record; pid= and exe= tokens when present.
[[nodiscard]] base::Result<EventPtr> ParseAuditd(const syslog::Message& msg, base::Time ingested,
                                                 std::string_view peerIP);

}  // namespace quillmarsh::parsers
