/*
 * Fills in what the appliance's events share, leaving category, identity and product to the
 * caller.
 */
#include "parsers/opnsense/opnsense.h"

namespace quillmarsh::parsers::opnsense {

EventPtr baseOPN(const syslog::Message& msg, base::Time ingested, std::string_view peerIP) {
  auto ev = model::NewEvent();
  ev->Created = msg.Timestamp;
  ev->Ingested = ingested;
  ev->Message = msg.Message;
  ev->Raw = msg.Raw;
  ev->SyslogPRI = msg.PRI;
  // With no hostname and an empty peerIP, the name ends up empty.
  ev->Host.Name = msg.Hostname.empty() ? peerIP : std::string_view(msg.Hostname);
  ev->Host.IP = peerIP;
  ev->Observer.Vendor = "OPNsense";
  ev->Observer.Type = "firewall";
  return ev;
}

}  // namespace quillmarsh::parsers::opnsense
