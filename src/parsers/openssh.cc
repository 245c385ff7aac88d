// OpenSSH daemon logins: a failed password, an accepted login or an invalid
// user, tried in that order. The three expressions are read by hand (see
// linux.h), each with its compiled expression and plain matcher beside it.
#include <string_view>

#include "parsers/openssh.h"
#include "parsers/linux.h"
#include "parsers/re_match.h"

namespace quillmarsh::parsers {
namespace {

using scan::At;
using scan::RunEnd;

// (\S+) from (\S+)[ port (\d+)] at i. Each run is bounded by the literal
// after it, so there is exactly one way to match.
bool userFromPort(std::string_view s, size_t i, bool with_port, std::string_view* groups) {
  using scan::Field;
  if (!Field(s, i, scan::NotSpace, " from ", groups[0]) ||
      !Field(s, i, scan::NotSpace, "", groups[1])) {
    return false;
  }
  if (!with_port) return true;
  if (!At(s, i, " port ")) return false;
  i += 6;
  return Field(s, i, scan::IsDigit, "", groups[2]);
}

// One row of the SSH outcome table.
struct SSHOutcome {
  std::string_view alias, native_id, name, action, outcome;
  int64_t severity;
};

void applySSH(model::Event& ev, const SSHOutcome& o) {
  ev.SetSourceIdentity("openssh", o.alias, o.native_id, "OpenSSH", "linux", "linux.openssh",
                       o.name);
  ev.Action = o.action;
  ev.Outcome = o.outcome;
  ev.Severity = o.severity;
}

}  // namespace

const RE2& sshFailedRe() {
  static const RE2 re(R"re(Failed password for (?:invalid user )?(\S+) from (\S+) port (\d+))re",
                      base::ReOptions());
  return re;
}

const RE2& sshAcceptedRe() {
  static const RE2 re(R"re(Accepted \w+ for (\S+) from (\S+) port (\d+))re", base::ReOptions());
  return re;
}

const RE2& sshInvalidRe() {
  static const RE2 re(R"re(Invalid user (\S+) from (\S+))re", base::ReOptions());
  return re;
}

bool RegexSSHFailed(std::string_view text, std::array<std::string_view, 3>& groups) {
  return ReMatch(sshFailedRe(), text, groups);
}

bool RegexSSHAccepted(std::string_view text, std::array<std::string_view, 3>& groups) {
  return ReMatch(sshAcceptedRe(), text, groups);
}

bool RegexSSHInvalid(std::string_view text, std::array<std::string_view, 2>& groups) {
  return ReMatch(sshInvalidRe(), text, groups);
}

bool MatchSSHFailed(std::string_view text, std::array<std::string_view, 3>& groups) {
  return scan::EachOccurrence(text, "Failed password for ", [&](size_t p) {
    const size_t i = p + 20;
    // The optional group is tried first, as leftmost-first matching does.
    if (At(text, i, "invalid user ") && userFromPort(text, i + 13, true, groups.data())) {
      return true;
    }
    return userFromPort(text, i, true, groups.data());
  });
}

bool MatchSSHAccepted(std::string_view text, std::array<std::string_view, 3>& groups) {
  return scan::EachOccurrence(text, "Accepted ", [&](size_t p) {
    const size_t i = p + 9;
    const size_t e = RunEnd(text, i, scan::IsWord);
    return e > i && At(text, e, " for ") && userFromPort(text, e + 5, true, groups.data());
  });
}

bool MatchSSHInvalid(std::string_view text, std::array<std::string_view, 2>& groups) {
  return scan::EachOccurrence(text, "Invalid user ", [&](size_t p) {
    return userFromPort(text, p + 13, false, groups.data());
  });
}

base::Result<EventPtr> ParseOpenSSH(const syslog::Message& msg, base::Time ingested,
                                    std::string_view peerIP) {
  EventPtr ev = baseEvent(msg, ingested, peerIP);
  setObserver(*ev, "Unix", "OpenSSH", "host");
  setCategory(*ev, {"authentication"});

  const std::string_view text = msg.Message;
  // user, source address, port (none for an invalid user)
  std::array<std::string_view, 3> g{};
  std::array<std::string_view, 2> invalid{};
  if (MatchSSHFailed(text, g)) {
    applySSH(*ev, {"linux.openssh.auth_failed", "auth_failed", "SSH login failed", "auth-failed",
                   "failure", 55});
  } else if (MatchSSHAccepted(text, g)) {
    applySSH(*ev, {"linux.openssh.auth_success", "auth_success", "SSH login success",
                   "auth-success", "success", 25});
  } else if (MatchSSHInvalid(text, invalid)) {
    applySSH(*ev, {"linux.openssh.invalid_user", "invalid_user", "SSH invalid user", "auth-failed",
                   "failure", 50});
    g = {invalid[0], invalid[1], {}};
  } else {
    ev->SetSourceIdentity("openssh", "linux.openssh.unknown", "unknown", "OpenSSH", "linux",
                          "linux.openssh", "SSH event");
    return ev;
  }
  ev->User.Name = g[0];
  ev->Source.IP = g[1];
  ev->Source.Port = atoi(g[2]);
  return ev;
}

}  // namespace quillmarsh::parsers
