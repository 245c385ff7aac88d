#include "parsers/linux.h"

#include <string>

#include <re2/re2.h>

#include "base/regex.h"
#include "base/strings.h"

namespace quillmarsh::parsers {
namespace {

const RE2& sshFailedRe() {
  static const RE2 re(R"(Failed password for (?:invalid user )?(\S+) from (\S+) port (\d+))",
                      base::ReOptions());
  return re;
}

const RE2& sshAcceptedRe() {
  static const RE2 re(R"(Accepted \w+ for (\S+) from (\S+) port (\d+))", base::ReOptions());
  return re;
}

const RE2& sshInvalidRe() {
  static const RE2 re(R"(Invalid user (\S+) from (\S+))", base::ReOptions());
  return re;
}

const RE2& sudoCmdRe() {
  static const RE2 re(R"(USER=(\S+)\s*;\s*COMMAND=(.+))", base::ReOptions());
  return re;
}

[[maybe_unused]] const bool kCompiled =
    (sshFailedRe(), sshAcceptedRe(), sshInvalidRe(), sudoCmdRe(), true);

bool has(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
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

}  // namespace

base::Result<EventPtr> ParseOpenSSH(const syslog::Message& msg, base::Time ingested,
                                    std::string_view peerIP) {
  EventPtr ev = baseEvent(msg, ingested, peerIP);
  ev->Observer = {"Unix", "OpenSSH", "host"};
  ev->Category = {"authentication"};

  const std::string_view text = msg.Message;
  std::string user, ip, port;
  // Each expression starts with a fixed phrase; looking for it first keeps
  // the regex engine off lines that cannot match.
  if (has(text, "Failed password for ") &&
      RE2::PartialMatch(base::SP(text), sshFailedRe(), &user, &ip, &port)) {
    applySSH(*ev, {"linux.openssh.auth_failed", "auth_failed", "SSH login failed", "auth-failed",
                   "failure", 55});
  } else if (has(text, "Accepted ") &&
             RE2::PartialMatch(base::SP(text), sshAcceptedRe(), &user, &ip, &port)) {
    applySSH(*ev, {"linux.openssh.auth_success", "auth_success", "SSH login success",
                   "auth-success", "success", 25});
  } else if (has(text, "Invalid user ") &&
             RE2::PartialMatch(base::SP(text), sshInvalidRe(), &user, &ip)) {
    applySSH(*ev, {"linux.openssh.invalid_user", "invalid_user", "SSH invalid user", "auth-failed",
                   "failure", 50});
  } else {
    ev->SetSourceIdentity("openssh", "linux.openssh.unknown", "unknown", "OpenSSH", "linux",
                          "linux.openssh", "SSH event");
    return ev;
  }
  ev->User.Name = user;
  ev->Source.IP = ip;
  ev->Source.Port = atoi(port);
  return ev;
}

base::Result<EventPtr> ParseSudo(const syslog::Message& msg, base::Time ingested,
                                 std::string_view peerIP) {
  EventPtr ev = baseEvent(msg, ingested, peerIP);
  ev->Observer = {"Unix", "sudo", ""};
  ev->Category = {"authentication", "process"};
  ev->SetSourceIdentity("sudo", "linux.sudo.command", "command", "sudo", "linux", "linux.sudo",
                        "sudo command");
  ev->Action = "sudo-command";
  ev->Outcome = "success";
  ev->Severity = 40;

  const std::string_view text = msg.Message;
  std::string user, command;
  if (has(text, "COMMAND=") &&
      RE2::PartialMatch(base::SP(text), sudoCmdRe(), &user, &command)) {
    // USER= names the account the command ran as, not the one who asked.
    ev->User.Name = user;
    ev->Process.Name = command;
  }
  return ev;
}

base::Result<EventPtr> ParseAuditd(const syslog::Message& msg, base::Time ingested,
                                   std::string_view peerIP) {
  EventPtr ev = baseEvent(msg, ingested, peerIP);
  ev->Observer = {"Linux", "auditd", ""};
  ev->Category = {"host"};
  ev->SetSourceIdentity("auditd", "linux.audit.syscall", "SYSCALL", "auditd", "linux",
                        "linux.auditd", "Linux syscall");
  ev->Severity = 45;

  std::string_view rest = msg.Message;
  while (true) {
    rest = base::TrimLeftSpace(rest);
    if (rest.empty()) break;
    size_t end = 0;
    while (end < rest.size() && !spaceAt(rest.substr(end))) ++end;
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
