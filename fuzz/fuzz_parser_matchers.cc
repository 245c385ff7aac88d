// The parsers' hand matchers against the expressions they stand for: on any
// bytes both must agree on the verdict and on every submatch (the same bytes
// of the input, not merely equal text). The audit token reader is held
// against its plain walk the same way. A difference stops the run.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "parsers/auditd.h"
#include "parsers/linux.h"
#include "parsers/bind.h"
#include "parsers/dhcp.h"
#include "parsers/mail.h"
#include "parsers/openssh.h"
#include "parsers/netservices.h"
#include "parsers/opnsense/unbound.h"
#include "parsers/sudo.h"

using namespace quillmarsh::parsers;

namespace {

bool same(std::string_view a, std::string_view b) {
  return a.data() == b.data() && a.size() == b.size();
}

template <size_t N>
void check(std::string_view text,
           bool (*hand)(std::string_view, std::array<std::string_view, N>&),
           bool (*plain)(std::string_view, std::array<std::string_view, N>&)) {
  std::array<std::string_view, N> a, b;
  const bool x = hand(text, a);
  if (x != plain(text, b)) std::abort();
  if (!x) return;
  for (size_t i = 0; i < N; ++i) {
    if (!same(a[i], b[i])) std::abort();
  }
}

void check(std::string_view text, bool (*hand)(std::string_view, std::string_view&),
           bool (*plain)(std::string_view, std::string_view&)) {
  std::string_view a, b;
  const bool x = hand(text, a);
  if (x != plain(text, b)) std::abort();
  if (x && !same(a, b)) std::abort();
}

void check(const std::optional<std::string_view>& a, const std::optional<std::string_view>& b) {
  if (a.has_value() != b.has_value() || (a && !same(*a, *b))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check<3>(text, MatchSSHFailed, RegexSSHFailed);
  check<3>(text, MatchSSHAccepted, RegexSSHAccepted);
  check<2>(text, MatchSSHInvalid, RegexSSHInvalid);
  check<4>(text, MatchBindQuery, RegexBindQuery);
  check<6>(text, MatchBindFailed, RegexBindFailed);
  check(text, MatchQueueID, RegexQueueID);
  check(text, MatchBracketIPv4, RegexBracketIPv4);
  check(text, MatchMessageID, RegexMessageID);
  check<2>(text, MatchAmavisClient, RegexAmavisClient);
  check<2>(text, MatchMailPath, RegexMailPath);
  check(text, MatchSubject, RegexSubject);
  check<2>(text, MatchSudoCommand, RegexSudoCommand);
  check<4>(text, MatchDHCPAck, RegexDHCPAck);
  check(text, opnsense::MatchUnboundQuery, opnsense::RegexUnboundQuery);
  // The audit token reader against its token walk, Unicode spaces and all.
  const AuditdTokens fast = ReadAuditdTokens(text), plain = ReadAuditdTokensPlain(text);
  check(fast.pid, plain.pid);
  check(fast.exe, plain.exe);
  return 0;
}
