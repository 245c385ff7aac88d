/*
 * Takes capture sessions through recording, limits, stopping, clearing, listing, export and JSON
 * output. Most tests build input with Result, pass it to Append and compare what List, Stats or
 * the exports give back. Raws reduces listed events to their raw text so that order and selection
 * can be compared as plain strings, while ReadZip and DosTimes examine the archive bytes
 * independently of the code that wrote them. Start has to come before Append, because a session
 * that is not recording refuses events with ErrCaptureNotActive. The last test shares one session
 * between a reader and several writers.
 */
#include "ops/capture.h"

#include <zip.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lab/process.h"
#include "model/event.h"
#include "ops/zip.h"

namespace quillmarsh::ops {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Only a non-empty code attaches an event; otherwise Event stays unset and the captured event code
// is empty. Empty leef or ecs stands for a form the parser did not deliver.
lab::Result Result(std::string raw, std::string leef = "", std::string ecs = "",
                   std::string code = "") {
  lab::Result r;
  r.OK = true;
  r.Status = lab::ResultStatus::Parsed;
  r.Raw = std::move(raw);
  r.LEEF = std::move(leef);
  r.ECS = std::move(ecs);
  if (!code.empty()) {
    auto ev = model::NewEvent();
    ev->Code = std::move(code);
    r.Event = std::move(ev);
  }
  return r;
}

std::vector<std::string> Raws(const std::vector<CapturedEvent>& events) {
  std::vector<std::string> out;
  for (const CapturedEvent& e : events) out.push_back(e.Raw);
  return out;
}

std::vector<std::string> Numbers(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i <= to; ++i) v.push_back(std::to_string(i));
  return v;
}

// One archive entry as read back with libzip.
struct ReadEntry {
  std::string name;
  uint16_t method = 0;
  std::string data;
};

// Decodes the archive with libzip and copies each entry out, so the returned list does not depend
// on bytes. ZIP_CHECKCONS makes opening fail if the local and central headers disagree.
std::vector<ReadEntry> ReadZip(const std::string& bytes) {
  std::vector<ReadEntry> out;
  zip_error_t err;
  zip_error_init(&err);
  // The 0 leaves ownership of the buffer with the caller: libzip reads bytes in place, so the
  // string must stay alive and unchanged until zip_close.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  EXPECT_NE(src, nullptr);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(za, nullptr) << zip_error_strerror(&err);
  zip_error_fini(&err);
  if (za == nullptr) {
    // A failed open does not take over the source, so it must be released here. After a successful
    // open it belongs to the archive and zip_close releases it.
    zip_source_free(src);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    EXPECT_EQ(zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st), 0);
    // The string gets its full uncompressed size up front because zip_fread writes into existing
    // storage. The read below must return exactly that many bytes.
    ReadEntry e{st.name, st.comp_method, std::string(st.size, '\0')};
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
      EXPECT_EQ(zip_fread(f, e.data.data(), e.data.size()), static_cast<zip_int64_t>(st.size));
      zip_fclose(f);
    }
    out.push_back(std::move(e));
  }
  zip_close(za);
  return out;
}

// Reads a little-endian 16-bit value: the bytes 0x34 0x12 give 0x1234. Going through uint8_t
// prevents bytes above 0x7f from being sign-extended into the other half. The caller must make
// sure that at + 1 is inside the string.
uint16_t U16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

// The DOS modification time and date of every local and central header.
std::vector<std::pair<uint16_t, uint16_t>> DosTimes(const std::string& b) {
  std::vector<std::pair<uint16_t, uint16_t>> out;
  // Tries every offset instead of following header lengths. The furthest read is the central date
  // at i + 14 and i + 15, hence the bound of 16; both header types are longer than that, so no
  // complete header is missed.
  for (size_t i = 0; i + 16 <= b.size(); ++i) {
    // A local header has the time at offset 10 and the date at 12. The central header starts with
    // one more two-byte version field, which moves both by two.
    if (b.compare(i, 4, "PK\x03\x04") == 0) out.emplace_back(U16(b, i + 10), U16(b, i + 12));
    if (b.compare(i, 4, "PK\x01\x02") == 0) out.emplace_back(U16(b, i + 12), U16(b, i + 14));
  }
  return out;
}

TEST(CaptureTest, AppendBeforeStartIsRefused) {
  auto cap = NewCaptureSession(nullptr, 0);
  auto st = cap->Append("192.0.2.1", Result("a"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrCaptureNotActive));
  EXPECT_EQ(st.error().message(), "capture session not active");
  EXPECT_FALSE(cap->Active());
  EXPECT_EQ(cap->Stats().Count, 0);
}

TEST(CaptureTest, LimitMarksFullAndClearResumes) {
  auto cap = NewCaptureSession(nullptr, 3);
  cap->Start();
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(cap->Append("192.0.2.1", Result(std::to_string(i))).has_value()) << i;
    // Full is set by the append that takes the last place, not by the first one refused: with a
    // limit of 3 it turns true at i == 3.
    EXPECT_EQ(cap->Stats().Full, i == 3);
  }
  auto st = cap->Append("192.0.2.1", Result("4"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrCaptureFull));
  EXPECT_EQ(st.error().message(), "capture session full");

  CaptureStats s = cap->Stats();
  EXPECT_TRUE(s.Active);
  EXPECT_EQ(s.Count, 3);
  EXPECT_EQ(s.MaxEvents, 3);
  EXPECT_TRUE(s.Full);
  EXPECT_THAT(Raws(cap->List(0, 0)), ElementsAre("1", "2", "3"));

  // Clear drops the events and the full mark but leaves recording on, so the next Append works
  // without another Start.
  cap->Clear();
  s = cap->Stats();
  EXPECT_TRUE(s.Active);
  EXPECT_FALSE(s.Full);
  EXPECT_EQ(s.Count, 0);
  ASSERT_TRUE(cap->Append("192.0.2.1", Result("5")).has_value());
  EXPECT_THAT(Raws(cap->List(0, 0)), ElementsAre("5"));
}

TEST(CaptureTest, NoLimitKeepsRecording) {
  auto cap = NewCaptureSession(nullptr, 0);
  cap->Start();
  // A maximum of 0 means no limit. Full must therefore not come from comparing the count with the
  // maximum alone, as 2000 >= 0 would report a full session.
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(cap->Append("", Result("x")).has_value());
  CaptureStats s = cap->Stats();
  EXPECT_EQ(s.Count, 2000);
  EXPECT_EQ(s.MaxEvents, 0);
  EXPECT_FALSE(s.Full);
}

TEST(CaptureTest, StopKeepsEventsAndStartEmpties) {
  auto cap = NewCaptureSession(nullptr, 0);
  EXPECT_TRUE(cap->Stats().StartedAt.IsZero());
  cap->Start();
  const base::Time first = cap->Stats().StartedAt;
  EXPECT_FALSE(first.IsZero());
  ASSERT_TRUE(cap->Append("", Result("a")).has_value());
  cap->Stop();
  EXPECT_FALSE(cap->Active());
  // Stopping brings back the same refusal as before the first Start, while the events already
  // recorded remain listed.
  EXPECT_TRUE(cap->Append("", Result("b")).error().Is(ErrCaptureNotActive));
  EXPECT_THAT(Raws(cap->List(0, 0)), ElementsAre("a"));

  cap->Clear();  // recording stays off
  EXPECT_FALSE(cap->Active());

  // A second Start begins a new recording: it discards the events kept by Stop and takes a new
  // start time. The times are compared with LE since two close clock readings may be equal.
  cap->Start();
  EXPECT_TRUE(cap->Active());
  EXPECT_TRUE(cap->List(0, 0).empty());
  EXPECT_LE(first, cap->Stats().StartedAt);
}

TEST(CaptureTest, RecordsResultFields) {
  auto cap = NewCaptureSession(nullptr, 0);
  cap->Start();
  lab::Result passthrough;
  passthrough.OK = true;
  passthrough.Status = lab::ResultStatus::Passthrough;
  passthrough.Raw = "LEEF:2.0|V|P|1|id|src=1.2.3.4";
  passthrough.LEEF = passthrough.Raw;
  // The two clock readings enclose both appends, so the recorded times can be checked without
  // knowing their exact values.
  const base::Time before = base::Time::Now();
  ASSERT_TRUE(cap->Append("192.0.2.9", passthrough).has_value());
  ASSERT_TRUE(cap->Append("192.0.2.8", Result("<13>x", "LEEF:a", R"({"a":1})", "auth.x")).has_value());
  const base::Time after = base::Time::Now();

  auto events = cap->List(0, 0);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].PeerIP, "192.0.2.9");
  EXPECT_EQ(events[0].Status, "passthrough");
  EXPECT_EQ(events[0].EventCode, "");
  EXPECT_EQ(events[0].LEEF, "LEEF:2.0|V|P|1|id|src=1.2.3.4");
  EXPECT_EQ(events[0].ECS, "");
  EXPECT_LE(before, events[0].At);
  EXPECT_LE(events[1].At, after);
  EXPECT_EQ(events[1].EventCode, "auth.x");
  EXPECT_EQ(events[1].Raw, "<13>x");
  EXPECT_EQ(events[1].LEEF, "LEEF:a");
  EXPECT_EQ(events[1].ECS, R"({"a":1})");
}

TEST(CaptureTest, ListOffsetAndLimit) {
  auto cap = NewCaptureSession(nullptr, 0);
  cap->Start();
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(cap->Append("", Result(std::to_string(i))).has_value());
  struct Case {
    int64_t limit;
    int64_t offset;
    std::vector<std::string> want;
  };
  // The offset skips the oldest events first, then the limit keeps the newest of what is left, in
  // recording order. For {2, 5}, events 1 to 5 are skipped and the last two of 6 to 10 are 9 and
  // 10. For {6, 3}, seven events remain, so only event 4 is cut. Zero or negative values mean no
  // limit or no offset, and an offset at or past the end gives an empty list.
  const Case cases[] = {
      {3, 0, Numbers(8, 10)},  {0, 7, Numbers(8, 10)},  {20, 2, Numbers(3, 10)},
      {0, 0, Numbers(1, 10)},  {10, 0, Numbers(1, 10)}, {2, 5, Numbers(9, 10)},
      {-4, -3, Numbers(1, 10)}, {3, 10, {}},            {3, 1000, {}},
      {8, 3, Numbers(4, 10)},   {7, 3, Numbers(4, 10)}, {6, 3, Numbers(5, 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + "/" + std::to_string(c.offset));
    EXPECT_THAT(Raws(cap->List(c.limit, c.offset)), ElementsAreArray(c.want));
  }
}

TEST(CaptureTest, Exports) {
  auto cap = NewCaptureSession(nullptr, 0);
  cap->Start();
  ASSERT_TRUE(cap->Append("", Result("r1", "A", "")).has_value());
  ASSERT_TRUE(cap->Append("", Result("r2", "", "")).has_value());
  ASSERT_TRUE(cap->Append("", Result("r3", "B", "")).has_value());

  // The second event has no LEEF form and is left out without a blank line. Lines are joined with
  // a line feed between them and none at the end.
  EXPECT_EQ(cap->ExportLEEF().value_or("<error>"), "A\nB");
  EXPECT_EQ(cap->ExportRaw().value_or("<error>"), "r1\nr2\nr3");
  // An export is empty when no event has that form, even though the session holds three events.
  auto ecs = cap->ExportECS();
  ASSERT_FALSE(ecs.has_value());
  EXPECT_TRUE(ecs.error().Is(ErrCaptureEmpty));
  EXPECT_THAT(cap->AllLEEF(), ElementsAre("A", "B"));
  EXPECT_TRUE(cap->AllECS().empty());
}

TEST(CaptureTest, EmptyCaptureFailsEveryExport) {
  auto cap = NewCaptureSession(nullptr, 0);
  cap->Start();
  struct Case {
    std::string name;
    base::Result<std::string> got;
  };
  const Case cases[] = {
      {"raw", cap->ExportRaw()},
      {"leef", cap->ExportLEEF()},
      {"ecs", cap->ExportECS()},
      {"zip", cap->ExportZip()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.has_value());
    EXPECT_TRUE(c.got.error().Is(ErrCaptureEmpty));
    EXPECT_EQ(c.got.error().message(), "capture session empty");
  }
  // The All lists report the absence of events as an empty list, not as an error like the exports.
  EXPECT_TRUE(cap->AllLEEF().empty());
}

TEST(CaptureTest, ZipHoldsTheExportsThatExist) {
  const std::string doc1 = R"({"@timestamp":"2024-01-01T00:00:00.000Z","event":{"code":"a"}})";
  const std::string doc2 = R"({"@timestamp":"2024-01-01T00:00:01.000Z","event":{"code":"b"}})";
  struct Case {
    std::string name;
    std::vector<lab::Result> results;
    std::vector<std::string> want_names;
    std::vector<std::string> want_data;
  };
  // The LEEF file comes before the ECS file, and a form that no event has gets no entry at all. In
  // the first case r2 lacks LEEF and r3 lacks ECS, so each file holds two lines taken from
  // different events.
  const Case cases[] = {
      {"both",
       {Result("r1", "LEEF:1", doc1), Result("r2", "", doc2), Result("r3", "LEEF:3", "")},
       {"capture.leef.txt", "capture.ecs.jsonl"},
       {"LEEF:1\nLEEF:3", doc1 + "\n" + doc2}},
      {"leef only", {Result("r1", "LEEF:1", ""), Result("r2", "LEEF:2", "")},
       {"capture.leef.txt"}, {"LEEF:1\nLEEF:2"}},
      {"ecs only", {Result("r1", "", doc1)}, {"capture.ecs.jsonl"}, {doc1}},
      {"large and repetitive", {Result("r", std::string(1 << 20, 'L'), "")},
       {"capture.leef.txt"}, {std::string(1 << 20, 'L')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cap = NewCaptureSession(nullptr, 0);
    cap->Start();
    for (const lab::Result& r : c.results) ASSERT_TRUE(cap->Append("", r).has_value());
    auto zip = cap->ExportZip();
    ASSERT_TRUE(zip.has_value()) << zip.error().message();
    auto entries = ReadZip(*zip);
    ASSERT_EQ(entries.size(), c.want_names.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].name, c.want_names[i]);
      EXPECT_EQ(entries[i].method, ZIP_CM_DEFLATE);
      EXPECT_EQ(entries[i].data, c.want_data[i]);
    }
    // Zero time and date fields keep the moment of export out of the headers.
    for (auto [time, date] : DosTimes(*zip)) {
      EXPECT_EQ(time, 0);
      EXPECT_EQ(date, 0);
    }
    // Each entry has one local and one central header, so two entries give four pairs. Without
    // this count the loop above would also pass if no header were found.
    EXPECT_EQ(DosTimes(*zip).size(), 2 * entries.size());
  }
}

TEST(CaptureTest, BuildZipWithoutEntriesFails) {
  // BuildZip has its own error for an empty entry list; ExportZip on an empty session reports
  // ErrCaptureEmpty instead.
  auto zip = BuildZip({});
  ASSERT_FALSE(zip.has_value());
  EXPECT_EQ(zip.error().message(), "no export data");
}

TEST(CaptureTest, CatalogFillsMissingForms) {
  auto catalog = lab::defaultTaxonomyCatalog();
  ASSERT_NE(catalog, nullptr);
  auto ev = model::NewEvent();
  ev->SetSourceIdentity("openssh", "linux.openssh.auth_failed", "", "", "", "linux.openssh", "");
  ev->Message = "Failed password for root";
  ev->Created = base::Time::FromUnix(1700000000);
  ev->Source.IP = "203.0.113.5";
  // The expected text comes from encoding the same event directly, so the test follows the encoder
  // and checks only that Append fills in its output. This must happen before ev is moved into the
  // result below.
  const auto want = lab::EncodeOutputs(*ev, catalog.get(), {"leef", "ecs"});
  ASSERT_TRUE(want.contains("leef"));
  ASSERT_TRUE(want.contains("ecs"));

  lab::Result r;
  r.OK = true;
  r.Status = lab::ResultStatus::Parsed;
  r.Raw = "raw";
  r.Event = std::shared_ptr<const model::Event>(std::move(ev));

  struct Case {
    std::string name;
    std::shared_ptr<taxonomy::Catalog> catalog;
    std::string leef_in, ecs_in;
    std::string want_leef, want_ecs;
  };
  // Only an empty form is filled in; text that came with the result is kept unchanged. Without a
  // catalog both forms stay empty even though the event is present.
  const Case cases[] = {
      {"both missing", catalog, "", "", want.at("leef"), want.at("ecs")},
      {"leef kept", catalog, "LEEF:mine", "", "LEEF:mine", want.at("ecs")},
      {"ecs kept", catalog, "", R"({"mine":1})", want.at("leef"), R"({"mine":1})"},
      {"no catalog", nullptr, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lab::Result in = r;
    in.LEEF = c.leef_in;
    in.ECS = c.ecs_in;
    auto cap = NewCaptureSession(c.catalog, 0);
    cap->Start();
    ASSERT_TRUE(cap->Append("", in).has_value());
    auto events = cap->List(0, 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].LEEF, c.want_leef);
    EXPECT_EQ(events[0].ECS, c.want_ecs);
  }

  // A passthrough line has no event, so nothing is encoded for it.
  auto cap = NewCaptureSession(catalog, 0);
  cap->Start();
  lab::Result passthrough;
  passthrough.OK = true;
  passthrough.Status = lab::ResultStatus::Passthrough;
  passthrough.LEEF = "LEEF:2.0|V|P|1|id|";
  ASSERT_TRUE(cap->Append("", passthrough).has_value());
  EXPECT_EQ(cap->List(0, 0).at(0).ECS, "");
}

TEST(CaptureTest, JSONForms) {
  CapturedEvent e{base::Time::FromUnix(1700000000, 120000000), "192.0.2.1", "parsed",
                  "auth.x", "<13>a&b", "LEEF:2.0|x", R"({"a":"<"})"};
  std::string out;
  base::JsonWriter w(out);
  WriteJSON(w, e);
  EXPECT_EQ(out,
            R"({"at":"2023-11-14T22:13:20.12Z","peer_ip":"192.0.2.1","status":"parsed",)"
            R"("event_code":"auth.x","raw":"\u003c13\u003ea\u0026b","leef":"LEEF:2.0|x",)"
            R"("ecs":"{\"a\":\"\u003c\"}"})");

  struct Case {
    std::string name;
    CaptureStats stats;
    std::string want;
  };
  const Case cases[] = {
      {"never started", {},
       R"({"active":false,"started_at":"0001-01-01T00:00:00Z","count":0,"max_events":0,"full":false})"},
      {"running and full", {true, base::Time::FromUnix(1700000000), 3, 3, true},
       R"({"active":true,"started_at":"2023-11-14T22:13:20Z","count":3,"max_events":3,"full":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string s;
    base::JsonWriter sw(s);
    WriteJSON(sw, c.stats);
    EXPECT_EQ(s, c.want);
  }
}

TEST(CaptureTest, ConcurrentAppendsStopAtTheLimit) {
  constexpr int kLimit = 1000;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 400;
  auto cap = NewCaptureSession(nullptr, kLimit);
  cap->Start();
  std::atomic<int> ok{0}, full{0}, other{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    // Listing, exporting and reading the stats overlap with the writers on purpose; only the list
    // size can be checked while the contents are changing.
    while (!done.load()) {
      auto events = cap->List(50, 0);
      ASSERT_LE(events.size(), 50u);
      (void)cap->ExportLEEF();
      (void)cap->Stats();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        auto st = cap->Append("192.0.2.1", Result("r", "LEEF:x"));
        if (st) {
          ++ok;
        } else if (st.error().Is(ErrCaptureFull)) {
          ++full;
        } else {
          ++other;
        }
      }
    });
  }
  for (auto& th : writers) th.join();
  // The flag is set only after the writers have joined, so the reader keeps running through all
  // the appends.
  done = true;
  reader.join();
  // Four writers make 1600 attempts, of which exactly 1000 succeed and 600 are refused as full. If
  // the limit check and the insertion were separate steps, two threads could both take the last
  // place and the count would exceed the limit.
  EXPECT_EQ(ok.load(), kLimit);
  EXPECT_EQ(full.load(), kThreads * kPerThread - kLimit);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(cap->Stats().Count, kLimit);
  EXPECT_TRUE(cap->Stats().Full);
}

}  // namespace
}  // namespace quillmarsh::ops
