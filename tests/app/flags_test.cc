/*
 * Feeds literal argument lists to ParseFlags and checks the exit code, message and values that
 * come back. An exit_code of -1 marks a successful parse, 0 a request for help and 2 a bad command
 * line. The last test reads the usage text straight from Usage.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

namespace quillmarsh::app {
namespace {

TEST(FlagsTest, Defaults) {
  auto r = ParseFlags({}, "quillmarsh");
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.values.taxonomyDir, "taxonomy");
  EXPECT_EQ(r.values.formats, "leef,cef,ecs");
  EXPECT_EQ(r.values.dlqFile, "dlq.jsonl");
  EXPECT_FALSE(r.values.noUI);
}

TEST(FlagsTest, ValueForms) {
  // One dash or two are equal, and a value may be the next argument or follow '='. A switch such
  // as -no-ui does not consume the next argument, so its value needs the '=' form.
  auto r = ParseFlags({"-udp", "127.0.0.1:514", "--tcp=127.0.0.1:601", "-no-ui", "--drop-pass=false",
                       "-formats=", "-ti-ips", "1.2.3.4, 5.6.7.8", "rest", "-tls", "x"},
                      "qm");
  ASSERT_EQ(r.exit_code, -1) << r.message;
  EXPECT_EQ(r.values.udpAddr, "127.0.0.1:514");
  EXPECT_EQ(r.values.tcpAddr, "127.0.0.1:601");
  EXPECT_TRUE(r.values.noUI);
  EXPECT_FALSE(r.values.dropPass);
  EXPECT_EQ(r.values.formats, "");
  EXPECT_EQ(r.values.tiIPs, "1.2.3.4, 5.6.7.8");
  EXPECT_EQ(r.values.tlsAddr, "");  // after the first non-option nothing is read
}

TEST(FlagsTest, Failures) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string first_line;
  };
  const Case cases[] = {
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-udp"}, 2, "flag needs an argument: -udp"},
      {{"-no-ui=maybe"}, 2, "invalid boolean value \"maybe\" for -no-ui: parse error"},
      {{"---udp"}, 2, "bad flag syntax: ---udp"},
      {{"-h"}, 0, "Usage of qm:"},
      {{"--help"}, 0, "Usage of qm:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = ParseFlags(c.args, "qm");
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.message.substr(0, r.message.find('\n')), c.first_line);
    // Help and errors alike must carry the option list after their first line; the -dlq entry
    // stands for the whole list.
    EXPECT_NE(r.message.find("  -dlq string\n    \tDead letter queue path (default \"dlq.jsonl\")\n"),
              std::string::npos);
  }
}

TEST(FlagsTest, UsageListsOptionsAlphabetically) {
  std::string u = Usage("qm");
  // Offsets stand for order: -allowlist precedes -assets because 'l' sorts before 's', and -udp
  // precedes -ui because 'd' sorts before 'i'.
  EXPECT_LT(u.find("-allowlist string"), u.find("-assets string"));
  EXPECT_NE(u.find("  -drop-pass\n    \tDrop OPNsense filter pass events\n"), std::string::npos);
  EXPECT_LT(u.find("-udp string"), u.find("-ui string"));
}

}  // namespace
}  // namespace quillmarsh::app
