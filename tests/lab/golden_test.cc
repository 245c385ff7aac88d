// The golden corpus: realistic lines of every source family and the exact
// LEEF, CEF and ECS text each must become with the built-in catalog.
//
// One file per source family in testdata/golden/<family>.txt. A case is an
// "in: " line followed by its "class: ", "leef: ", "cef: " and "ecs: " lines;
// everything after the prefix (tabs included) is the text itself. Lines
// starting with "#" and blank lines are notes. Adding a case is adding lines.
//
// The lines are processed with a fixed ingest time and peer (kIngested,
// kPeer), no inventory, no threat list and no redaction, under TZ=UTC. The
// event id is made from the clock, so it is replaced by EVENT-ID in the ECS
// text before comparing; LEEF and CEF never carry it.
//
// To regenerate after a deliberate change, run
//   QM_UPDATE_GOLDEN=1 build/tests/test_lab --gtest_filter='Golden.*'
// which rewrites the expectation lines of every file in the source tree
// (notes and inputs stay as they are), then review the diff line by line.
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lab/process.h"
#include "parsers/registry.h"

namespace quillmarsh::lab {
namespace {

const std::filesystem::path kDir = std::filesystem::path(QM_TESTDATA_DIR) / "lab/testdata/golden";
const base::Time kIngested = *base::Time::ParseRFC3339("2024-03-01T08:15:00Z");
constexpr const char* kPeer = "192.0.2.254";
constexpr std::string_view kIDPlaceholder = "EVENT-ID";

struct Case {
  int line = 0;  // of the "in: " line, for messages
  std::string in, cls, leef, cef, ecs;
};

// A file as notes and cases, in file order, so that an update can write it
// back with only the expectations changed.
struct GoldenFile {
  std::vector<std::string> notes_before;  // per case: the notes in front of it
  std::vector<Case> cases;
  std::string trailing_notes;
};

bool Strip(const std::string& line, std::string_view prefix, std::string& out) {
  if (!line.starts_with(prefix)) return false;
  out = line.substr(prefix.size());
  return true;
}

GoldenFile Read(const std::filesystem::path& path) {
  GoldenFile f;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::string line, notes;
  int n = 0;
  Case* cur = nullptr;
  while (std::getline(in, line)) {
    ++n;
    std::string v;
    if (line.empty() || line.front() == '#') {
      notes += line + "\n";
      cur = nullptr;
    } else if (Strip(line, "in: ", v)) {
      f.notes_before.push_back(std::move(notes));
      notes.clear();
      cur = &f.cases.emplace_back();
      cur->line = n;
      cur->in = v;
    } else if (cur && Strip(line, "class: ", v)) {
      cur->cls = v;
    } else if (cur && Strip(line, "leef: ", v)) {
      cur->leef = v;
    } else if (cur && Strip(line, "cef: ", v)) {
      cur->cef = v;
    } else if (cur && Strip(line, "ecs: ", v)) {
      cur->ecs = v;
    } else {
      ADD_FAILURE() << path.filename() << ":" << n << ": unexpected line: " << line;
    }
  }
  f.trailing_notes = notes;
  return f;
}

void Write(const std::filesystem::path& path, const GoldenFile& f) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (size_t i = 0; i < f.cases.size(); ++i) {
    const Case& c = f.cases[i];
    out << f.notes_before[i] << "in: " << c.in << "\nclass: " << c.cls << "\nleef: " << c.leef
        << "\ncef: " << c.cef << "\necs: " << c.ecs << "\n";
  }
  out << f.trailing_notes;
}

// The ECS text with its clock-made event id replaced by the placeholder. The
// id must sit where the encoder always writes it and look like one.
std::string MaskEventID(const std::string& ecs, const std::string& id) {
  const std::string head = R"(,"event":{"id":")";
  size_t at = ecs.find(head);
  EXPECT_NE(at, std::string::npos) << ecs;
  EXPECT_EQ(id.size(), 21u) << id;
  if (at == std::string::npos || ecs.compare(at + head.size(), id.size() + 1, id + "\"") != 0) {
    ADD_FAILURE() << "event id " << id << " not in its place in " << ecs;
    return ecs;
  }
  std::string out = ecs;
  out.replace(at + head.size(), id.size(), kIDPlaceholder);
  return out;
}

Case Actual(const std::string& in) {
  Options o;
  o.PeerIP = kPeer;
  o.IngestedAt = kIngested;
  Result r = ProcessLine(in, o);
  Case c;
  c.in = in;
  c.cls = r.Class.Family + " " + r.Class.ParserID;
  c.leef = r.LEEF;
  c.cef = r.CEF;
  EXPECT_TRUE(r.OK) << in;
  EXPECT_TRUE(r.Errors.empty()) << in;
  if (!r.Event) {
    ADD_FAILURE() << "no event for " << in;
    return c;
  }
  EXPECT_EQ(r.LEEF.find(r.Event->ID), std::string::npos);
  EXPECT_EQ(r.CEF.find(r.Event->ID), std::string::npos);
  c.ecs = MaskEventID(r.ECS, r.Event->ID);
  // Compact answers copy the encoder's text as it is, which is right only
  // while it is exactly the writer's own compact form of that document.
  EXPECT_TRUE(r.ECSFromEncoder) << in;
  std::string rewritten;
  base::JsonWriter w(rewritten);
  EXPECT_TRUE(w.Document(r.ECS)) << in;
  EXPECT_EQ(rewritten, r.ECS) << in;
  return c;
}

class Golden : public testing::Test {
 protected:
  // Classic syslog times and some body times are read in the local zone.
  static void SetUpTestSuite() {
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    setenv("TZ", "UTC", 1);
    quillmarsh::base::ReloadLocalZone();
  }
  static void TearDownTestSuite() {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    quillmarsh::base::ReloadLocalZone();
  }
  static inline std::optional<std::string> saved_tz_;
};

TEST_F(Golden, EveryFamilyFile) {
  const bool update = std::getenv("QM_UPDATE_GOLDEN") != nullptr;
  std::set<std::string> parserIDs;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kDir)) {
    if (entry.path().extension() != ".txt") continue;
    ++files;
    const std::string family = entry.path().stem().string();
    GoldenFile f = Read(entry.path());
    EXPECT_FALSE(f.cases.empty()) << entry.path();
    for (Case& want : f.cases) {
      SCOPED_TRACE(entry.path().filename().string() + ":" + std::to_string(want.line));
      Case got = Actual(want.in);
      // The file name says which family its lines come from.
      EXPECT_TRUE(got.cls.starts_with(family + " ")) << got.cls;
      parserIDs.insert(got.cls.substr(got.cls.find(' ') + 1));
      if (update) {
        got.line = want.line;
        want = got;
        continue;
      }
      EXPECT_EQ(got.cls, want.cls);
      EXPECT_EQ(got.leef, want.leef);
      EXPECT_EQ(got.cef, want.cef);
      EXPECT_EQ(got.ecs, want.ecs);
    }
    if (update) Write(entry.path(), f);
  }
  EXPECT_GT(files, 0) << kDir;
  // Every parser of the registry is exercised by at least one line.
  for (const auto& reg : parsers::Registry()) {
    EXPECT_TRUE(parserIDs.contains(std::string(reg.id))) << "no golden line for " << reg.id;
  }
}

}  // namespace
}  // namespace quillmarsh::lab
