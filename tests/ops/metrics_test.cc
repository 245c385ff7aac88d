/*
 * Checks a set of five counters that are raised through Inc methods and read together as a map by
 * Snapshot. The tests cover the initial zeros, the independence of the counters and increments
 * from several threads.
 */
#include "ops/metrics.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

namespace quillmarsh::ops {
namespace {

TEST(MetricsTest, FreshSnapshotHasFiveZeros) {
  Metrics m;
  const std::map<std::string, uint64_t> want = {
      {"parsed", 0}, {"unknown", 0}, {"errors", 0}, {"dropped", 0}, {"emitted", 0}};
  // Comparing whole maps also catches an extra or missing key.
  EXPECT_EQ(m.Snapshot(), want);
}

TEST(MetricsTest, EachIncrementMovesOnlyItsCounter) {
  struct Case {
    std::string key;
    std::function<void(Metrics&)> inc;
  };
  const Case cases[] = {
      {"parsed", [](Metrics& m) { m.IncParsed(); }},
      {"unknown", [](Metrics& m) { m.IncUnknown(); }},
      {"errors", [](Metrics& m) { m.IncErrors(); }},
      {"dropped", [](Metrics& m) { m.IncDropped(); }},
      {"emitted", [](Metrics& m) { m.IncEmitted(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Metrics m;
    c.inc(m);
    c.inc(m);
    for (const auto& [key, value] : m.Snapshot()) {
      // Two increments tell a real counter from a flag that is merely set to 1.
      EXPECT_EQ(value, key == c.key ? 2u : 0u) << key;
    }
  }
}

TEST(MetricsTest, ConcurrentIncrementsAreNotLost) {
  Metrics m;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        m.IncParsed();
        m.IncEmitted();
        m.IncEmitted();
      }
    });
  }
  for (auto& th : threads) th.join();
  auto snap = m.Snapshot();
  // Four threads of 20000 rounds give 80000 parsed and, with two calls per round, 160000 emitted.
  // A lost update would leave either total short.
  EXPECT_EQ(snap["parsed"], uint64_t{kThreads} * kPerThread);
  EXPECT_EQ(snap["emitted"], uint64_t{2} * kThreads * kPerThread);
  EXPECT_EQ(snap["errors"], 0u);
}

}  // namespace
}  // namespace quillmarsh::ops
