// The Squid parser finds its leading fields with an inline blank test, keeps
// the URL's host and port as views and copies a user name without doubled
// backslashes as it stands. Here it is held against its plain form beside it
// in src/ (ParseSquidPlain): the library's blank test, splitHostPort's
// copies and the replacement run on every user name. Both must give the same event, byte
// for byte, for the sample lines and random edits of them.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "differential_testing.h"
#include "mutation_testing.h"
#include "parsers/squid.h"
#include "parsers/netservices.h"

namespace quillmarsh::parsers {
namespace {

using testing::EventText;
using testing::LoadCorpusMessages;
using testing::Mutator;

const base::Time kIngested = base::Time::FromUnix(1709287200);
constexpr std::string_view kPeer = "192.0.2.251";

void expectSameEvent(const syslog::Message& msg) {
  auto got = ParseSquid(msg, kIngested, kPeer);
  ASSERT_TRUE(got.has_value());
  auto want = ParseSquidPlain(msg, kIngested, kPeer);
  ASSERT_TRUE(want.has_value());
  ASSERT_EQ(EventText(**got), EventText(**want)) << msg.Message;
}

TEST(SquidFastPath, ParserMatchesItsPlainForm) {
  std::vector<syslog::Message> samples = LoadCorpusMessages("squid");
  ASSERT_GE(samples.size(), 20u);
  // Every blank the fields may be set apart by (\v too), doubled and single
  // backslashes in the user, URLs with and without a colon, short records.
  const char* bodies[] = {
      "",
      "1709287210.123 245 192.0.2.44 TCP_DENIED/403 3900 CONNECT example.com:443 - HIER_NONE/- -",
      ("1709287210.123\v245\f192.0.2.44\rTCP_MISS/200\t10 GET\vhttp://h:8080/p?a=b:c "
       "DOM\\\\user\\\\x -"),
      "1 2 3 4 5 6 7",
      "1 2 3 TCP_HIT 5 GET h CORP\\u \\\\",
      "  1 2 3 a/b/c 5 GET : \\\\\\",
  };
  for (const char* body : bodies) {
    syslog::Message msg;
    msg.Hostname = "proxy1";
    msg.AppName = "squid";
    msg.Message = body;
    samples.push_back(msg);
  }
  Mutator m(1488, {"\v", "\f", "\\\\", "\\", ":", ":443", "/", "DENIED", " "});
  for (const syslog::Message& msg : samples) {
    expectSameEvent(msg);
    syslog::Message variant = msg;
    for (int k = 0; k < 200; ++k) {
      variant.Message = m.Mutate(msg.Message);
      expectSameEvent(variant);
    }
  }
}

}  // namespace
}  // namespace quillmarsh::parsers
