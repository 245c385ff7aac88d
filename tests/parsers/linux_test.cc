/*
 * Checks the parsers for OpenSSH, sudo and auditd records, each with a table of inputs and the
 * event it must give. OpenSSH and sudo cases are full syslog lines that pass through MustParse, so
 * header values such as host and app name take part; auditd cases are bare bodies wrapped by Body.
 * RunParser then calls the parser and unwraps the event for the comparisons. Within each loop, the
 * table columns cover what varies, and the literals cover what the parser sets for any input.
 */
#include "parsers/linux.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "syslog/message.h"

namespace quillmarsh::parsers {
namespace {

// A line that cannot be read is recorded as a failure and replaced by an empty message, so the
// test goes on and shows the mismatches as well.
syslog::Message MustParse(std::string_view line) {
  auto m = syslog::Parse(line);
  EXPECT_TRUE(m.has_value()) << line;
  return m.value_or(syslog::Message{});
}

// Builds a message without a header line. The app name matters: it is the process name that
// remains when the body does not supply one. The time is left unset.
syslog::Message Body(std::string_view app, std::string_view body) {
  syslog::Message m;
  m.AppName = app;
  m.Hostname = "host1";
  m.Message = body;
  m.Raw = body;
  return m;
}

// Returns nullptr if the parser gives no event, so callers need ASSERT_NE before using the result.
// The receipt time is the current time, which is fine only because no test here compares it.
EventPtr RunParser(Parser p, const syslog::Message& m) {
  auto r = p(m, base::Time::Now(), "10.0.0.1");
  EXPECT_TRUE(r.has_value());
  return r ? std::move(*r) : nullptr;
}

// The failed-password form is tried before the invalid-user form, so a line that fits both is
// reported as a failed login. The matching is case-sensitive.
TEST(ParseOpenSSHTest, Table) {
  // A line that fits no form still gives an event, with code linux.openssh.unknown and severity
  // 50, but with no action, outcome, user or address, even if names and addresses can be seen in
  // its text, as in the Disconnected row.
  const struct {
    std::string_view line;
    // auth_failed and invalid_user share the action auth-failed and the outcome failure; code and
    // severity (55 against 50) tell them apart.
    std::string_view code, native_id, name, action, outcome;
    int64_t severity;
    std::string_view user, ip;
    // Failed and accepted logins carry their port. The invalid-user form does not: its line ends
    // in port 5022 and the expected value is still 0.
    int64_t port;
  } cases[] = {
      // "invalid user" inside a failed-password line is still a failed login.
      {"<38>Feb  5 17:32:18 web01 sshd[4242]: Failed password for invalid user admin from "
       "203.0.113.9 port 622 ssh2",
       "linux.openssh.auth_failed", "auth_failed", "SSH login failed", "auth-failed", "failure", 55,
       "admin", "203.0.113.9", 622},
      {"<38>Feb  5 17:32:18 web01 sshd[4242]: Failed password for root from 2001:db8::1 port 22 "
       "ssh2",
       "linux.openssh.auth_failed", "auth_failed", "SSH login failed", "auth-failed", "failure", 55,
       "root", "2001:db8::1", 22},
      {"<38>Feb  5 17:32:18 web01 sshd[4242]: Accepted publickey for deploy from 10.1.2.3 port 411 "
       "ssh2: ED25519 SHA256:abc",
       "linux.openssh.auth_success", "auth_success", "SSH login success", "auth-success", "success",
       25, "deploy", "10.1.2.3", 411},
      {"<38>Feb  5 17:32:18 web01 sshd[4242]: Invalid user test from 198.51.100.7 port 5022",
       "linux.openssh.invalid_user", "invalid_user", "SSH invalid user", "auth-failed", "failure", 50,
       "test", "198.51.100.7", 0},
      // The failed-password expression is tried first wherever it matches.
      {"<38>Feb  5 17:32:18 web01 sshd[1]: Invalid user x from 192.0.2.1; Failed password for "
       "invalid user x from 192.0.2.1 port 9 ssh2",
       "linux.openssh.auth_failed", "auth_failed", "SSH login failed", "auth-failed", "failure", 55,
       "x", "192.0.2.1", 9},
      // Case matters.
      {"<38>Feb  5 17:32:18 web01 sshd[1]: failed password for root from 192.0.2.1 port 22",
       "linux.openssh.unknown", "unknown", "SSH event", "", "", 50, "", "", 0},
      {"<38>Feb  5 17:32:18 web01 sshd[4242]: Disconnected from user bob 10.0.0.1 port 5555",
       "linux.openssh.unknown", "unknown", "SSH event", "", "", 50, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EventPtr ev = RunParser(ParseOpenSSH, MustParse(c.line));
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->Code, c.code);
    // Stops the test before the optional is dereferenced below.
    ASSERT_TRUE(ev->SourceEvent.has_value());
    EXPECT_EQ(ev->SourceEvent->SourceKey, "openssh");
    EXPECT_EQ(ev->SourceEvent->Alias, c.code);
    EXPECT_EQ(ev->SourceEvent->NativeID, c.native_id);
    EXPECT_EQ(ev->SourceEvent->Provider, "OpenSSH");
    EXPECT_EQ(ev->SourceEvent->Module, "linux");
    EXPECT_EQ(ev->SourceEvent->Dataset, "linux.openssh");
    EXPECT_EQ(ev->SourceEvent->Name, c.name);
    EXPECT_EQ(ev->Action, c.action);
    EXPECT_EQ(ev->Outcome, c.outcome);
    EXPECT_EQ(ev->Severity, c.severity);
    EXPECT_EQ(ev->User.Name, c.user);
    EXPECT_EQ(ev->Source.IP, c.ip);
    EXPECT_EQ(ev->Source.Port, c.port);
    // Comes from the syslog tag with the bracketed process number removed: sshd[4242] gives sshd.
    EXPECT_EQ(ev->Process.Name, "sshd");
    // The header names a host, so the peer address that RunParser passes must not appear.
    EXPECT_EQ(ev->Host.Name, "web01");
    EXPECT_EQ(ev->Observer.Vendor, "Unix");
    EXPECT_EQ(ev->Observer.Product, "OpenSSH");
    EXPECT_EQ(ev->Observer.Type, "host");
    EXPECT_EQ(ev->Category, std::vector<std::string>{"authentication"});
  }
}

// The identity is the same for any sudo line; only user and process depend on the body.
TEST(ParseSudoTest, Table) {
  // User and command are taken together or not at all. In the last row USER=root is there but
  // COMMAND= is empty, so the user stays empty as well and the process remains sudo.
  const struct {
    // process is the whole command with its arguments, not just the program's path.
    std::string_view line, user, process;
  } cases[] = {
      // USER= names the target account, not alice who ran sudo.
      {"<85>Feb  5 17:32:18 web01 sudo: alice : TTY=pts/0 ; PWD=/home/alice ; USER=root ; "
       "COMMAND=/usr/bin/systemctl restart nginx",
       "root", "/usr/bin/systemctl restart nginx"},
      {"<85>Feb  5 17:32:18 web01 sudo: bob : USER=www-data;COMMAND=/bin/ls -la /var/www",
       "www-data", "/bin/ls -la /var/www"},
      // No USER=/COMMAND= pair: the base values stay, the identity does not change.
      {"<85>Feb  5 17:32:18 web01 sudo: pam_unix(sudo:session): session opened for user root",
       "", "sudo"},
      {"<85>Feb  5 17:32:18 web01 sudo: USER=root ; COMMAND=", "", "sudo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EventPtr ev = RunParser(ParseSudo, MustParse(c.line));
    ASSERT_NE(ev, nullptr);
    // Expected even for the pam_unix session line, which holds no command.
    EXPECT_EQ(ev->Code, "linux.sudo.command");
    ASSERT_TRUE(ev->SourceEvent.has_value());
    EXPECT_EQ(ev->SourceEvent->SourceKey, "sudo");
    EXPECT_EQ(ev->SourceEvent->NativeID, "command");
    EXPECT_EQ(ev->SourceEvent->Provider, "sudo");
    EXPECT_EQ(ev->SourceEvent->Module, "linux");
    EXPECT_EQ(ev->SourceEvent->Dataset, "linux.sudo");
    EXPECT_EQ(ev->SourceEvent->Name, "sudo command");
    EXPECT_EQ(ev->Action, "sudo-command");
    EXPECT_EQ(ev->Outcome, "success");
    EXPECT_EQ(ev->Severity, 40);
    EXPECT_EQ(ev->User.Name, c.user);
    EXPECT_EQ(ev->Process.Name, c.process);
    EXPECT_EQ(ev->Observer.Vendor, "Unix");
    EXPECT_EQ(ev->Observer.Product, "sudo");
    // Left empty here, unlike the OpenSSH parser, which sets host.
    EXPECT_EQ(ev->Observer.Type, "");
    // The order counts in this comparison. The outer parentheses are needed because the
    // preprocessor would otherwise take the comma inside the braces as the start of another macro
    // argument.
    EXPECT_EQ(ev->Category, (std::vector<std::string>{"authentication", "process"}));
  }
}

// The body is split at blanks and only the pid= and exe= tokens matter. A later token replaces an
// earlier one, so pid=6 followed by pid=9 gives 9.
TEST(ParseAuditdTest, Table) {
  // The no-break space row splits its literal in two because a hex escape takes in all hex digits
  // that follow, and the e of exe is one of them.
  const struct {
    std::string_view name;
    std::string body;
    // Reads the leading digits, so 12ab gives 12. Without a pid token it stays 0; ppid and auid
    // must not be taken for one.
    int64_t pid;
    // Taken from exe with its quotes removed, not from comm. An empty exe clears the name, while a
    // body without exe keeps the app name audit.
    std::string_view process;
  } cases[] = {
      {"syscall record",
       "type=SYSCALL msg=audit(1700000000.123:42): arch=c000003e syscall=59 success=yes exit=0 "
       "ppid=1 pid=1234 auid=1000 uid=0 comm=\"bash\" exe=\"/usr/bin/bash\" key=(null)",
       1234, "/usr/bin/bash"},
      {"leading digits only", "pid=12ab", 12, "audit"},
      {"the later token wins", "pid=1 exe=/bin/a pid=2 exe=\"/bin/b\"", 2, "/bin/b"},
      {"ppid and auid are not pid", "ppid=7 auid=8", 0, "audit"},
      {"empty exe", "exe=\"\"", 0, ""},
      {"no tokens", "   ", 0, "audit"},
      // Unicode blanks separate tokens as ASCII ones do.
      {"no-break space between tokens", "pid=5\xC2\xA0" "exe=/bin/x", 5, "/bin/x"},
      {"tab and line feed", "pid=6\texe=/bin/y\npid=9", 9, "/bin/y"},
  };
  for (const auto& c : cases) {
    // Traced by name, since a body of blanks or tabs would say little in a failure message.
    SCOPED_TRACE(c.name);
    EventPtr ev = RunParser(ParseAuditd, Body("audit", c.body));
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->Code, "linux.audit.syscall");
    ASSERT_TRUE(ev->SourceEvent.has_value());
    EXPECT_EQ(ev->SourceEvent->SourceKey, "auditd");
    // Fixed, not read from type=: bodies without a type token are expected to give the same value.
    EXPECT_EQ(ev->SourceEvent->NativeID, "SYSCALL");
    EXPECT_EQ(ev->SourceEvent->Provider, "auditd");
    EXPECT_EQ(ev->SourceEvent->Module, "linux");
    EXPECT_EQ(ev->SourceEvent->Dataset, "linux.auditd");
    EXPECT_EQ(ev->SourceEvent->Name, "Linux syscall");
    EXPECT_EQ(ev->Severity, 45);
    EXPECT_EQ(ev->Action, "");
    // Stays empty even for the first row, whose body says success=yes.
    EXPECT_EQ(ev->Outcome, "");
    EXPECT_EQ(ev->Process.PID, c.pid);
    EXPECT_EQ(ev->Process.Name, c.process);
    EXPECT_EQ(ev->Observer.Vendor, "Linux");
    EXPECT_EQ(ev->Observer.Product, "auditd");
    EXPECT_EQ(ev->Category, std::vector<std::string>{"host"});
  }
}

}  // namespace
}  // namespace quillmarsh::parsers
