// The filterlog parser splits only the leading fields it reads. Here it is
// held against its plain form beside it in src/ (ParseFilterlogPlain): the
// whole record split, every field trimmed by the Unicode-aware trim. Both must give the
// same event, byte for byte, for the fixtures, sample lines and random edits.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "differential_testing.h"
#include "fixture_lines.h"
#include "mutation_testing.h"
#include "parsers/opnsense/opnsense.h"

namespace quillmarsh::parsers::opnsense {
namespace {

using testing::EventText;
using testing::LoadCorpusMessages;
using testing::LoadNamedLines;
using testing::Mutator;

const base::Time kIngested = base::Time::FromUnix(1709287200);
constexpr std::string_view kPeer = "192.0.2.252";

void expectSameEvent(const syslog::Message& msg) {
  auto got = ParseFilterlog(msg, kIngested, kPeer);
  ASSERT_TRUE(got.has_value());
  auto want = ParseFilterlogPlain(msg, kIngested, kPeer);
  ASSERT_TRUE(want.has_value());
  ASSERT_EQ(EventText(**got), EventText(**want)) << msg.Message;
}

TEST(FilterlogLeadingFields, ParserMatchesItsPlainForm) {
  std::vector<syslog::Message> samples = LoadCorpusMessages("filterlog");
  for (const auto& [name, line] : LoadNamedLines("opnsense.log")) {
    if (auto msg = syslog::Parse(line)) samples.push_back(std::move(*msg));
  }
  // Records cut short around the field counts the parser tests, and blanks
  // (ASCII and Unicode) on field edges.
  const char* bodies[] = {
      "",
      "5,,,id,igb0,match,block,in,4",
      "5,,,id,igb0,match,block,in,4,0x0",
      "5,,,id,igb0,match,pass,in,4,0x0,,64,1,0,DF,6,tcp,60,198.51.100.7,192.0.2.10,51234",
      "5,,,id,igb0,match,pass,in,4,0x0,,64,1,0,DF,6,tcp,60,198.51.100.7,192.0.2.10,51234,22",
      " 5 ,,,id, igb0\xc2\xa0,match, block ,in\t,\xe2\x80\x83" "4,0x0,,64,1,0,DF,6, tcp,60, "
      "198.51.100.7 ,192.0.2.10,\v51234,22 ,x",
  };
  for (const char* body : bodies) {
    syslog::Message msg;
    msg.Hostname = "fw01";
    msg.Message = body;
    samples.push_back(msg);
  }
  Mutator m(2374, {",", ",,", " ,", "\xc2\xa0", "\xe2\x80\x83", "\v", "block", "4,", "6,",
                   "filterlog:", "[meta x]"});
  for (const syslog::Message& msg : samples) {
    expectSameEvent(msg);
    syslog::Message variant = msg;
    for (int k = 0; k < 100; ++k) {
      variant.Message = m.Mutate(msg.Message);
      expectSameEvent(variant);
    }
  }
}

}  // namespace
}  // namespace quillmarsh::parsers::opnsense
