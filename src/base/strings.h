// Small text routines shared by every unit. All work on bytes; "space" means
// the ASCII white space characters unless a function says otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::base {

// Removes ASCII white space (space, \t, \n, \v, \f, \r) and the Unicode
// space characters (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000) from both ends.
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);
// Removes every leading and trailing character that occurs in `cutset`.
std::string_view Trim(std::string_view s, std::string_view cutset);

bool IsAsciiSpace(char c);
bool IsDigit(char c);

std::string ToLower(std::string_view s);  // ASCII only
std::string ToUpper(std::string_view s);  // ASCII only
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
// ASCII case-insensitive substring test; true for an empty needle.
bool ContainsFold(std::string_view haystack, std::string_view needle);
bool HasPrefixFold(std::string_view s, std::string_view prefix);

// Splits at every occurrence of sep (sep non-empty); n pieces for n-1 seps.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
// Splits around runs of ASCII white space; no empty pieces.
std::vector<std::string_view> Fields(std::string_view s);
// Splits at the first sep: {before, after, found}.
struct Cut {
  std::string_view before, after;
  bool found = false;
};
Cut CutAt(std::string_view s, std::string_view sep);

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Strict base-10 integer: optional sign, digits only, no overflow.
std::optional<int64_t> ParseInt(std::string_view s);

}  // namespace quillmarsh::base
