// Parsers for Unix and Linux hosts: SSH daemon logins (openssh.cc), sudo
// command records (sudo.cc) and Linux audit syscall records (auditd.cc).
//
//   auto ev = parsers::ParseOpenSSH(msg, ingested, "192.0.2.1");
//   ev.value()->Code;   // "linux.openssh.auth_failed", ...
//
// Each starts from baseEvent, reads only the message body and never returns
// an error. Thread-safe: the matchers keep no state between calls.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <re2/re2.h>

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

// USER=(\S+)\s*;\s*COMMAND=(.+): the target user and the command of a sudo
// record. Run as it stands: by hand it saved about 1% of ProcessLine on the
// benchmark mix, too little for a second form.
const RE2& sudoCmdRe();

// The last pid= and exe= tokens of an audit record, as the text after the
// "=" (empty when there is none). ReadAuditdTokens finds them in ASCII text
// by searching for the keys; ReadAuditdTokensPlain walks every token, Unicode
// spaces included as separators: the plain rule the fast form must match.
struct AuditdTokens {
  std::optional<std::string_view> pid, exe;
};
AuditdTokens ReadAuditdTokens(std::string_view text);
AuditdTokens ReadAuditdTokensPlain(std::string_view text);

// The matchers behind the SSH parser. Each Match* function reads by hand
// what the expression of its *Re() object (compiled once, shared read-only)
// matches, searched anywhere in the text; the submatches come back in group
// order, as views into text (unspecified when there is no match). Regex*
// runs the expression itself: the plain form the tests and the fuzz target
// hold the hand matcher against. Run by RE2 on every line of their sources,
// the expressions made ProcessLine on the benchmark mix about a tenth slower
// (BIND and Amavis lines twice as slow), so the parsers use the hand forms.
const RE2& sshFailedRe();
const RE2& sshAcceptedRe();
const RE2& sshInvalidRe();
[[nodiscard]] bool RegexSSHFailed(std::string_view text, std::array<std::string_view, 3>& groups);
[[nodiscard]] bool RegexSSHAccepted(std::string_view text, std::array<std::string_view, 3>& groups);
[[nodiscard]] bool RegexSSHInvalid(std::string_view text, std::array<std::string_view, 2>& groups);

// Failed password for (?:invalid user )?(\S+) from (\S+) port (\d+)
[[nodiscard]] bool MatchSSHFailed(std::string_view text, std::array<std::string_view, 3>& groups);
// Accepted \w+ for (\S+) from (\S+) port (\d+)
[[nodiscard]] bool MatchSSHAccepted(std::string_view text, std::array<std::string_view, 3>& groups);
// Invalid user (\S+) from (\S+)
[[nodiscard]] bool MatchSSHInvalid(std::string_view text, std::array<std::string_view, 2>& groups);

}  // namespace quillmarsh::parsers
