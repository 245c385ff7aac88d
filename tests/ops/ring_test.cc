/*
 * Checks a bounded ring of recent events: which entries survive, how they are shortened for
 * display and how they are written as JSON. Results built by Parsed go in through Push, and List
 * returns them oldest first. Identifiers start at 1 and keep rising when old entries drop out, so
 * comparing IDs with a Range shows exactly which pushes are still held. The last test repeats this
 * with several threads on one ring.
 */
#include "ops/ring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "model/event.h"

namespace quillmarsh::ops {
namespace {

lab::Result Parsed(std::string raw, std::string code = "auth.login_failure") {
  lab::Result r;
  r.OK = true;
  r.Status = lab::ResultStatus::Parsed;
  r.Raw = std::move(raw);
  // The two class values reappear as Family and ParserID in the listed entry.
  r.Class = {"linux", "linux.sshd"};
  auto ev = model::NewEvent();
  ev->Code = std::move(code);
  r.Event = std::move(ev);
  // Uses r.Raw because the raw parameter has already been moved from.
  r.LEEF = "LEEF:2.0|QuillMarsh|x|1|" + r.Raw;
  return r;
}

std::vector<int64_t> IDs(const std::vector<LiveEntry>& entries) {
  std::vector<int64_t> ids;
  for (const LiveEntry& e : entries) ids.push_back(e.ID);
  return ids;
}

// Both ends are included; a from above to gives an empty list.
std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

TEST(EventRingTest, FreshRingListsEmpty) {
  auto ring = NewEventRing(500);
  EXPECT_TRUE(ring->List(0).empty());
  EXPECT_TRUE(ring->List(10).empty());
}

TEST(EventRingTest, DropsOldestBeyondCapacity) {
  auto ring = NewEventRing(500);
  for (int i = 0; i < 501; ++i) ring->Push("192.0.2.1", Parsed("line"));
  // The push with ID 501 displaces ID 1, and the remaining entries keep their numbers.
  EXPECT_EQ(IDs(ring->List(0)), Range(2, 501));
}

TEST(EventRingTest, ListLimits) {
  auto ring = NewEventRing(500);
  for (int i = 0; i < 20; ++i) ring->Push("192.0.2.1", Parsed("line"));
  struct Case {
    int64_t limit;
    std::vector<int64_t> want;
  };
  // A positive limit selects the newest entries but leaves them in ascending order: 10 of 20 gives
  // 11 to 20. A limit above the number held, zero or a negative value gives everything.
  const Case cases[] = {
      {10, Range(11, 20)}, {1, {20}},           {20, Range(1, 20)},
      {1000, Range(1, 20)}, {0, Range(1, 20)}, {-3, Range(1, 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(IDs(ring->List(c.limit)), c.want);
  }
}

TEST(EventRingTest, NonPositiveCapacityKeepsNothing) {
  // Zero and negative capacities accept pushes without failing, yet store nothing.
  for (int64_t cap : {0, -1}) {
    SCOPED_TRACE(cap);
    auto ring = NewEventRing(cap);
    ring->Push("192.0.2.1", Parsed("a"));
    ring->Push("192.0.2.1", Parsed("b"));
    EXPECT_TRUE(ring->List(0).empty());
  }
}

TEST(EventRingTest, PreviewCutsAt200Bytes) {
  const std::string ellipsis = "\xe2\x80\xa6";
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const std::string euro = "\xe2\x82\xac";
  // The 200 counts bytes of the original text and the three-byte ellipsis comes on top, so a
  // shortened preview has 203 bytes. The cut ignores character boundaries and may leave invalid
  // UTF-8 in the preview.
  const Case cases[] = {
      {"empty", "", ""},
      {"exactly 200 bytes", std::string(200, 'a'), std::string(200, 'a')},
      {"201 bytes", std::string(201, 'a'), std::string(200, 'a') + ellipsis},
      {"1 MiB", std::string(1 << 20, 'b'), std::string(200, 'b') + ellipsis},
      // 199 ASCII bytes, then a three-byte character cut after its first byte.
      {"splits a character", std::string(199, 'c') + euro + "d",
       std::string(199, 'c') + "\xe2" + ellipsis},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ring = NewEventRing(5);
    lab::Result r = Parsed(c.text);
    // Replaces the LEEF text made by Parsed, whose prefix would shift the cut, so both previews
    // can be compared with the same expected string.
    r.LEEF = c.text;
    ring->Push("192.0.2.1", r);
    auto entries = ring->List(0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].LEEFPreview, c.want);
    EXPECT_EQ(entries[0].RawPreview, c.want);
  }
}

TEST(EventRingTest, EntryFields) {
  auto ring = NewEventRing(5);
  const base::Time before = base::Time::Now();
  ring->Push("192.0.2.7", Parsed("<38>sshd: x", "auth.login_failure"));

  lab::Result passthrough;
  passthrough.OK = true;
  passthrough.Status = lab::ResultStatus::Passthrough;
  passthrough.Raw = "LEEF:2.0|V|P|1|id|";
  passthrough.LEEF = passthrough.Raw;
  ring->Push("", passthrough);
  const base::Time after = base::Time::Now();

  auto entries = ring->List(0);
  ASSERT_EQ(entries.size(), 2u);
  const LiveEntry& p = entries[0];
  EXPECT_EQ(p.ID, 1);
  EXPECT_EQ(p.PeerIP, "192.0.2.7");
  EXPECT_EQ(p.Status, "parsed");
  EXPECT_EQ(p.EventCode, "auth.login_failure");
  EXPECT_EQ(p.Family, "linux");
  EXPECT_EQ(p.ParserID, "linux.sshd");
  EXPECT_EQ(p.RawPreview, "<38>sshd: x");
  EXPECT_LE(before, p.At);
  EXPECT_LE(p.At, after);
  // The entry time is held in UTC, whatever the local zone is.
  EXPECT_EQ(p.At.Offset(), 0);

  // With neither event nor class in the result, the fields derived from them are empty strings,
  // but the entry still takes the next ID.
  const LiveEntry& t = entries[1];
  EXPECT_EQ(t.ID, 2);
  EXPECT_EQ(t.Status, "passthrough");
  EXPECT_EQ(t.EventCode, "");
  EXPECT_EQ(t.Family, "");
  EXPECT_EQ(t.LEEFPreview, "LEEF:2.0|V|P|1|id|");
}

TEST(EventRingTest, EntryJSON) {
  struct Case {
    std::string name;
    LiveEntry entry;
    std::string want;
  };
  const Case cases[] = {
      {"every key written even when empty",
       {3, base::Time::FromUnix(1700000000, 500000000), "", "", "", "", "", "", ""},
       R"({"id":3,"at":"2023-11-14T22:13:20.5Z","peer_ip":"","status":"","event_code":"","family":"","parser_id":"","leef_preview":"","raw_preview":""})"},
      {"escapes and a split character",
       {1, base::Time::FromUnix(0, 0, 3600), "192.0.2.1", "parsed", "c", "f", "p",
        "a\xe2\xe2\x80\xa6", "<134>x&y"},
       R"({"id":1,"at":"1970-01-01T00:00:00Z","peer_ip":"192.0.2.1","status":"parsed","event_code":"c","family":"f","parser_id":"p","leef_preview":"a\ufffd…","raw_preview":"\u003c134\u003ex\u0026y"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    base::JsonWriter w(out);
    WriteJSON(w, c.entry);
    EXPECT_EQ(out, c.want);
  }
}

TEST(EventRingTest, ConcurrentPushesKeepIdentifiersInOrder) {
  auto ring = NewEventRing(100);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      auto entries = ring->List(0);
      ASSERT_LE(entries.size(), 100u);
      for (size_t i = 1; i < entries.size(); ++i) {
        // Every snapshot must have consecutive IDs. A gap or a swap would mean that numbering an
        // entry and storing it are not one step.
        ASSERT_EQ(entries[i].ID, entries[i - 1].ID + 1);
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) ring->Push("192.0.2.1", Parsed("line"));
    });
  }
  for (auto& th : writers) th.join();
  done = true;
  reader.join();
  // 4 * 2000 pushes end at ID 8000, so a ring of 100 holds 7901 to 8000.
  EXPECT_EQ(IDs(ring->List(0)), Range(kThreads * kPerThread - 99, kThreads * kPerThread));
}

}  // namespace
}  // namespace quillmarsh::ops
