#include "parsers/linux.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "parsers/re_match.h"

namespace quillmarsh::parsers {
namespace {

using scan::At;
using scan::RunEnd;

// (\S+) from (\S+)[ port (\d+)] at i. Each run is bounded by the literal
// after it, so there is exactly one way to match.
bool userFromPort(std::string_view s, size_t i, bool with_port, std::string_view* groups) {
  size_t e = RunEnd(s, i, scan::NotSpace);
  if (e == i || !At(s, e, " from ")) return false;
  groups[0] = s.substr(i, e - i);
  i = e + 6;
  e = RunEnd(s, i, scan::NotSpace);
  if (e == i) return false;
  groups[1] = s.substr(i, e - i);
  if (!with_port) return true;
  if (!At(s, e, " port ")) return false;
  i = e + 6;
  e = RunEnd(s, i, scan::IsDigit);
  if (e == i) return false;
  groups[2] = s.substr(i, e - i);
  return true;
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

// True when s starts with a white space character. Unicode spaces count too,
// as they do wherever this program trims text; none is longer than 3 bytes.
bool spaceAt(std::string_view s) {
  const std::string_view head = s.substr(0, 3);
  return base::TrimLeftSpace(head).size() < head.size();
}

// spaceAt at s[i], deciding plain ASCII bytes (nearly all of a record) at
// once: only a multi-byte character can be a Unicode space.
bool spaceStarts(std::string_view s, size_t i) {
  const char c = s[i];
  if (static_cast<unsigned char>(c) < 0x80) return base::IsAsciiSpace(c);
  return spaceAt(s.substr(i));
}

bool allASCII(std::string_view s) {
  unsigned char any = 0;
  for (char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// In ASCII text the tokens are the runs between ASCII white space bytes, so
// the last token starting with key is the last occurrence of key at the
// start of the text or after such a byte.
std::optional<std::string_view> lastASCIIToken(std::string_view s, std::string_view key) {
  size_t last = std::string_view::npos;
  for (size_t p = s.find(key); p != std::string_view::npos; p = s.find(key, p + 1)) {
    if (p == 0 || base::IsAsciiSpace(s[p - 1])) last = p;
  }
  if (last == std::string_view::npos) return std::nullopt;
  size_t e = last;
  while (e < s.size() && !base::IsAsciiSpace(s[e])) ++e;
  return s.substr(last, e - last);
}

}  // namespace

// The expressions the hand matchers below stand for, and the plain
// matchers that run them.
const RE2& sshFailedRe() {
  static const RE2 re(R"re(Failed password for (?:invalid user )?(\S+) from (\S+) port (\d+))re", base::ReOptions());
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

const RE2& sudoCmdRe() {
  static const RE2 re(R"re(USER=(\S+)\s*;\s*COMMAND=(.+))re", base::ReOptions());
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

namespace {
// Compiled at start-up, before any line is parsed.
[[maybe_unused]] const bool kCompiled = (sshFailedRe(), sshAcceptedRe(), sshInvalidRe(), sudoCmdRe(), true);
}  // namespace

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

base::Result<EventPtr> ParseSudo(const syslog::Message& msg, base::Time ingested,
                                 std::string_view peerIP) {
  EventPtr ev = baseEvent(msg, ingested, peerIP);
  setObserver(*ev, "Unix", "sudo", "");
  setCategory(*ev, {"authentication", "process"});
  ev->SetSourceIdentity("sudo", "linux.sudo.command", "command", "sudo", "linux", "linux.sudo",
                        "sudo command");
  ev->Action = "sudo-command";
  ev->Outcome = "success";
  ev->Severity = 40;

  const std::string_view text = msg.Message;
  std::array<std::string_view, 2> g;
  if (ReMatch(sudoCmdRe(), text, g)) {
    // USER= names the account the command ran as, not the one who asked.
    ev->User.Name = g[0];
    ev->Process.Name = g[1];
  }
  return ev;
}

base::Result<EventPtr> ParseAuditd(const syslog::Message& msg, base::Time ingested,
                                   std::string_view peerIP) {
  EventPtr ev = baseEvent(msg, ingested, peerIP);
  setObserver(*ev, "Linux", "auditd", "");
  setCategory(*ev, {"host"});
  ev->SetSourceIdentity("auditd", "linux.audit.syscall", "SYSCALL", "auditd", "linux",
                        "linux.auditd", "Linux syscall");
  ev->Severity = 45;

  // Later tokens overwrite earlier ones, so only the last of each counts.
  const std::string_view text = msg.Message;
  if (allASCII(text)) {
    if (auto t = lastASCIIToken(text, "pid=")) ev->Process.PID = atoi(t->substr(4));
    if (auto t = lastASCIIToken(text, "exe=")) ev->Process.Name = base::Trim(t->substr(4), "\"");
    return ev;
  }
  // Other text may hold Unicode spaces, which separate tokens too.
  std::string_view rest = text;
  while (true) {
    rest = base::TrimLeftSpace(rest);
    if (rest.empty()) break;
    size_t end = 0;
    while (end < rest.size() && !spaceStarts(rest, end)) ++end;
    const std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end);
    if (token.starts_with("pid=")) {
      ev->Process.PID = atoi(token.substr(4));
    } else if (token.starts_with("exe=")) {
      ev->Process.Name = base::Trim(token.substr(4), "\"");
    }
  }
  return ev;
}

}  // namespace quillmarsh::parsers
