// sudo command records: the target user (USER=) and the command line
// (COMMAND=).
#include <array>
#include <string_view>

#include "parsers/linux.h"
#include "parsers/re_match.h"

namespace quillmarsh::parsers {

namespace {

// USER=(\S+)\s*;\s*COMMAND=(.+): the target user and the command of a sudo
// record. Run as it stands: by hand it saved about 1% of ProcessLine on the
// benchmark mix, too little for a second form.
const RE2& sudoCmdRe() {
  static const RE2 re(R"re(USER=(\S+)\s*;\s*COMMAND=(.+))re", base::ReOptions());
  return re;
}

// Compiled at start-up, before any line is parsed.
[[maybe_unused]] const bool kCompiled = (sudoCmdRe(), true);

}  // namespace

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

}  // namespace quillmarsh::parsers
