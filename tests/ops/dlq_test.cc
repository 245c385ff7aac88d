/*
 * Exercises the DLQ writer, which appends rejected lines to a file as one JSON object per line.
 * Write samples its input: the first entry and every tenth after it go on to the file, where a
 * size limit may still hold them back. Skipped entries count as success, so the tests look at the
 * file itself to learn what was written. Each test works in its own temporary directory and reads
 * the lines back through a JSON parser.
 */
#include "ops/dlq.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "temp_dir.h"

namespace quillmarsh::ops {
namespace {

using testing::ReadLines;
using testing::TempDir;
using json = nlohmann::json;

// The time is left unset, so the stamp found in the file has to come from Write.
DLQEntry Entry(std::string raw) {
  DLQEntry e;
  e.Reason = "empty line";
  e.PeerIP = "192.0.2.1";
  e.Raw = std::move(raw);
  return e;
}

std::vector<json> ReadEntries(const std::string& path) {
  std::vector<json> out;
  for (const std::string& line : ReadLines(path)) {
    // With exceptions switched off, a broken line gives a discarded value. That fails the check
    // below and shows the line, where a throw would end the test.
    json j = json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << line;
    out.push_back(j);
  }
  return out;
}

TEST(DLQTest, EmptyPathWritesNothing) {
  TempDir dir;
  auto dlq = NewDLQ("", 0);
  // Twelve writes include two sampled ones, the first and the eleventh, so an empty directory
  // cannot be explained by sampling alone.
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(dlq->Write(Entry("x")).has_value());
  EXPECT_TRUE(std::filesystem::is_empty(dir.File("")));
}

// Out of 25 writes, numbers 1, 11 and 21 reach the file. The other 22 are dropped and still return
// success.
TEST(DLQTest, KeepsOneEntryInTen) {
  TempDir dir;
  const std::string path = dir.File("dlq.jsonl");
  auto dlq = NewDLQ(path, 0);
  for (int i = 1; i <= 25; ++i) {
    ASSERT_TRUE(dlq->Write(Entry("line-" + std::to_string(i))).has_value());
  }
  std::vector<std::string> raws;
  for (const json& j : ReadEntries(path)) raws.push_back(j.value("raw", ""));
  EXPECT_THAT(raws, ::testing::ElementsAre("line-1", "line-11", "line-21"));
}

TEST(DLQTest, StampsTimeAndCreatesFileWith0640) {
  TempDir dir;
  const std::string path = dir.File("dlq.jsonl");
  // The mask is fixed so the result does not depend on the caller's environment; 022 takes nothing
  // away from 0640. It applies to the whole process and is restored once the file has been
  // created.
  const mode_t old_mask = ::umask(022);
  auto dlq = NewDLQ(path, 0);
  const base::Time before = base::Time::Now();
  ASSERT_TRUE(dlq->Write(Entry("<13>hello")).has_value());
  const base::Time after = base::Time::Now();
  ::umask(old_mask);

  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The & 0777 removes the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  auto entries = ReadEntries(path);
  ASSERT_EQ(entries.size(), 1u);
  const std::string at = entries[0].value("at", "");
  EXPECT_TRUE(at.ends_with("Z")) << at;
  auto parsed = base::Time::ParseRFC3339(at);
  ASSERT_TRUE(parsed.has_value()) << at;
  // The stamp needs sub-second precision to pass reliably: cut down to whole seconds, it would
  // usually fall before the first clock reading.
  EXPECT_LE(before, *parsed);
  EXPECT_LE(*parsed, after);
}

// The limit is compared with the size before the write. A file of exactly 100 bytes still takes
// one more entry and may end up above the limit, while one of 150 bytes takes none.
TEST(DLQTest, SizeLimit) {
  struct Case {
    std::string name;
    size_t existing;  // bytes already in the file
    int64_t max_size;
    bool want_written;
  };
  const Case cases[] = {
      {"past the limit", 150, 100, false},
      {"exactly at the limit", 100, 100, true},
      {"below the limit", 50, 100, true},
      {"no limit", 150, 0, true},
      {"negative means no limit", 150, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("dlq.jsonl");
    std::ofstream(path) << std::string(c.existing, 'x');
    // A new writer per case makes its only write the first one, which is always sampled, so just
    // the size decides the outcome.
    auto dlq = NewDLQ(path, c.max_size);
    ASSERT_TRUE(dlq->Write(Entry("payload")).has_value());
    // Write reports success in either case, so growth of the file is the only sign that the entry
    // was stored.
    const auto size = std::filesystem::file_size(path);
    EXPECT_EQ(size > c.existing, c.want_written) << size;
  }
}

TEST(DLQTest, RecreatesFileAfterDeleteEvenPastTheLimit) {
  TempDir dir;
  const std::string path = dir.File("dlq.jsonl");
  std::ofstream(path) << std::string(150, 'x');
  auto dlq = NewDLQ(path, 100);
  ASSERT_TRUE(dlq->Write(Entry("first")).has_value());  // sampled, but the file is too big
  EXPECT_EQ(std::filesystem::file_size(path), 150u);

  std::filesystem::remove(path);
  // Entries 2 to 10 are skipped by sampling. Entry 11 is the next sampled one; it finds no file,
  // so the old 150 bytes no longer count, and a new file is created.
  for (int i = 2; i <= 11; ++i) {
    ASSERT_TRUE(dlq->Write(Entry("entry-" + std::to_string(i))).has_value());
  }
  auto entries = ReadEntries(path);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].value("raw", ""), "entry-11");
}

// The parent directory does not exist and is not created. Construction gives no error; the failure
// shows at the first sampled write.
TEST(DLQTest, OpenFailureIsReturned) {
  TempDir dir;
  auto dlq = NewDLQ(dir.File("missing/dlq.jsonl"), 0);
  auto st = dlq->Write(Entry("x"));
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("open "));
  // Only the sampled entries try the file; the next nine are skipped quietly.
  EXPECT_TRUE(dlq->Write(Entry("x")).has_value());
}

TEST(DLQTest, EntryJSON) {
  const base::Time at = base::Time::FromUnix(1700000000, 123450000);
  struct Case {
    std::string name;
    DLQEntry entry;
    std::string want;
  };
  const Case cases[] = {
      {"priority escaped, classification left out",
       {at, "empty line", "192.0.2.1", "<13>hello", "", ""},
       R"({"at":"2023-11-14T22:13:20.12345Z","reason":"empty line","peer_ip":"192.0.2.1","raw":"\u003c13\u003ehello"})"},
      {"classified",
       {at, "bad", "10.0.0.1", "a&b", "linux", "linux.sshd"},
       R"({"at":"2023-11-14T22:13:20.12345Z","reason":"bad","peer_ip":"10.0.0.1","raw":"a\u0026b","family":"linux","parser_id":"linux.sshd"})"},
      {"parser id alone",
       {at, "r", "", "x", "", "p"},
       R"({"at":"2023-11-14T22:13:20.12345Z","reason":"r","peer_ip":"","raw":"x","parser_id":"p"})"},
      {"invalid UTF-8 and control bytes",
       {base::Time::FromUnix(0), "r", "", std::string("a\xff\x00\n", 4), "", ""},
       R"({"at":"1970-01-01T00:00:00Z","reason":"r","peer_ip":"","raw":"a\ufffd\u0000\n"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    base::JsonWriter w(out);
    WriteJSON(w, c.entry);
    EXPECT_EQ(out, c.want);
  }
}

TEST(DLQTest, ConcurrentWritersNeverTearLines) {
  TempDir dir;
  const std::string path = dir.File("dlq.jsonl");
  auto dlq = NewDLQ(path, 0);
  constexpr int kThreads = 6;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // start.
    threads.emplace_back([&, t] {
      // Large payloads make a torn or interleaved write visible.
      const std::string raw(16384, static_cast<char>('a' + t));
      for (int i = 0; i < kPerThread; ++i) (void)dlq->Write(Entry(raw));
    });
  }
  for (auto& th : threads) th.join();

  auto lines = ReadLines(path);
  // The sample count is shared by all threads: 1200 writes leave exactly 120 lines, whichever
  // threads they come from.
  ASSERT_EQ(lines.size(), size_t{kThreads * kPerThread / 10});
  for (const std::string& line : lines) {
    json j = json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line.substr(0, 80);
    const std::string raw = j.value("raw", "");
    ASSERT_EQ(raw.size(), 16384u);
    // Every payload repeats a single letter, so a second letter in a line would mean that two
    // writes were mixed.
    EXPECT_EQ(raw, std::string(16384, raw[0]));
  }
}

}  // namespace
}  // namespace quillmarsh::ops
