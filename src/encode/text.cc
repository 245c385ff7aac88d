#include "encode/text.h"

#include <algorithm>
#include <memory>

namespace quillmarsh::encode {

namespace detail {

char* scratch() {
  // Made on a thread's first use: a thread-local array would be part of
  // every thread's static TLS block, which the C library zeroes (and so
  // makes resident) when each thread starts, encoding or not — 32 KiB more
  // per connection thread.
  thread_local std::unique_ptr<char[]> buffer;
  if (buffer == nullptr) buffer = std::make_unique_for_overwrite<char[]>(kScratchSize);
  return buffer.get();
}

}  // namespace detail

void AppendEscapedPlain(std::string& out, std::string_view s, const EscapeRule& rule) {
  for (const char c : s) {
    if (const char letter = rule.Letter(c); letter != 0) {
      out += '\\';
      out += letter;
    } else {
      out += c;
    }
  }
}

char* WriteEventID(char* o, std::string_view code, const EscapeRule& rule) {
  // Escaping neither removes nor adds a ".", so the dots are replaced in
  // what was written.
  char* const end = WriteEscaped(o, code, rule);
  std::replace(o, end, '.', '_');
  return end;
}

void AppendEscaped(std::string& out, std::string_view s, const EscapeRule& rule) {
  AppendWritten(out, 2 * s.size(), [&](char* o) { return WriteEscaped(o, s, rule); });
}

void AppendEventID(std::string& out, std::string_view code, const EscapeRule& rule) {
  AppendWritten(out, 2 * code.size(), [&](char* o) { return WriteEventID(o, code, rule); });
}

void AppendInt(std::string& out, int64_t n) {
  AppendWritten(out, kMaxIntSize, [n](char* o) { return WriteInt(o, n); });
}

void Reserve(std::string& out, size_t n) {
  if (out.capacity() - out.size() >= n) return;
  out.reserve(std::max(out.size() + n, 2 * out.capacity()));
}

}  // namespace quillmarsh::encode
