/*
 * Exercises runChunks and chunkCount: indexes must run exactly once each, under overlapping
 * callers and when one throws, and a record count must round up to whole chunks.
 */
#include "ui/batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quillmarsh::ui {
namespace {

TEST(RunChunks, EveryChunkRunsExactlyOnceWhileJobsOverlap) {
  // Several callers at once, as concurrent parse requests are: each job's
  // chunks run once each, and a job returns only when all of them have.
  constexpr int kCallers = 6;
  const size_t kSizes[] = {0, 1, 2, 7, 64, 500};
  std::vector<std::thread> callers;
  std::atomic<int> bad{0};
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 20; ++round) {
        // Each caller starts at another size and moves on every round: caller 4 in round 3 takes
        // index 7 % 6 = 1, a single chunk, while its neighbours run jobs of other sizes.
        const size_t n = kSizes[(c + round) % std::size(kSizes)];
        std::vector<std::atomic<int>> hits(n);
        runChunks(n, [&](size_t i) { hits[i].fetch_add(1); });
        for (size_t i = 0; i < n; ++i) {
          if (hits[i].load() != 1) bad.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(RunChunks, AnExceptionReachesTheCallerAfterTheOtherChunks) {
  std::vector<std::atomic<int>> hits(100);
  EXPECT_THROW(runChunks(hits.size(),
                         [&](size_t i) {
                           hits[i].fetch_add(1);
                           if (i == 3) throw std::runtime_error("chunk 3");
                         }),
               std::runtime_error);
  // Chunk 3 counts its hit before it throws, so all 100 counters must read 1 although the call
  // itself failed.
  for (const auto& h : hits) EXPECT_EQ(h.load(), 1);
}

TEST(ChunkCount, CoversEveryRecord) {
  EXPECT_EQ(chunkCount(0), 0u);
  EXPECT_EQ(chunkCount(1), 1u);
  EXPECT_EQ(chunkCount(kRecordsPerChunk), 1u);
  EXPECT_EQ(chunkCount(kRecordsPerChunk + 1), 2u);
}

}  // namespace
}  // namespace quillmarsh::ui
