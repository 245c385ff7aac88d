/*
 * Checks how the intake settings are read from environment variables, including what becomes of
 * values that are absent, malformed or out of range. Each case first brings the environment into a
 * known state, then calls ConfigFromEnv and compares all eight settings, so a variable that
 * disturbs another one's field is noticed too. The environment belongs to the whole process, so
 * these tests must not run at the same time on several threads.
 */
#include "intake/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace quillmarsh::intake {
namespace {

// ScopedEnv clears just these names. A further variable read by ConfigFromEnv has to be added
// here, or its value in the caller's shell would reach the tests.
constexpr const char* kVars[] = {
    "TCP_INTAKE_HOST",          "TCP_INTAKE_BIND_HOST",       "TCP_INTAKE_PORT_MIN",
    "TCP_INTAKE_PORT_MAX",      "INTAKE_DEFAULT_TTL_SECONDS", "INTAKE_MAX_SESSIONS",
    "INTAKE_MAX_SESSION_BYTES", "INTAKE_MAX_LINE_BYTES",
};

// Sets exactly the given intake variables for one case and clears the rest,
// so the caller's environment cannot leak into what is tested.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::string>& vars) {
    // Clearing has to come before setting, or it would wipe the case's own values.
    for (const char* v : kVars) unsetenv(v);
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  }
  ~ScopedEnv() {
    // The variables are unset, not put back: what the process had before the test is lost.
    for (const char* v : kVars) unsetenv(v);
  }
};

TEST(ConfigFromEnv, DefaultsWithNothingSet) {
  ScopedEnv env({});
  Config c = ConfigFromEnv();
  // Written out as literals because the table below builds its expectations from a default Config,
  // where a changed default could pass unnoticed.
  EXPECT_EQ(c.AdvertiseHost, "127.0.0.1");
  EXPECT_EQ(c.BindHost, "127.0.0.1");
  EXPECT_EQ(c.PortMin, 9200);
  EXPECT_EQ(c.PortMax, 9299);
  EXPECT_EQ(c.DefaultTTL, std::chrono::seconds(900));
  EXPECT_EQ(c.MaxSessions, 10);
  EXPECT_EQ(c.MaxSessionBytes, 104857600);
  EXPECT_EQ(c.MaxLineBytes, 1048576);
}

TEST(ConfigFromEnv, ValuesAndTheirFallbacks) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    Config want;
  };
  // Starts from a default Config and changes just the fields the case is about.
  auto with = [](auto f) {
    Config c;
    f(c);
    return c;
  };
  const Case kCases[] = {
      {"hosts taken as written",
       {{"TCP_INTAKE_HOST", " intake.example "}, {"TCP_INTAKE_BIND_HOST", "::1"}},
       with([](Config& c) {
         c.AdvertiseHost = " intake.example ";
         c.BindHost = "::1";
       })},
      {"empty hosts keep the defaults", {{"TCP_INTAKE_HOST", ""}, {"TCP_INTAKE_BIND_HOST", ""}},
       Config{}},
      {"range upside down is swapped",
       {{"TCP_INTAKE_PORT_MIN", "9400"}, {"TCP_INTAKE_PORT_MAX", "9300"}},
       with([](Config& c) {
         c.PortMin = 9300;
         c.PortMax = 9400;
       })},
      {"only a max below the default min swaps with it", {{"TCP_INTAKE_PORT_MAX", "100"}},
       with([](Config& c) {
         // The min is unset and stays 9200; with a max of 100 the pair is upside down, so the swap
         // gives 100 to 9200.
         c.PortMin = 100;
         c.PortMax = 9200;
       })},
      {"ports above 65535 kept", {{"TCP_INTAKE_PORT_MAX", "70000"}},
       with([](Config& c) { c.PortMax = 70000; })},
      {"ttl zero", {{"INTAKE_DEFAULT_TTL_SECONDS", "0"}}, Config{}},
      {"ttl negative", {{"INTAKE_DEFAULT_TTL_SECONDS", "-5"}}, Config{}},
      {"ttl not a number", {{"INTAKE_DEFAULT_TTL_SECONDS", "abc"}}, Config{}},
      {"ttl with spaces is not a number", {{"INTAKE_DEFAULT_TTL_SECONDS", " 30"}}, Config{}},
      {"ttl with a fraction", {{"INTAKE_DEFAULT_TTL_SECONDS", "1.5"}}, Config{}},
      {"ttl with a plus sign", {{"INTAKE_DEFAULT_TTL_SECONDS", "+30"}},
       with([](Config& c) { c.DefaultTTL = std::chrono::seconds(30); })},
      {"ttl beyond the clock is held to its end", {{"INTAKE_DEFAULT_TTL_SECONDS", "99999999999"}},
       with([](Config& c) { c.DefaultTTL = kMaxTTL; })},
      {"limits",
       {{"INTAKE_MAX_SESSIONS", "3"},
        {"INTAKE_MAX_SESSION_BYTES", "8589934592"},
        {"INTAKE_MAX_LINE_BYTES", "64"}},
       with([](Config& c) {
         c.MaxSessions = 3;
         // This is 2 to the power of 33, so it would not survive a 32-bit field.
         c.MaxSessionBytes = 8589934592;
         c.MaxLineBytes = 64;
       })},
      {"limits of zero or overflowing keep defaults",
       {{"INTAKE_MAX_SESSIONS", "0"},
        {"INTAKE_MAX_SESSION_BYTES", "99999999999999999999"},
        {"INTAKE_MAX_LINE_BYTES", "-1"}},
       Config{}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Lives until the end of this pass, so one case's variables are gone before the next case sets
    // its own.
    ScopedEnv env(c.vars);
    Config got = ConfigFromEnv();
    EXPECT_EQ(got.AdvertiseHost, c.want.AdvertiseHost);
    EXPECT_EQ(got.BindHost, c.want.BindHost);
    EXPECT_EQ(got.PortMin, c.want.PortMin);
    EXPECT_EQ(got.PortMax, c.want.PortMax);
    EXPECT_EQ(got.DefaultTTL, c.want.DefaultTTL);
    EXPECT_EQ(got.MaxSessions, c.want.MaxSessions);
    EXPECT_EQ(got.MaxSessionBytes, c.want.MaxSessionBytes);
    EXPECT_EQ(got.MaxLineBytes, c.want.MaxLineBytes);
  }
}

}  // namespace
}  // namespace quillmarsh::intake
