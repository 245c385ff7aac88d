/*
 * Exercises the shadow writer, which appends lines to a file that it opens on creation and holds
 * until Close. Creation can fail, so each test checks the returned value before using the writer.
 * The tests then read the file back to confirm its content, its mode and that lines from several
 * threads stay whole.
 */
#include "ops/shadow.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace quillmarsh::ops {
namespace {

using testing::ReadFile;
using testing::ReadLines;
using testing::TempDir;

// With an empty path there is no file behind the writer, so writing succeeds even after Close.
TEST(ShadowWriterTest, EmptyPathAcceptsLinesAndWritesNothing) {
  TempDir dir;
  auto shadow = NewShadowWriter("");
  ASSERT_TRUE(shadow.has_value());
  EXPECT_TRUE((*shadow)->WriteLine("LEEF:2.0|x").has_value());
  (*shadow)->Close();
  EXPECT_TRUE((*shadow)->WriteLine("after close").has_value());
  EXPECT_TRUE(std::filesystem::is_empty(dir.File("")));
}

TEST(ShadowWriterTest, AppendsLinesToExistingFile) {
  TempDir dir;
  const std::string path = dir.File("shadow.log");
  std::ofstream(path) << "old\n";
  auto shadow = NewShadowWriter(path);
  ASSERT_TRUE(shadow.has_value());
  ASSERT_TRUE((*shadow)->WriteLine("LEEF:2.0|a").has_value());
  // An empty line is still a line and adds a lone newline, seen as the doubled \n in the expected
  // text.
  ASSERT_TRUE((*shadow)->WriteLine("").has_value());
  ASSERT_TRUE((*shadow)->WriteLine(R"({"@timestamp":"x"})").has_value());
  EXPECT_EQ(ReadFile(path), "old\nLEEF:2.0|a\n\n{\"@timestamp\":\"x\"}\n");
}

TEST(ShadowWriterTest, CreatesFileWith0640) {
  TempDir dir;
  const std::string path = dir.File("shadow.log");
  const mode_t old_mask = ::umask(022);
  // The file is created by this call, so the fixed mask is needed only around it.
  auto shadow = NewShadowWriter(path);
  ::umask(old_mask);
  ASSERT_TRUE(shadow.has_value());
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// The file is opened on creation, so a missing parent directory is reported there and not at the
// first write.
TEST(ShadowWriterTest, OpenFailureIsReturned) {
  TempDir dir;
  auto shadow = NewShadowWriter(dir.File("missing/shadow.log"));
  ASSERT_FALSE(shadow.has_value());
  EXPECT_THAT(shadow.error().message(), ::testing::StartsWith("open "));
}

TEST(ShadowWriterTest, WriteAfterCloseFails) {
  TempDir dir;
  const std::string path = dir.File("shadow.log");
  auto shadow = NewShadowWriter(path);
  ASSERT_TRUE(shadow.has_value());
  ASSERT_TRUE((*shadow)->WriteLine("kept").has_value());
  (*shadow)->Close();
  // With a real file, writing after Close returns an error, and the text written earlier stays
  // intact.
  auto st = (*shadow)->WriteLine("lost");
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("file already closed"));
  EXPECT_EQ(ReadFile(path), "kept\n");
}

TEST(ShadowWriterTest, ConcurrentLinesNeverInterleave) {
  TempDir dir;
  const std::string path = dir.File("shadow.log");
  auto shadow = NewShadowWriter(path);
  ASSERT_TRUE(shadow.has_value());
  constexpr int kThreads = 6;
  constexpr int kPerThread = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string line(8192, static_cast<char>('a' + t));
      for (int i = 0; i < kPerThread; ++i) (void)(*shadow)->WriteLine(line);
    });
  }
  for (auto& th : threads) th.join();

  std::map<char, int> per_thread;
  auto lines = ReadLines(path);
  // Nothing is sampled here, so all 1800 lines must be present.
  ASSERT_EQ(lines.size(), size_t{kThreads * kPerThread});
  for (const std::string& line : lines) {
    // Each thread writes one repeated letter, so a line mixing two writes would differ from its
    // first letter repeated 8192 times.
    ASSERT_EQ(line, std::string(8192, line[0]));
    ++per_thread[line[0]];
  }
  // 1800 lines at 300 per letter also means that all six threads are represented.
  for (const auto& [c, n] : per_thread) EXPECT_EQ(n, kPerThread) << c;
}

}  // namespace
}  // namespace quillmarsh::ops
