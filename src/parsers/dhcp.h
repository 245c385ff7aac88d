// The hand matcher of the dhcpd lease rule and its expression.
//
// MatchDHCPAck reads by hand what dhcpAckRe() (compiled on first use, shared
// read-only) matches, searched anywhere in the text; the submatches come
// back in group order, as views into text (unspecified when there is no
// match). RegexDHCPAck runs the expression itself: the plain form the tests
// and the fuzz target hold the hand matcher against. By RE2, dhcpd lines took
// 1.17 times as long through ProcessLine, so the parser uses the hand form.
//
// Thread-safe: the matcher keeps no state; the expression is compiled on
// first use, which only the plain form makes, and shared read-only.
#pragma once

#include <array>
#include <string_view>

#include <re2/re2.h>

namespace quillmarsh::parsers {

const RE2& dhcpAckRe();
[[nodiscard]] bool RegexDHCPAck(std::string_view text, std::array<std::string_view, 4>& groups);

// DHCPACK on (\S+) to (\S+) \(([^)]+)\) via (\S+): address, MAC, host name,
// relay.
[[nodiscard]] bool MatchDHCPAck(std::string_view text, std::array<std::string_view, 4>& groups);

}  // namespace quillmarsh::parsers
