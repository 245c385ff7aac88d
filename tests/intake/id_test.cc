/*
 * Checks that generated session ids have the right shape and do not repeat, and that ids from
 * clients are accepted or refused by shape. Generated ids also go through validSessionID, so the
 * two functions cannot drift apart unnoticed.
 */
#include "intake/id.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace quillmarsh::intake {
namespace {

TEST(SessionID, GeneratedIdsAreUrlSafeUnpaddedAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    base::Result<std::string> id = generateSessionID();
    ASSERT_TRUE(id) << id.error().message();
    // 16 random bytes are 22 Base64 characters once the padding is gone.
    ASSERT_EQ(id->size(), 22u) << *id;
    EXPECT_TRUE(validSessionID(*id)) << *id;
    EXPECT_EQ(id->find_first_of("+/="), std::string::npos) << *id;
    EXPECT_TRUE(seen.insert(*id).second) << "repeated id " << *id;
  }
}

TEST(SessionID, ClientIdsAreCheckedForShape) {
  struct Case {
    std::string id;
    bool valid;
  };
  // Lengths from 8 to 128 pass. Several refused ids have a permitted length, so a single bad
  // character is enough, even a newline at the very end.
  const Case kCases[] = {
      {"abcdefg", false},                  // 7
      {"abcdefgh", true},                  // 8
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"abc.defgh", false},
      {"AZaz09-_AZaz09-_", true},
      {"abcdefgh/", false},
      {"../../etc", false},
      {"abcd efgh", false},
      {"abcd%2Fefgh", false},
      {"abcdefgh\n", false},
      {"", false},
      {"ab\xc3\xa9" "cdefgh", false},  // a letter outside ASCII
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(validSessionID(c.id), c.valid);
  }
}

}  // namespace
}  // namespace quillmarsh::intake
