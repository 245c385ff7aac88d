// Linux audit records: every one is "linux.audit.syscall"; the pid= and
// exe= tokens fill the process when present.
#include <optional>
#include <string_view>

#include "base/strings.h"
#include "parsers/auditd.h"
#include "parsers/linux.h"

namespace quillmarsh::parsers {
namespace {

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

// The tokens of text, split at white space as the audit rule reads it, each
// handed to take in order; `space` says whether a white space character
// starts at a position.
template <typename Space, typename Take>
void eachToken(std::string_view rest, Space space, Take take) {
  while (true) {
    rest = base::TrimLeftSpace(rest);
    if (rest.empty()) break;
    size_t end = 0;
    while (end < rest.size() && !space(rest, end)) ++end;
    take(rest.substr(0, end));
    rest.remove_prefix(end);
  }
}

void takeToken(std::string_view token, AuditdTokens& out) {
  if (token.starts_with("pid=")) {
    out.pid = token.substr(4);
  } else if (token.starts_with("exe=")) {
    out.exe = token.substr(4);
  }
}

}  // namespace

AuditdTokens ReadAuditdTokensPlain(std::string_view text) {
  AuditdTokens out;
  eachToken(
      text, [](std::string_view s, size_t i) { return spaceAt(s.substr(i)); },
      [&out](std::string_view token) { takeToken(token, out); });
  return out;
}

AuditdTokens ReadAuditdTokens(std::string_view text) {
  // Later tokens overwrite earlier ones, so only the last of each counts.
  AuditdTokens out;
  if (allASCII(text)) {
    if (auto t = lastASCIIToken(text, "pid=")) out.pid = t->substr(4);
    if (auto t = lastASCIIToken(text, "exe=")) out.exe = t->substr(4);
    return out;
  }
  // Other text may hold Unicode spaces, which separate tokens too.
  eachToken(text, spaceStarts, [&out](std::string_view token) { takeToken(token, out); });
  return out;
}

base::Result<EventPtr> ParseAuditd(const syslog::Message& msg, base::Time ingested,
                                   std::string_view peerIP) {
  EventPtr ev = baseEvent(msg, ingested, peerIP);
  setObserver(*ev, "Linux", "auditd", "");
  setCategory(*ev, {"host"});
  ev->SetSourceIdentity("auditd", "linux.audit.syscall", "SYSCALL", "auditd", "linux",
                        "linux.auditd", "Linux syscall");
  ev->Severity = 45;
  const AuditdTokens t = ReadAuditdTokens(msg.Message);
  if (t.pid) ev->Process.PID = atoi(*t.pid);
  if (t.exe) ev->Process.Name = base::Trim(*t.exe, "\"");
  return ev;
}

}  // namespace quillmarsh::parsers
