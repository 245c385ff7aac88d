// ISC dhcpd: the DHCPACK line that confirms a lease. Other dhcpd lines keep
// the lease identity without addresses.
#include <string>

#include "base/regex.h"
#include "parsers/netservices.h"

namespace quillmarsh::parsers {
namespace {

const RE2& dhcpAckRe() {
  static const RE2 re(R"(DHCPACK on (\S+) to (\S+) \(([^)]+)\) via (\S+))", base::ReOptions());
  return re;
}

[[maybe_unused]] const bool kCompiled = (dhcpAckRe(), true);

}  // namespace

base::Result<EventPtr> ParseDHCP(const syslog::Message& msg, base::Time ingested,
                                 std::string_view peerIP) {
  EventPtr ev = baseEvent(msg, ingested, peerIP);
  ev->Observer = {"ISC", "dhcpd", "dhcp"};
  ev->Category = {"network"};
  ev->Action = "lease-assigned";
  ev->Outcome = "success";
  ev->Severity = 10;
  ev->SetSourceIdentity("dhcp", "dhcp.lease.assigned", "DHCPACK", "dhcpd", "network",
                        "dhcp.lease", "DHCP lease assigned");

  const std::string_view text = msg.Message;
  std::string ip, mac, host, via;
  if (text.find("DHCPACK on ") != std::string_view::npos &&
      RE2::PartialMatch(base::SP(text), dhcpAckRe(), &ip, &mac, &host, &via)) {
    ev->Source.IP = ip;
    setLabel(*ev, "client.mac", mac);
    setLabel(*ev, "client.hostname", host);
    setLabel(*ev, "dhcp.relay.ip", via);
  }
  return ev;
}

}  // namespace quillmarsh::parsers
