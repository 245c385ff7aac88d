/*
 * Builds the configuration from its built-in defaults, overwriting a field only when its
 * environment variable holds a usable value, so bad input is passed over instead of reported.
 */
#include "intake/config.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "base/strings.h"

namespace quillmarsh::intake {

namespace {

std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string_view() : std::string_view(v);
}

void textVar(const char* name, std::string& field) {
  std::string_view v = env(name);
  if (!v.empty()) field = std::string(v);
}

// Positive decimal integers only; anything else leaves the default.
void intVar(const char* name, int64_t& field) {
  std::optional<int64_t> n = base::ParseInt(env(name));
  if (n && *n > 0) field = *n;
}

}  // namespace

Config ConfigFromEnv() {
  Config c;
  textVar("TCP_INTAKE_HOST", c.AdvertiseHost);
  textVar("TCP_INTAKE_BIND_HOST", c.BindHost);
  intVar("TCP_INTAKE_PORT_MIN", c.PortMin);
  intVar("TCP_INTAKE_PORT_MAX", c.PortMax);
  int64_t ttl = c.DefaultTTL.count();
  intVar("INTAKE_DEFAULT_TTL_SECONDS", ttl);
  // The cap works out at 9223372036 seconds, so a setting of 10000000000 is cut to that.
  c.DefaultTTL = std::min(std::chrono::seconds(ttl), kMaxTTL);
  intVar("INTAKE_MAX_SESSIONS", c.MaxSessions);
  intVar("INTAKE_MAX_SESSION_BYTES", c.MaxSessionBytes);
  intVar("INTAKE_MAX_LINE_BYTES", c.MaxLineBytes);
  // Runs after both ends are read, since setting one alone can cross the other's default: a
  // minimum of 9500 against 9299 gives 9299 to 9500.
  if (c.PortMax < c.PortMin) std::swap(c.PortMin, c.PortMax);
  return c;
}

}  // namespace quillmarsh::intake
