// ISC dhcpd: the DHCPACK line that confirms a lease. Other dhcpd lines keep
// the lease identity without addresses.
#include <string>

#include "parsers/netservices.h"
#include "parsers/re_match.h"

namespace quillmarsh::parsers {

namespace {

// DHCPACK on (\S+) to (\S+) \(([^)]+)\) via (\S+): the dhcpd lease line, run
// as it stands: by hand it saved under 1% of ProcessLine on the benchmark
// mix, too little for a second form.
const RE2& dhcpAckRe() {
  static const RE2 re(R"re(DHCPACK on (\S+) to (\S+) \(([^)]+)\) via (\S+))re", base::ReOptions());
  return re;
}

// Compiled at start-up, before any line is parsed.
[[maybe_unused]] const bool kCompiled = (dhcpAckRe(), true);

}  // namespace

base::Result<EventPtr> ParseDHCP(const syslog::Message& msg, base::Time ingested,
                                 std::string_view peerIP) {
  EventPtr ev = baseEvent(msg, ingested, peerIP);
  setObserver(*ev, "ISC", "dhcpd", "dhcp");
  setCategory(*ev, {"network"});
  ev->Action = "lease-assigned";
  ev->Outcome = "success";
  ev->Severity = 10;
  ev->SetSourceIdentity("dhcp", "dhcp.lease.assigned", "DHCPACK", "dhcpd", "network",
                        "dhcp.lease", "DHCP lease assigned");

  // address, MAC, host name, relay
  std::array<std::string_view, 4> g;
  if (ReMatch(dhcpAckRe(), msg.Message, g)) {
    ev->Source.IP = g[0];
    setLabel(*ev, "client.mac", g[1]);
    setLabel(*ev, "client.hostname", g[2]);
    setLabel(*ev, "dhcp.relay.ip", g[3]);
  }
  return ev;
}

}  // namespace quillmarsh::parsers
