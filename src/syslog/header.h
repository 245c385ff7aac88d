// The three header forms as matched pieces of a line.
//
// Each form is one regular expression (the Regex* functions, RE2). Running
// those on every line cost more than all the rest of header parsing, so the
// Scan* functions read the same forms by hand: every quantifier in them is
// fixed by the next character class (a run of \S ends at \s and the like), so
// a single left-to-right pass finds exactly the groups leftmost-first
// matching would. The one exception is "." which stops at a line feed; lines
// holding one are rare and go to the expression (Match* chooses).
//
// Character classes are the expressions' byte-mode ones: \d is [0-9], \s is
// [\t\n\f\r ] (no \v), \S every other byte, \w [0-9A-Za-z_].
#pragma once

#include <string_view>

#include "syslog/message.h"

namespace quillmarsh::syslog {

// <pri>version stamp host app procid msgid [- ]message
struct RFC5424Groups {
  std::string_view pri, version, stamp, host, app, procid, msgid, sd, message;
};
// <pri>(bsd-stamp|iso-stamp) host [tag[[pid]]: ]message
struct RFC3164Groups {
  std::string_view pri, bsd, iso, host, tag, pid, message;
};
// <pri>date=YYYY-MM-DD time=hh:mm:ss message
struct FortigateGroups {
  std::string_view pri, date, time, message;
};

[[nodiscard]] bool MatchRFC5424(std::string_view line, RFC5424Groups& g);
[[nodiscard]] bool MatchRFC3164(std::string_view line, RFC3164Groups& g);
[[nodiscard]] bool MatchFortigate(std::string_view line, FortigateGroups& g);

// The two ways of matching, exposed so tests can hold them against each
// other. Scan* require a line without a line feed.
[[nodiscard]] bool ScanRFC5424(std::string_view line, RFC5424Groups& g);
[[nodiscard]] bool RegexRFC5424(std::string_view line, RFC5424Groups& g);
[[nodiscard]] bool ScanRFC3164(std::string_view line, RFC3164Groups& g);
[[nodiscard]] bool RegexRFC3164(std::string_view line, RFC3164Groups& g);
[[nodiscard]] bool ScanFortigate(std::string_view line, FortigateGroups& g);
[[nodiscard]] bool RegexFortigate(std::string_view line, FortigateGroups& g);

// The recognisers as Parse runs them: `one_line` says whether the line is
// free of line feeds (and so may be scanned); the message is written only
// when the form matched.
[[nodiscard]] bool fillRFC5424(std::string_view line, bool one_line, Message& m);
[[nodiscard]] bool fillRFC3164(std::string_view line, bool one_line, Message& m);
[[nodiscard]] bool fillFortigate(std::string_view line, bool one_line, Message& m);

}  // namespace quillmarsh::syslog
