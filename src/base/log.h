// The process-wide logger: plain lines on standard error, each prefixed with
// the local date and time as "YYYY/MM/DD hh:mm:ss ". There are no levels.
//
//   base::Logf("listening on {}", addr);
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quillmarsh::base {

// Thread-safe.
void LogLine(std::string_view text);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace quillmarsh::base
