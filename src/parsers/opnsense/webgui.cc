// Web GUI login lines. Only the words "failed" and "invalid" mark a failed
// login; everything else the classifier sends here counts as a success.
#include "base/strings.h"
#include "parsers/opnsense/opnsense.h"

namespace quillmarsh::parsers::opnsense {

base::Result<EventPtr> ParseWebGUIAuth(const syslog::Message& msg, base::Time ingested,
                                       std::string_view peerIP) {
  auto ev = baseOPN(msg, ingested, peerIP);
  ev->Observer.Product = "WebGUI";
  setCategory(*ev, {"authentication"});
  std::string_view text = msg.Message;
  if (base::ContainsFold(text, "failed") || base::ContainsFold(text, "invalid")) {
    ev->SetSourceIdentity("opnsense_webgui", "opnsense.webgui.auth_failed", "auth_failed",
                          "OPNsense WebGUI", "opnsense", "opnsense.webgui", "Web GUI login failed");
    ev->Action = "auth-failed";
    ev->Outcome = "failure";
    ev->Severity = 60;
  } else {
    ev->SetSourceIdentity("opnsense_webgui", "opnsense.webgui.auth_success", "auth_success",
                          "OPNsense WebGUI", "opnsense", "opnsense.webgui",
                          "Web GUI login success");
    ev->Action = "auth-success";
    ev->Outcome = "success";
    ev->Severity = 25;
  }
  // The appliance that sent the line; the client address is not extracted.
  ev->Source.IP = peerIP;
  return ev;
}

}  // namespace quillmarsh::parsers::opnsense
