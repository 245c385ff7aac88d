#include "intake/budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace quillmarsh::intake {
namespace {

TEST(ByteBudget, LinesInOrder) {
  struct Step {
    int64_t line;
    bool want_admit;
    int64_t want_bytes;
  };
  struct Case {
    const char* name;
    int64_t max_line, max_total;
    std::vector<Step> steps;
  };
  const Case kCases[] = {
      {"a refused line spends the budget; later small lines are refused too", 1024, 100,
       {{60, true, 60}, {60, false, 60}, {10, false, 60}, {0, false, 60}}},
      {"filling the budget exactly is allowed", 1024, 100, {{60, true, 60}, {40, true, 100},
                                                            {0, true, 100}, {1, false, 100}}},
      {"an over-long line is refused without spending the budget", 32, 100,
       {{33, false, 0}, {32, true, 32}, {1000, false, 32}, {32, true, 64}}},
      {"empty lines are accepted and count nothing", 32, 100, {{0, true, 0}, {5, true, 5}}},
      {"limits near the top of int64 do not overflow", INT64_MAX, INT64_MAX,
       {{INT64_MAX - 1, true, INT64_MAX - 1}, {1, true, INT64_MAX}, {1, false, INT64_MAX}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ByteBudget b(c.max_line, c.max_total);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(b.Admit(c.steps[i].line), c.steps[i].want_admit);
      EXPECT_EQ(b.Bytes(), c.steps[i].want_bytes);
    }
  }
}

// Connections check their lines concurrently: whatever the interleaving, the
// accepted bytes never pass the limit and are exactly the sum of the lines
// that were admitted.
TEST(ByteBudget, ConcurrentLinesNeverOvershoot) {
  constexpr int64_t kLimit = 100000;
  ByteBudget b(1000, kLimit);
  std::atomic<int64_t> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        const int64_t n = 1 + (i * 7 + t * 13) % 97;
        if (b.Admit(n)) admitted.fetch_add(n);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_TRUE(b.Full());
  EXPECT_LE(b.Bytes(), kLimit);
  EXPECT_EQ(b.Bytes(), admitted.load());
  // Lines are at most 97 bytes, so a budget marked full was within 97 of
  // its limit when the first line was refused.
  EXPECT_GT(b.Bytes(), kLimit - 97);
}

}  // namespace
}  // namespace quillmarsh::intake
