// The PAN-OS parser's plain comma split against the lenient CSV reader it
// stands in for, and the whole parser against its plain form beside it in
// src/ (which reads every line with the CSV reader), on corpus lines and
// random mutations of them.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "differential_testing.h"
#include "mutation_testing.h"
#include "parsers/common.h"
#include "parsers/paloalto.h"

namespace quillmarsh::parsers {
namespace {

using testing::EventText;
using testing::LoadCorpusMessages;
using testing::Mutator;

const base::Time kIngested = base::Time::FromUnix(1709287200);
constexpr std::string_view kPeer = "192.0.2.253";

bool plainText(std::string_view s) { return s.find_first_of("\"\r\n") == std::string_view::npos; }

void expectSameSplit(const std::string& text, int& plainHits) {
  std::vector<std::string_view> fast;
  const bool took = splitPlainComma(text, fast);
  ASSERT_EQ(took, plainText(text)) << text;
  if (!took) {
    ASSERT_TRUE(fast.empty());
    return;
  }
  ++plainHits;
  std::vector<std::string> want = splitComma(text);
  ASSERT_EQ(std::vector<std::string>(fast.begin(), fast.end()), want) << text;
}

// With a field limit only the fields read must be plain; they are the first
// fields of the full reader's record.
void expectSamePrefixSplit(const std::string& text, size_t maxFields) {
  std::vector<std::string_view> fast;
  const bool took = splitPlainComma(text, fast, maxFields);
  size_t spanned = 0, fields = 0;  // the text up to the end of the last field read
  while (fields < maxFields && spanned < text.size()) {
    const size_t comma = text.find(',', spanned);
    spanned = comma == std::string::npos ? text.size() : comma + 1;
    ++fields;
  }
  ASSERT_EQ(took, plainText(std::string_view(text).substr(0, spanned)))
      << maxFields << ": " << text;
  if (!took) return;
  std::vector<std::string> want = splitComma(text);
  if (want.size() > maxFields) want.resize(maxFields);
  ASSERT_EQ(std::vector<std::string>(fast.begin(), fast.end()), want)
      << maxFields << ": " << text;
}

void expectSameEvent(const syslog::Message& msg) {
  auto want = ParsePaloAltoTrafficPlain(msg, kIngested, kPeer);
  auto got = ParsePaloAltoTraffic(msg, kIngested, kPeer);
  ASSERT_TRUE(want.has_value() && got.has_value());
  ASSERT_EQ(EventText(**got), EventText(**want)) << msg.Message;
}

// Pieces that matter to a comma split: the separator, blanks ASCII and
// Unicode on field edges, quotes, line ends, and the time and action fields.
const std::vector<std::string> kCSVPieces = {
    ",",  ",,", " ,", ", ", "\xc2\xa0", "\xe3\x80\x80", "\v", "\x85", "\"", "\"\"",
    "1,", "2024/03/01 08:15:00,", "ALLOW", "reset-both", "Drop", " deny ", "\r\n"};

TEST(PaloAltoPlainSplit, MatchesTheCSVReader) {
  const std::vector<std::string> hand = {
      "",         ",",     "a",        " a , b ,", "a,,b",  "\xc2\xa0x\xc2\xa0,y\xe2\x80\x80",
      "\t,\v,\f", "a\"b",  "a,b\r",    "a\nb",     "\"q\",x", std::string("a\0,b", 4),
      "\xff,\xfe", " \xe2\x80\xaf"};
  int plain = 0;
  for (const std::string& s : hand) expectSameSplit(s, plain);

  Mutator m(1882, kCSVPieces);
  for (const syslog::Message& msg : LoadCorpusMessages("paloalto")) {
    expectSameSplit(msg.Message, plain);
    for (int k = 0; k < 300; ++k) expectSameSplit(m.Mutate(msg.Message), plain);
  }
  // Most mutations keep the plain shape, so the fast split was really tested.
  EXPECT_GT(plain, 5000);
}

TEST(PaloAltoPlainSplit, FieldLimitReadsOnlyThoseFields) {
  const std::vector<std::string> hand = {
      "", "a", "a,b", "a,b,", ",,,", "a,\"b\"", "a,b,\"c", "a,b\n,c", "\"a\",b", " a ,\tb,\r",
      "x\xc2\xa0,y,z"};
  for (const std::string& s : hand) {
    for (size_t max : {0, 1, 2, 3, 5}) expectSamePrefixSplit(s, max);
  }
  Mutator m(31, kCSVPieces);
  for (const syslog::Message& msg : LoadCorpusMessages("paloalto")) {
    for (int k = 0; k < 100; ++k) {
      const std::string variant = m.Mutate(msg.Message);
      for (size_t max : {1, 17, 31}) expectSamePrefixSplit(variant, max);
    }
  }
}

TEST(PaloAltoPlainSplit, ParserMatchesItsPlainForm) {
  Mutator m(3220, kCSVPieces);
  for (const syslog::Message& msg : LoadCorpusMessages("paloalto")) {
    expectSameEvent(msg);
    syslog::Message variant = msg;
    for (int k = 0; k < 150; ++k) {
      variant.Message = m.Mutate(msg.Message);
      expectSameEvent(variant);
    }
  }
  // Short records, an empty action, an upper-case one, and no reserved field.
  const char* bodies[] = {
      "",
      "1,2024/03/01 08:15:00,x",
      "2024/03/01 08:15:00,0,TRAFFIC,end,0,t,10.0.0.1,10.0.0.2,n,n,r,u,u,app,v,z1,z2,i,i,l,t,"
      "9,1,1,2,0x0,tcp,,x",
      "2024/03/01 08:15:00,0,TRAFFIC,end,0,t,10.0.0.1,10.0.0.2,n,n,r,u,u,app,v,z1,z2,i,i,l,t,"
      "9,1,1,2,0x0,TCP,RESET-Server,x",
      "junk,2024/13/01 08:15:00,0,TRAFFIC,end,0,t,10.0.0.1,10.0.0.2,n,n,r,u,u,app,v,z1,z2,i,i,"
      "l,t,9,1,1,2,0x0,tcp,allow",
  };
  for (const char* body : bodies) {
    syslog::Message msg;
    msg.Hostname = "PA-3220";
    msg.Message = body;
    expectSameEvent(msg);
  }
}

}  // namespace
}  // namespace quillmarsh::parsers
