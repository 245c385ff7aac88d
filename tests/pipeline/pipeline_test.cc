#include "pipeline/pipeline.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "encode/cef/cef.h"
#include "encode/leef/leef.h"
#include "forwarder/sink.h"
#include "ops/capture.h"
#include "ops/dlq.h"
#include "ops/metrics.h"
#include "ops/ring.h"
#include "ops/shadow.h"
#include "taxonomy/catalog.h"

namespace quillmarsh::pipeline {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAreArray;
using Line = std::pair<std::string, std::string>;  // format, text

// Env uses this as the receive time and the direct lab calls use it as IngestedAt, so both paths
// work from the same time and their output can be compared as text.
const base::Time kReceived = *base::Time::ParseRFC3339("2024-03-01T08:15:00Z");
constexpr const char* kPeer = "192.0.2.7";

const std::string kSSH =
    "<38>1 2024-03-01T08:15:00Z web01 sshd 4242 - - Failed password for root from 203.0.113.5 "
    "port 51000 ssh2";
// This line has a valid syslog header but no parser claims its body, so it counts as unknown and
// is still emitted.
const std::string kUnknown = "<13>1 2024-03-01T08:15:00Z app01 myapp - - cache warmed";
const std::string kLEEF = "LEEF:2.0|Acme|Box|1.0|evt|src=192.0.2.1";
const std::string kECS =
    R"({"@timestamp":"2024-03-01T08:15:00.000Z","event":{"code":"x"},"message":"hi"})";
const std::string kFilterPass =
    "<134>2024-03-01T08:15:00Z fw01 filterlog[45871]: 5,,,02f4bab031b57d1e30553ce08e0ec131,igb0,"
    "match,pass,in,4,0x0,,64,12345,0,DF,6,tcp,60,198.51.100.7,192.0.2.10,51234,22,0,S,1234567890,"
    ",64240,,mss";
// Differs from kFilterPass in one field, block instead of pass, so a different outcome can come
// from nothing but the action.
const std::string kFilterBlock =
    "<134>2024-03-01T08:15:00Z fw01 filterlog[45871]: 5,,,02f4bab031b57d1e30553ce08e0ec131,igb0,"
    "match,block,in,4,0x0,,64,12345,0,DF,6,tcp,60,198.51.100.7,192.0.2.10,51234,22,0,S,1234567890,"
    ",64240,,mss";

// Records every line; fails every write when told to.
class RecordingSink : public forwarder::Sink {
 public:
  explicit RecordingSink(bool fail = false) : fail_(fail) {}
  base::Status Write(std::string_view format, std::string_view line) override {
    // Handlers may run on several threads at once, and they share one sink.
    std::lock_guard lock(mu_);
    // The line is stored before the failure is reported, so Lines() on a failing sink counts the
    // attempts.
    lines_.emplace_back(format, line);
    if (fail_) return base::Fail("sink down");
    return base::Ok();
  }
  base::Status Close() override { return base::Ok(); }
  // Returns a copy made under the lock, so the caller can sort or walk it while writes go on.
  std::vector<Line> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  const bool fail_;
  std::mutex mu_;
  std::vector<Line> lines_;
};

// A file that does not exist gives an empty list, the same as an empty file. Binary mode keeps the
// bytes as written, and empty lines are kept as entries.
std::vector<std::string> ReadLines(const std::filesystem::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

pipeline::Envelope Env(std::string payload) {
  pipeline::Envelope env;
  env.ReceivedAt = kReceived;
  env.Listener = "udp";
  env.PeerIP = kPeer;
  env.Bytes = static_cast<int64_t>(payload.size());
  env.Payload = std::move(payload);
  return env;
}

// Every store of the application pipeline, real ones, writing into a
// private temporary directory.
class PipelineTest : public testing::Test {
 protected:
  // Also called from inside test bodies to start again with empty stores, so it must work when the
  // members are already set and the directory is still there.
  void SetUp() override {
    // The process id and the test name keep test processes that run at the same time out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("qm_pipeline_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    // Old files go first; otherwise lines from an earlier run or an earlier SetUp in the same test
    // would be counted again.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto shadow = ops::NewShadowWriter((dir_ / "shadow.log").string());
    ASSERT_TRUE(shadow.has_value()) << shadow.error().message();
    shadow_ = *shadow;
    catalog_ = lab::defaultTaxonomyCatalog();
    ASSERT_NE(catalog_, nullptr);
    metrics_ = std::make_shared<ops::Metrics>();
    dlq_ = ops::NewDLQ((dir_ / "dlq.jsonl").string(), 0);
    ring_ = ops::NewEventRing(100);
    // No catalog: the capture keeps exactly the forms the result carried.
    capture_ = ops::NewCaptureSession(nullptr, 0);
    // A session that is not running records nothing, so without this call the capture checks would
    // see zero.
    capture_->Start();
    multi_ = forwarder::NewMulti();
    sink_ = std::make_shared<RecordingSink>();
    // One sink serves the three formats, so Lines() shows the order across formats, not just
    // within one.
    for (const char* f : {"leef", "cef", "ecs"}) multi_->Add(f, sink_);
  }
  void TearDown() override {
    // The writer is closed before its directory is removed.
    shadow_->Close();
    std::filesystem::remove_all(dir_);
  }

  // The Config is a fresh object that points at the shared stores. A test may change its fields
  // freely, but what a pipeline writes lands in the fixture's members. DropPassFilter keeps its
  // default here.
  Config Full(std::vector<std::string> formats) const {
    Config c;
    c.Taxonomy = catalog_;
    c.Metrics = metrics_;
    c.DLQ = dlq_;
    c.Shadow = shadow_;
    c.Forwarder = multi_;
    c.EventRing = ring_;
    c.Capture = capture_;
    c.Formats = std::move(formats);
    c.RedactPassword = true;
    return c;
  }

  std::map<std::string, uint64_t> Counters() const { return metrics_->Snapshot(); }
  // The file is read while the writer is still open, so these checks rely on a line having reached
  // the file by the time Handle returns.
  std::vector<std::string> Shadow() const { return ReadLines(dir_ / "shadow.log"); }
  std::vector<std::string> DLQ() const { return ReadLines(dir_ / "dlq.jsonl"); }

  std::filesystem::path dir_;
  std::shared_ptr<taxonomy::Catalog> catalog_;
  std::shared_ptr<ops::Metrics> metrics_;
  std::shared_ptr<ops::DLQ> dlq_;
  std::shared_ptr<ops::ShadowWriter> shadow_;
  std::shared_ptr<ops::EventRing> ring_;
  std::shared_ptr<ops::CaptureSession> capture_;
  std::shared_ptr<forwarder::Multi> multi_;
  std::shared_ptr<RecordingSink> sink_;
};

// Tests compare this with the whole snapshot, so an additional counter fails them as much as a
// wrong number does. The argument order is parsed, unknown, errors, dropped, emitted.
std::map<std::string, uint64_t> Want(uint64_t parsed, uint64_t unknown, uint64_t errors,
                                     uint64_t dropped, uint64_t emitted) {
  return {{"parsed", parsed},
          {"unknown", unknown},
          {"errors", errors},
          {"dropped", dropped},
          {"emitted", emitted}};
}

// One payload through the full application pipeline: the counters, what the
// live ring and the capture recorded, and which formats reached the sinks.
TEST_F(PipelineTest, CounterTable) {
  struct Case {
    const char* name;
    std::string payload;
    // Names are matched exactly: " leef" with its blank and "ECS" in capitals select nothing. An
    // empty list falls back to LEEF, but a list of unmatched names does not, so that row counts
    // one parsed line and emits none.
    std::vector<std::string> formats;
    // A dropped pass has already been parsed, so its row counts under both parsed and dropped.
    bool dropPass;
    std::map<std::string, uint64_t> counters;
    bool recorded;                     // in the live ring and the capture
    std::vector<std::string> emitted;  // formats that reached the sinks
  };
  // clang-format off
  const Case cases[] = {
      // name, payload, formats, drop pass, counters (parsed, unknown, errors, dropped,
      // emitted), recorded, formats emitted
      {"parsed, all formats", kSSH, {"leef", "cef", "ecs"}, false, Want(1, 0, 0, 0, 3),
       true, {"leef", "cef", "ecs"}},
      {"parsed, leef and ecs", kSSH, {"leef", "ecs"}, false, Want(1, 0, 0, 0, 2),
       true, {"leef", "ecs"}},
      {"parsed, no formats: LEEF only", kSSH, {}, false, Want(1, 0, 0, 0, 1),
       true, {"leef"}},
      {"parsed, names not exact", kSSH, {" leef", "ECS"}, false, Want(1, 0, 0, 0, 0),
       true, {}},
      {"unknown source", kUnknown, {"cef"}, false, Want(0, 1, 0, 0, 1),
       true, {"cef"}},
      {"LEEF passthrough", "  " + kLEEF + "  ", {"leef"}, false, Want(1, 0, 0, 0, 1),
       true, {"leef"}},
      {"ECS passthrough, no formats", kECS, {}, false, Want(1, 0, 0, 0, 1),
       true, {"ecs"}},
      {"pass filter drops a pass", kFilterPass, {"leef"}, true, Want(1, 0, 0, 1, 0),
       false, {}},
      {"pass filter off", kFilterPass, {"leef"}, false, Want(1, 0, 0, 0, 1),
       true, {"leef"}},
      {"pass filter keeps a block", kFilterBlock, {"leef"}, true, Want(1, 0, 0, 0, 1),
       true, {"leef"}},
      {"white space only", " \t \r\n", {"leef"}, true, Want(0, 0, 1, 0, 0),
       false, {}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();  // every case starts with fresh, empty stores
    SetUp();
    Config cfg = Full(c.formats);
    cfg.DropPassFilter = c.dropPass;
    New(cfg)->Handle(Env(c.payload));

    EXPECT_EQ(Counters(), c.counters);
    EXPECT_EQ(ring_->List(0).size(), c.recorded ? 1u : 0u);
    EXPECT_EQ(capture_->Stats().Count, c.recorded ? 1 : 0);
    std::vector<std::string> formats;
    for (const auto& [format, line] : sink_->Lines()) formats.push_back(format);
    // The order of the formats is left open here; the batch tests below fix it.
    EXPECT_THAT(formats, UnorderedElementsAreArray(c.emitted));
    // The shadow file gets one line for each emitted format, and none for a dropped or failed
    // payload.
    EXPECT_EQ(Shadow().size(), c.emitted.size());
    // front() must not be called on an empty list, which is what the unrecorded rows give.
    if (c.recorded) {
      EXPECT_EQ(ring_->List(0).front().PeerIP, kPeer);
      EXPECT_EQ(capture_->List(0, 0).front().PeerIP, kPeer);
    }
  }
}

TEST_F(PipelineTest, BlankPayloadGoesToTheDeadLetterFileUntrimmed) {
  New(Full({"leef"}))->Handle(Env("  \t "));
  EXPECT_EQ(Counters(), Want(0, 0, 1, 0, 0));
  std::vector<std::string> lines = DLQ();
  ASSERT_EQ(lines.size(), 1u);
  auto entry = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(entry["reason"], "empty line");
  // The raw text keeps its blanks, although trimming is what showed the payload to be empty.
  EXPECT_EQ(entry["raw"], "  \t ");
  EXPECT_EQ(entry["peer_ip"], kPeer);
  // A missing family and an empty one are both accepted, because value() supplies an empty string
  // when the key is absent.
  EXPECT_TRUE(entry.value("family", "").empty());
  EXPECT_THAT(ring_->List(0), IsEmpty());
  EXPECT_THAT(sink_->Lines(), IsEmpty());

  // Without a dead-letter queue the failure is only counted.
  Config cfg = Full({"leef"});
  cfg.DLQ = nullptr;
  New(cfg)->Handle(Env(""));
  // Two errors, because the second pipeline counts into the same metrics as the first.
  EXPECT_EQ(Counters(), Want(0, 0, 2, 0, 0));
}

// Both formats are configured, yet a passthrough record leaves once, in its own format: three
// payloads give three lines, not six.
TEST_F(PipelineTest, PassthroughLeavesUnchanged) {
  const std::string withHeader = "<14>1 2024-03-01T08:15:00Z web01 qradar - - " + kLEEF;
  New(Full({"leef", "ecs"}))->Handle(Env("  " + kLEEF + "\t"));
  New(Full({"leef", "ecs"}))->Handle(Env(withHeader));
  New(Full({"leef", "ecs"}))->Handle(Env(kECS));
  // The record leaves as it arrived: trimmed, without the syslog header.
  EXPECT_THAT(sink_->Lines(),
              ElementsAre(Pair("leef", kLEEF), Pair("leef", kLEEF), Pair("ecs", kECS)));
  EXPECT_THAT(Shadow(), ElementsAre(kLEEF, kLEEF, kECS));
  EXPECT_EQ(Counters(), Want(3, 0, 0, 0, 3));
  auto live = ring_->List(0);
  ASSERT_EQ(live.size(), 3u);
  // The three entries are all passthrough records, so the check holds whichever end of the ring
  // List starts from.
  EXPECT_EQ(live[0].Status, "passthrough");
}

TEST_F(PipelineTest, TwoFormatsGiveTwoShadowLines) {
  New(Full({"leef", "ecs"}))->Handle(Env(kSSH));
  EXPECT_EQ(Counters(), Want(1, 0, 0, 0, 2));
  std::vector<std::string> shadow = Shadow();
  ASSERT_EQ(shadow.size(), 2u);
  // Sorting makes the positions predictable: L comes before the opening brace in ASCII, so the
  // LEEF line is first.
  std::sort(shadow.begin(), shadow.end());
  EXPECT_TRUE(shadow[0].starts_with("LEEF:2.0|")) << shadow[0];
  EXPECT_TRUE(shadow[1].starts_with(R"({"@timestamp":)")) << shadow[1];
  std::vector<Line> sent = sink_->Lines();
  // Pairs sort by format name, which puts ecs before leef. That is the reverse of the shadow
  // order, hence the crossed indexes in the next check.
  std::sort(sent.begin(), sent.end());
  EXPECT_THAT(sent, ElementsAre(Pair("ecs", shadow[1]), Pair("leef", shadow[0])));
  // Password redaction is on in the application pipeline.
  EXPECT_THAT(shadow[0], testing::HasSubstr("desc=[REDACTED]"));
}

TEST_F(PipelineTest, EmptyFormatsEmitLEEFWhileTheResultHoldsAll) {
  New(Full({}))->Handle(Env(kSSH));
  std::vector<Line> sent = sink_->Lines();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "leef");
  // The capture without a catalog keeps what the lab result carried.
  auto captured = capture_->List(0, 0);
  ASSERT_EQ(captured.size(), 1u);
  // ECS was not among the lines sent, so this form can only come from the result itself.
  EXPECT_FALSE(captured[0].ECS.empty());
  EXPECT_EQ(captured[0].LEEF, sent[0].second);

  lab::Options o;
  o.IngestedAt = kReceived;
  o.Taxonomy = catalog_;
  o.RedactPassword = true;
  // The options match those of the pipeline: same time, catalog and redaction. The LEEF text must
  // then be identical, while the CEF form is there even though it was not sent.
  lab::Result r = lab::ProcessLine(kSSH, o);
  EXPECT_FALSE(r.CEF.empty());
  EXPECT_EQ(r.LEEF, sent[0].second);
}

TEST_F(PipelineTest, WithoutCatalogOutputsAreEncodedWithoutOne) {
  Config cfg = Full({"leef"});
  cfg.Taxonomy = nullptr;
  New(cfg)->Handle(Env(kSSH));
  std::vector<Line> sent = sink_->Lines();
  ASSERT_EQ(sent.size(), 1u);
  // The lab still maps the event with the built-in catalog; only the
  // output encoding goes without catalog hints.
  lab::Options o;
  o.IngestedAt = kReceived;
  o.RedactPassword = true;
  // No catalog is set in the options, which leaves the lab to its built-in one, just as the
  // pipeline without a Taxonomy does.
  lab::Result r = lab::ProcessLine(kSSH, o);
  ASSERT_NE(r.Event, nullptr);
  EXPECT_EQ(sent[0].second, encode::leef::Encode(*r.Event, nullptr));
  // This shows that the catalog changes the LEEF text for this event. If both encodings were
  // equal, the check above could not tell which one had been sent.
  EXPECT_NE(sent[0].second, r.LEEF);
}

// Without a catalog the outputs are encodings made by the pipeline itself;
// in a batch they still come out line by line in format order, each line
// whole, after the results they came from are gone.
TEST_F(PipelineTest, WithoutCatalogABatchWritesEveryLineInFormatOrder) {
  Config cfg = Full({"leef", "cef"});
  cfg.Taxonomy = nullptr;
  const std::string other = kSSH + " again";
  std::vector<pipeline::Envelope> batch = {Env(kSSH), Env(other)};
  New(cfg)->HandleBatch(batch);
  std::vector<Line> sent = sink_->Lines();
  ASSERT_EQ(sent.size(), 4u);
  std::vector<Line> want;
  for (const std::string& text : {kSSH, other}) {
    lab::Options o;
    o.IngestedAt = kReceived;
    o.RedactPassword = true;
    lab::Result r = lab::ProcessLine(text, o);
    ASSERT_NE(r.Event, nullptr);
    want.emplace_back("cef", encode::cef::Encode(*r.Event, nullptr));
    want.emplace_back("leef", encode::leef::Encode(*r.Event, nullptr));
  }
  EXPECT_EQ(sent, want);
}

TEST_F(PipelineTest, FailingSinkCountsAnErrorPerLine) {
  auto failing = std::make_shared<RecordingSink>(/*fail=*/true);
  Config cfg = Full({"leef", "cef", "ecs"});
  cfg.Forwarder = forwarder::NewMulti();
  cfg.Forwarder->Add("leef", failing);
  cfg.Forwarder->Add("cef", failing);
  // ECS keeps the working sink, which shows that a failure in one format does not hold back
  // another.
  cfg.Forwarder->Add("ecs", sink_);
  auto p = New(cfg);
  p->Handle(Env(kSSH));
  p->Handle(Env(kLEEF));
  // Two failed LEEF lines and one failed CEF line; the ECS line went through.
  EXPECT_EQ(Counters(), Want(2, 0, 3, 0, 4));
  EXPECT_EQ(failing->Lines().size(), 3u);
  EXPECT_EQ(sink_->Lines().size(), 1u);
  // The shadow copy does not depend on the sinks.
  EXPECT_EQ(Shadow().size(), 4u);
}

TEST_F(PipelineTest, EmittedCountsWithoutAnyWriter) {
  Config cfg;
  cfg.Metrics = metrics_;
  cfg.Formats = {"leef", "cef", "ecs"};
  New(cfg)->Handle(Env(kSSH));
  // Emitted counts the lines produced for the chosen formats, whether or not a forwarder or shadow
  // writer is there to take them.
  EXPECT_EQ(Counters(), Want(1, 0, 0, 0, 3));

  // With nothing configured at all, lines are still processed and nothing
  // breaks.
  auto bare = New(Config{});
  bare->Handle(Env(kSSH));
  bare->Handle(Env(" "));
  // The bare pipeline was not given metrics_, so the numbers stay those of the first one.
  EXPECT_EQ(Counters(), Want(1, 0, 0, 0, 3));
}

TEST_F(PipelineTest, StoppedCaptureRecordsNothing) {
  capture_->Stop();
  New(Full({"leef"}))->Handle(Env(kSSH));
  EXPECT_EQ(capture_->Stats().Count, 0);
  // The live ring does not depend on the capture being on.
  EXPECT_EQ(ring_->List(0).size(), 1u);
  EXPECT_EQ(Counters(), Want(1, 0, 0, 0, 1));
}

TEST_F(PipelineTest, ReceiverHandlerAndConcurrentCalls) {
  auto p = New(Full({"leef", "ecs"}));
  pipeline::Handler h = p->Handler();
  constexpr int kThreads = 4, kLines = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&h] {
      for (int i = 0; i < kLines; ++i) h(Env(i % 2 ? kSSH : kUnknown));
    });
  }
  for (auto& t : threads) t.join();
  constexpr uint64_t kHalf = kThreads * kLines / 2;
  EXPECT_EQ(Counters(), Want(kHalf, kHalf, 0, 0, 4 * kHalf));
  std::vector<std::string> shadow = Shadow();
  ASSERT_EQ(shadow.size(), 4 * kHalf);
  for (const std::string& line : shadow) {
    EXPECT_TRUE(line.starts_with("LEEF:2.0|") || line.starts_with(R"({"@timestamp":)")) << line;
  }
}

// A batch has exactly the effect of its lines handled one by one: the same
// lines to the sinks and the shadow file in the same order, the same counts,
// the same dead letters.
// Event ids come from the clock; everything else must match byte for byte.
std::string WithoutEventID(std::string line) {
  const std::string key = R"("event":{"id":")";
  // Lines without this key, such as LEEF ones, come back unchanged. The match relies on id being
  // the first member of event.
  if (size_t at = line.find(key); at != std::string::npos) {
    const size_t from = at + key.size();
    // Removes the characters up to the closing quote and leaves both quotes: with an id of abc,
    // three characters go and an empty string remains.
    line.erase(from, line.find('"', from) - from);
  }
  return line;
}

TEST_F(PipelineTest, BatchEqualsLinesOneByOne) {
  auto sentLines = [this] {
    std::vector<Line> lines = sink_->Lines();
    for (Line& l : lines) l.second = WithoutEventID(l.second);
    return lines;
  };
  auto shadowLines = [this] {
    std::vector<std::string> lines = Shadow();
    for (std::string& l : lines) l = WithoutEventID(l);
    return lines;
  };
  const std::vector<std::string> payloads = {kSSH, kLEEF, " ", kUnknown, kECS, kFilterBlock, kSSH};
  std::vector<pipeline::Envelope> batch;
  for (const std::string& p : payloads) batch.push_back(Env(p));

  auto one = New(Full({"leef", "ecs", "cef"}));
  for (const pipeline::Envelope& env : batch) one->Handle(env);
  const auto sent = sentLines();
  const auto shadow = shadowLines();
  const auto dlq = DLQ();
  const auto counters = Counters();
  ASSERT_FALSE(sent.empty());

  SetUp();  // fresh stores, fresh files
  auto batched = New(Full({"leef", "ecs", "cef"}));
  pipeline::BatchHandler h = batched->BatchHandler();
  h(batch);
  EXPECT_EQ(sentLines(), sent);
  EXPECT_EQ(shadowLines(), shadow);
  EXPECT_EQ(DLQ().size(), dlq.size());
  EXPECT_EQ(Counters(), counters);
}


// Records how many lines each batch write carried.
class BatchSizeSink : public forwarder::Sink {
 public:
  base::Status Write(std::string_view, std::string_view line) override {
    sizes_.push_back(1);
    lines_.emplace_back(line);
    return base::Ok();
  }
  void WriteBatch(std::span<const forwarder::Output> outs, std::span<uint8_t>) override {
    sizes_.push_back(outs.size());
    for (const auto& o : outs) lines_.emplace_back(o.line);
  }
  base::Status Close() override { return base::Ok(); }
  std::vector<size_t> sizes_;
  std::vector<std::string> lines_;
};

// However short the lines of a batch are, the output held for one write
// stays bounded, and splitting the writes changes nothing downstream.
TEST_F(PipelineTest, BatchOutputIsWrittenInBoundedRuns) {
  auto sink = std::make_shared<BatchSizeSink>();
  auto multi = forwarder::NewMulti();
  multi->Add("leef", sink);
  multi->Add("cef", sink);
  Config cfg;
  cfg.Metrics = metrics_;
  cfg.Forwarder = multi;
  cfg.Formats = {"leef", "cef"};
  auto p = New(cfg);
  constexpr int kLines = 2500;
  std::vector<pipeline::Envelope> batch;
  for (int i = 0; i < kLines; ++i) {
    batch.push_back(Env("<13>1 2024-03-01T08:15:00Z h app - - m" + std::to_string(100000 + i)));
  }
  p->HandleBatch(batch);

  ASSERT_EQ(sink->lines_.size(), 2u * kLines);
  EXPECT_GT(sink->sizes_.size(), 2u);
  for (size_t n : sink->sizes_) EXPECT_LE(n, 1000u + 2u);  // the bound plus one line's outputs
  // Order is kept across the runs: line i's outputs come before line i+1's.
  for (int i = 0; i < kLines; ++i) {
    const std::string want = "m" + std::to_string(100000 + i);
    for (int k = 0; k < 2; ++k) {
      const std::string& got = sink->lines_[2 * i + k];
      ASSERT_NE(got.find(want), std::string::npos) << i << ": " << got;
    }
  }
  EXPECT_EQ(metrics_->Snapshot().at("emitted"), 2u * kLines);
  EXPECT_EQ(metrics_->Snapshot().at("unknown"), 1u * kLines);
}

}  // namespace
}  // namespace quillmarsh::pipeline
