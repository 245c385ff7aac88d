// The byte budget of one intake session: the per-line and per-session limits
// every received line is checked against before it reaches the pipeline.
//
//   intake::ByteBudget b(/*max_line=*/1024, /*max_total=*/100);
//   b.Admit(60);   // true: 60 bytes held
//   b.Admit(60);   // false, and from now on the budget is spent:
//   b.Admit(10);   // false, although 10 more bytes would still fit
//
// Thread-safe: every connection of a session checks its lines concurrently;
// the count only grows through compare-and-swap, so concurrent lines can
// never together push it past the limit.
#pragma once

#include <atomic>
#include <cstdint>

namespace quillmarsh::intake {

class ByteBudget {
 public:
  ByteBudget(int64_t max_line_bytes, int64_t max_total_bytes)
      : max_line_(max_line_bytes), max_total_(max_total_bytes) {}

  // Whether a line of this many bytes (without its line end) is taken. A line
  // longer than the per-line limit is refused on its own; the first line
  // that does not fit into what is left spends the budget for good, so the
  // session accepts nothing after it, however small.
  bool Admit(int64_t line_bytes) {
    if (line_bytes > max_line_) return false;
    int64_t cur = bytes_.load(std::memory_order_relaxed);
    for (;;) {
      if (full_.load(std::memory_order_acquire)) return false;
      // Written as a difference so that limits near the top of int64 cannot
      // overflow the sum.
      if (line_bytes > max_total_ - cur) {
        full_.store(true, std::memory_order_release);
        return false;
      }
      // On failure cur is reloaded and the full mark is checked again.
      if (bytes_.compare_exchange_weak(cur, cur + line_bytes, std::memory_order_acq_rel,
                                       std::memory_order_relaxed)) {
        return true;
      }
    }
  }

  int64_t Bytes() const { return bytes_.load(std::memory_order_acquire); }
  bool Full() const { return full_.load(std::memory_order_acquire); }

 private:
  const int64_t max_line_;
  const int64_t max_total_;
  std::atomic<int64_t> bytes_{0};
  std::atomic<bool> full_{false};
};

}  // namespace quillmarsh::intake
