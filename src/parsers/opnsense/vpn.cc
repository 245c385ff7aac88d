// VPN daemon lines (OpenVPN, WireGuard, strongSwan's charon): tunnel up or
// down, read from the wording of the line.
#include "base/strings.h"
#include "parsers/opnsense/opnsense.h"

namespace quillmarsh::parsers::opnsense {

base::Result<EventPtr> ParseVPN(const syslog::Message& msg, base::Time ingested,
                                std::string_view peerIP) {
  auto ev = baseOPN(msg, ingested, peerIP);
  ev->Observer.Product = "VPN";
  setCategory(*ev, {"network"});
  ev->SetSourceIdentity("opnsense_vpn", "opnsense.vpn.event", "event", "OPNsense VPN", "vpn",
                        "opnsense.vpn", "OPNsense VPN event");
  ev->Severity = 35;
  // "disconnect" first: "disconnected" also contains "connected".
  std::string_view text = msg.Message;
  if (base::ContainsFold(text, "disconnect")) {
    ev->Action = "tunnel-down";
  } else if (base::ContainsFold(text, "connected") || base::ContainsFold(text, "established")) {
    ev->Action = "tunnel-up";
    ev->Outcome = "success";
  } else if (base::ContainsFold(text, "down")) {
    ev->Action = "tunnel-down";
  }
  return ev;
}

}  // namespace quillmarsh::parsers::opnsense
