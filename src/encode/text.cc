#include "encode/text.h"

#include <algorithm>
#include <memory>

namespace quillmarsh::encode {

const char* EscapeRule::FindSpecial(const char* p, const char* end) const {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (const int mask = detail::specialLanes(v, *this); mask != 0) {
      return p + std::countr_zero(static_cast<unsigned>(mask));
    }
  }
#endif
  while (p != end && Letter(*p) == 0) ++p;
  return p;
}

char* WriteEscaped(char* o, std::string_view s, const EscapeRule& rule) {
#if defined(__SSE2__)
  auto lanes = [&rule](__m128i v) { return detail::specialLanes(v, rule); };
#else
  auto lanes = [] {};
#endif
  return detail::writeEscaped(o, s.data(), s.data() + s.size(), rule, lanes);
}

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

void replaceDots(char* p, char* end) {
#if defined(__SSE2__)
  const __m128i dot = _mm_set1_epi8('.');
  const __m128i underscore = _mm_set1_epi8('_');
  auto replaced = [&](__m128i v) {
    const __m128i hit = _mm_cmpeq_epi8(v, dot);
    return _mm_or_si128(_mm_andnot_si128(hit, v), _mm_and_si128(hit, underscore));
  };
  // The text is ours to rewrite, and the replacement gives the same bytes
  // when done twice, so the last block may overlap the one before it, and
  // a short text is covered by two overlapping halves.
  const size_t n = static_cast<size_t>(end - p);
  if (n >= 16) {
    for (; end - p >= 16; p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), replaced(v));
    }
    if (p != end) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(end - 16), replaced(v));
    }
    return;
  }
  if (n >= 8) {
    uint64_t head, tail;
    std::memcpy(&head, p, 8);
    std::memcpy(&tail, end - 8, 8);
    const __m128i v = replaced(_mm_set_epi64x(static_cast<int64_t>(tail), static_cast<int64_t>(head)));
    head = static_cast<uint64_t>(_mm_cvtsi128_si64(v));
    tail = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
    std::memcpy(p, &head, 8);
    std::memcpy(end - 8, &tail, 8);
    return;
  }
#endif
  std::replace(p, end, '.', '_');
}

}  // namespace detail

char* WriteEventID(char* o, std::string_view code, const EscapeRule& rule) {
  char* const end = WriteEscaped(o, code, rule);
  detail::replaceDots(o, end);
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
