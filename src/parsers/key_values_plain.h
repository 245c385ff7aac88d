// The key=value pairs of a body in their plain form: genericKVRe,
// (\w+)=("[^"]*"|\S+), run by RE2 for every non-overlapping match, left to
// right. scanKeyValues (common.h) reads the same pairs by hand and must find
// exactly these; the tests hold the two against each other.
//
//   ScanKeyValuesPlain("a=1 b=\"x y\"", [](std::string_view k, std::string_view v) { ... });
//
// Thread-safe: the expression is compiled on first use and shared read-only.
#pragma once

#include <functional>
#include <string_view>

#include <re2/re2.h>

namespace quillmarsh::parsers {

const RE2& genericKVRe();

// fn(key, value) for every match, both views into text; the value as
// matched (quotes kept).
void ScanKeyValuesPlain(std::string_view text,
                        const std::function<void(std::string_view, std::string_view)>& fn);

}  // namespace quillmarsh::parsers
