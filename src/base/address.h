// Network address text in the "host:port" form used by every listen address,
// dial address and peer address of the program: "192.0.2.7:514",
// "[2001:db8::1]:6514", ":514" (every interface), "localhost:514".
//
//   auto hp = base::SplitHostPort("[::1]:514");   // {"::1", "514"}
//   base::JoinHostPort("::1", "514");              // "[::1]:514"
//
// Header-only so that other units (the UDP forwarder) share the one parser
// without linking the receiver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/strings.h"

namespace quillmarsh::base {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[host]:port" or "[host%zone]:port". The host of the
// bracket form is returned without brackets. An IPv6 literal must be
// bracketed: "::1:514" is refused as having too many colons.
[[nodiscard]] inline base::Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) {
    return base::Fail("address " + std::string(hostport) + ": " + std::string(why));
  };
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t host_from = 0;  // where '[' may no longer occur
  size_t port_from = 0;  // where ']' may no longer occur
  if (!hostport.empty() && hostport.front() == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    if (end + 1 != colon) {
      if (hostport[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = hostport.substr(1, end - 1);
    host_from = 1;
    port_from = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hostport.find('[', host_from) != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (hostport.find(']', port_from) != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(hostport.substr(colon + 1))};
}

// The inverse of SplitHostPort: brackets a host that contains a colon.
inline std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

// What an address is for: a listener may ask for port 0 (the system picks a
// free one), a destination may not.
enum class PortUse { kListen, kDial };

// Checks the port of "host:port" when it is written as a number: it must lie
// in 1-65535 (0-65535 for a listener; an empty port counts as 0). A port
// written as a service name ("syslog") is left to the resolver, and an
// address that does not split is left to whoever reads it next. Without this
// a port such as 86072 reached the socket layer cut to 16 bits (20536).
[[nodiscard]] inline base::Status CheckPort(std::string_view hostport, PortUse use) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return base::Ok();
  const std::string& port = hp->port;
  if (port.find_first_not_of("0123456789") != std::string::npos) return base::Ok();
  // Digits only; too many of them for any integer is out of range too.
  const std::optional<int64_t> value = port.empty() ? 0 : ParseInt(port);
  if (value && *value <= 65535 && (*value >= 1 || use == PortUse::kListen)) return base::Ok();
  return base::Fail("address " + std::string(hostport) + ": invalid port");
}

}  // namespace quillmarsh::base
