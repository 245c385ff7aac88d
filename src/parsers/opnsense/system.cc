// Everything else the appliance sends (configd, firmware, cron ...): one
// generic host event.
#include "parsers/opnsense/opnsense.h"

namespace quillmarsh::parsers::opnsense {

base::Result<EventPtr> ParseSystem(const syslog::Message& msg, base::Time ingested,
                                   std::string_view peerIP) {
  auto ev = baseOPN(msg, ingested, peerIP);
  ev->Observer.Product = "System";
  setCategory(*ev, {"host"});
  ev->SetSourceIdentity("opnsense_system", "opnsense.system.event", "event", "OPNsense", "opnsense",
                        "opnsense.system", "OPNsense system event");
  ev->Severity = 30;
  return ev;
}

}  // namespace quillmarsh::parsers::opnsense
