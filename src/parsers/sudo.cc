// sudo command records: the target user (USER=) and the command line
// (COMMAND=), read by hand (see sudo.h) with the expression beside it.
#include <algorithm>
#include <array>
#include <string_view>

#include "parsers/linux.h"
#include "parsers/sudo.h"
#include "parsers/re_match.h"

namespace quillmarsh::parsers {

const RE2& sudoCmdRe() {
  static const RE2 re(R"re(USER=(\S+)\s*;\s*COMMAND=(.+))re", base::ReOptions());
  return re;
}

bool RegexSudoCommand(std::string_view text, std::array<std::string_view, 2>& groups) {
  return ReMatch(sudoCmdRe(), text, groups);
}

bool MatchSudoCommand(std::string_view text, std::array<std::string_view, 2>& groups) {
  using scan::At;
  using scan::RunEnd;
  // \s*;\s*COMMAND=(.+) at q; "." stops at a line break.
  auto tail = [&](size_t q) {
    size_t j = RunEnd(text, q, scan::IsSpace);
    if (!At(text, j, ";")) return false;
    j = RunEnd(text, j + 1, scan::IsSpace);
    if (!At(text, j, "COMMAND=")) return false;
    j += 8;
    if (j >= text.size() || text[j] == '\n') return false;
    groups[1] = text.substr(j, text.find('\n', j) - j);
    return true;
  };
  size_t from = 0;
  while (true) {
    const size_t p = text.find("USER=", from);
    if (p == std::string_view::npos) return false;
    const size_t i = p + 5;
    const size_t run = RunEnd(text, i, scan::NotSpace);
    // (\S+) is greedy: the longest user that lets the rest match wins.
    for (size_t q = run; q > i; --q) {
      if (tail(q)) {
        groups[0] = text.substr(i, q - i);
        return true;
      }
    }
    // A later "USER=" inside the same run has the same run end and only
    // fewer places to end the user at, so it cannot match either.
    from = std::max(run, p + 1);
  }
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
  if (MatchSudoCommand(text, g)) {
    // USER= names the account the command ran as, not the one who asked.
    ev->User.Name = g[0];
    ev->Process.Name = g[1];
  }
  return ev;
}

}  // namespace quillmarsh::parsers
