#include "encode/text.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillmarsh::encode {

const char* EscapeRule::FindSpecial(const char* p, const char* end) const {
#if defined(__SSE2__)
  // Sixteen bytes per step, compared with every special byte; the first hit
  // comes straight out of the mask.
  for (; end - p >= 16; p += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_setzero_si128();
    for (const auto& splat : splats_) {
      const __m128i wanted = _mm_load_si128(reinterpret_cast<const __m128i*>(splat.data()));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(chunk, wanted));
    }
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) {
      return p + std::countr_zero(static_cast<unsigned>(mask));
    }
  }
#endif
  // The rest: eight bytes per branch (the OR of their letters is 0 only when
  // none is special), then byte by byte.
  auto at = [&](const char* q) { return letters_[static_cast<unsigned char>(*q)]; };
  while (end - p >= 8) {
    if ((at(p) | at(p + 1) | at(p + 2) | at(p + 3) | at(p + 4) | at(p + 5) | at(p + 6) |
         at(p + 7)) != 0) {
      break;
    }
    p += 8;
  }
  while (p != end && at(p) == 0) ++p;
  return p;
}

void AppendEscaped(std::string& out, std::string_view s, const EscapeRule& rule) {
  const char* p = s.data();
  const char* const end = p + s.size();
  for (;;) {
    const char* special = rule.FindSpecial(p, end);
    out.append(p, static_cast<size_t>(special - p));
    if (special == end) return;
    const char escaped[2] = {'\\', rule.Letter(*special)};
    out.append(escaped, 2);
    p = special + 1;
  }
}

void AppendEventID(std::string& out, std::string_view code, const EscapeRule& rule) {
  // Escaping neither removes nor adds a ".", so the dots can be replaced in
  // what was written.
  const size_t start = out.size();
  AppendEscaped(out, code, rule);
  std::replace(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), '.', '_');
}

void AppendInt(std::string& out, int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void Reserve(std::string& out, size_t n) {
  if (out.capacity() - out.size() >= n) return;
  out.reserve(std::max(out.size() + n, 2 * out.capacity()));
}

}  // namespace quillmarsh::encode
