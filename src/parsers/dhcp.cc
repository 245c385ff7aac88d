// ISC dhcpd: the DHCPACK line that confirms a lease. Other dhcpd lines keep
// the lease identity without addresses. The lease line is read by hand (see
// dhcp.h), with its expression beside it.
#include <string>

#include "parsers/dhcp.h"
#include "parsers/netservices.h"
#include "parsers/re_match.h"

namespace quillmarsh::parsers {

const RE2& dhcpAckRe() {
  static const RE2 re(R"re(DHCPACK on (\S+) to (\S+) \(([^)]+)\) via (\S+))re", base::ReOptions());
  return re;
}

bool RegexDHCPAck(std::string_view text, std::array<std::string_view, 4>& groups) {
  return ReMatch(dhcpAckRe(), text, groups);
}

bool MatchDHCPAck(std::string_view text, std::array<std::string_view, 4>& groups) {
  using scan::Field;
  scan::ForwardFind close(text, ')');
  // Every run is bounded by the byte after it, so each start matches one way.
  return scan::EachOccurrence(text, "DHCPACK on ", [&](size_t p) {
    size_t i = p + 11;
    return Field(text, i, scan::NotSpace, " to ", groups[0]) &&
           Field(text, i, scan::NotSpace, " (", groups[1]) &&
           scan::FieldTo(text, i, close, ") via ", groups[2]) &&
           Field(text, i, scan::NotSpace, "", groups[3]);
  });
}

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
  if (MatchDHCPAck(msg.Message, g)) {
    ev->Source.IP = g[0];
    setLabel(*ev, "client.mac", g[1]);
    setLabel(*ev, "client.hostname", g[2]);
    setLabel(*ev, "dhcp.relay.ip", g[3]);
  }
  return ev;
}

}  // namespace quillmarsh::parsers
