// Vector code beyond the build's SSE2 baseline, chosen at run time.
//
// The program must run on any x86-64, so the build assumes SSE2 only. Loops
// over long texts may have an AVX2 form, compiled for that target alone and
// taken only where the processor has it:
//
//   #if defined(QM_AVX2_AT_RUNTIME)
//   [[gnu::target("avx2")]] void scanWide(...);
//   #endif
//   ... if (base::HasAVX2()) scanWide(...); else scanNarrow(...);
#pragma once

#if defined(__x86_64__) && defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#define QM_AVX2_AT_RUNTIME 1
#include <immintrin.h>
#endif

namespace quillmarsh::base {

// Whether AVX2 code may run here (a load and a test: the compiler's start-up
// code asks the processor once).
inline bool HasAVX2() {
#if defined(QM_AVX2_AT_RUNTIME)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

}  // namespace quillmarsh::base
