// Options shared by every compiled expression of the program.
//
// Expressions run in byte (Latin-1) mode: every pattern of the program is
// ASCII, and byte mode guarantees that a line holding invalid UTF-8 still
// matches "." and "\S" instead of falling out of its header form or parser.
// Matching stays leftmost-first (longest_match off, RE2's default).
//
//   static const RE2 re(R"(^<(\d{1,3})>)", base::ReOptions());
#pragma once

#include <string_view>

#include <re2/re2.h>

namespace quillmarsh::base {

inline RE2::Options ReOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

inline std::string_view SV(const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); }
inline re2::StringPiece SP(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

}  // namespace quillmarsh::base
