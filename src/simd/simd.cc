#include "simd/simd.h"

#include <cstdlib>
#include <cstring>

namespace quillmarsh::simd {
namespace detail {

// Constant-initialised to on, so a scan made by another file's static
// initialiser before this one runs takes the vector form; QM_SIMD=off
// turns them off before main.
bool vector_on = true;

namespace {
const bool kReadOnce = [] {
  const char* v = std::getenv("QM_SIMD");
  if (v != nullptr && std::strcmp(v, "off") == 0) vector_on = false;
  return vector_on;
}();
}  // namespace

}  // namespace detail

bool HasAVX2() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

namespace scalar {

// The rule each vector form stands for: one byte at a time.
template <typename Pred>
uint64_t bits(const char* p, size_t n, Pred pred) {
  uint64_t m = 0;
  for (size_t k = 0; k < n; ++k) {
    if (pred(static_cast<unsigned char>(p[k]))) m |= uint64_t{1} << k;
  }
  return m;
}

uint64_t Mask(const char* p, size_t n, const ByteSet& set) {
  return bits(p, n, [&set](unsigned char c) { return set.Has(c); });
}

uint64_t ByteMask(const char* p, size_t n, char c) {
  return bits(p, n, [c](unsigned char b) { return b == static_cast<unsigned char>(c); });
}

uint64_t WordMask(const char* p, size_t n) { return bits(p, n, IsWordByte); }

const char* Find(const char* p, const char* end, const ByteSet& set) {
  while (p != end && !set.Has(static_cast<unsigned char>(*p))) ++p;
  return p;
}

const char* CopyPlain(const char* p, const char* end, char* out, const ByteSet& set) {
  while (p != end && !set.Has(static_cast<unsigned char>(*p))) *out++ = *p++;
  return p;
}

Escaped Escape(const char* p, const char* stop, char* w, const ByteSet& set,
               const Replacement* with) {
  for (; p != stop; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (!set.Has(c)) {
      *w++ = *p;
      continue;
    }
    const Replacement& r = with[c];
    if (r.len == 0) break;
    for (uint8_t k = 0; k < r.len; ++k) *w++ = r.text[k];
  }
  return {p, w};
}

}  // namespace scalar
}  // namespace quillmarsh::simd
