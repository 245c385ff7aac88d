// The intake configuration: where session listeners bind, which ports they
// may take, and how much one session may hold. Read once from the
// environment at start-up; nothing changes it afterwards.
//
//   intake::Config cfg = intake::ConfigFromEnv();
//   cfg.PortMin;   // 9200 unless TCP_INTAKE_PORT_MIN says otherwise
//
// Thread-safe: a plain value; ConfigFromEnv only reads the environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quillmarsh::intake {

struct Config {
  std::string AdvertiseHost = "127.0.0.1";  // reported to clients as "host"
  std::string BindHost = "127.0.0.1";       // where session listeners bind
  int64_t PortMin = 9200;                   // inclusive
  int64_t PortMax = 9299;                   // inclusive
  std::chrono::seconds DefaultTTL{900};     // lifetime when a request names none
  int64_t MaxSessions = 10;
  int64_t MaxSessionBytes = 104857600;  // 100 MiB of accepted payload per session
  int64_t MaxLineBytes = 1048576;       // 1 MiB per line
};

// From TCP_INTAKE_HOST, TCP_INTAKE_BIND_HOST, TCP_INTAKE_PORT_MIN,
// TCP_INTAKE_PORT_MAX, INTAKE_DEFAULT_TTL_SECONDS, INTAKE_MAX_SESSIONS,
// INTAKE_MAX_SESSION_BYTES and INTAKE_MAX_LINE_BYTES. Values are taken as
// they stand (no trimming); an unset or empty variable, a value that is not
// a decimal integer, or a number of zero or less keeps the default. A port
// range given upside down is turned round.
Config ConfigFromEnv();

// The longest lifetime a session can have: the span a 64-bit nanosecond
// clock can add to now. Larger requests are held to it rather than refused,
// as lifetimes have no upper bound otherwise.
inline constexpr std::chrono::seconds kMaxTTL{std::chrono::nanoseconds::max().count() / 1000000000};

}  // namespace quillmarsh::intake
