// The plain form of a hand matcher: its expression run by RE2, the groups
// handed back as views into the text, as the matchers hand back theirs.
//
//   const RE2& re = sshFailedRe();
//   std::array<std::string_view, 3> g;
//   if (ReMatch(re, text, g)) use(g[0], g[1], g[2]);
//
// Thread-safe: RE2 objects are safe to share between threads.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include <re2/re2.h>

#include "base/regex.h"

namespace quillmarsh::parsers {

// Searches text for the leftmost match of re (unanchored); on a match the
// N groups of re fill groups in order. groups is unspecified otherwise.
template <size_t N>
[[nodiscard]] bool ReMatch(const RE2& re, std::string_view text,
                           std::array<std::string_view, N>& groups) {
  std::array<re2::StringPiece, N + 1> m;
  if (!re.Match(base::SP(text), 0, text.size(), RE2::UNANCHORED, m.data(),
                static_cast<int>(N + 1))) {
    return false;
  }
  for (size_t i = 0; i < N; ++i) groups[i] = base::SV(m[i + 1]);
  return true;
}

[[nodiscard]] inline bool ReMatch(const RE2& re, std::string_view text, std::string_view& group) {
  std::array<std::string_view, 1> g;
  if (!ReMatch(re, text, g)) return false;
  group = g[0];
  return true;
}

}  // namespace quillmarsh::parsers
