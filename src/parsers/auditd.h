// The token reader of the Linux audit rule, fast and plain.
//
// Thread-safe: pure functions.
#pragma once

#include <optional>
#include <string_view>

namespace quillmarsh::parsers {

// The last pid= and exe= tokens of an audit record, as the text after the
// "=" (empty when there is none). ReadAuditdTokens finds them in ASCII text
// by searching for the keys; ReadAuditdTokensPlain walks every token, Unicode
// spaces included as separators: the plain rule the fast form must match.
struct AuditdTokens {
  std::optional<std::string_view> pid, exe;
};
AuditdTokens ReadAuditdTokens(std::string_view text);
AuditdTokens ReadAuditdTokensPlain(std::string_view text);

}  // namespace quillmarsh::parsers
