// The filterlog rules in their plain form: the whole record split at its
// commas and every field read trimmed by the Unicode-aware trim. ParseFilterlog
// (filterlog.cc) splits only the leading fields it reads and must give the
// same event for every text.
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "parsers/opnsense/opnsense.h"

namespace quillmarsh::parsers::opnsense {

base::Result<EventPtr> ParseFilterlogPlain(const syslog::Message& msg, base::Time ingested,
                                           std::string_view peerIP) {
  auto ev = baseOPN(msg, ingested, peerIP);
  ev->Observer.Product = "Firewall";
  ev->Category = {"network"};
  std::vector<std::string_view> f = splitCSV(extractFilterlogCSV(msg.Message));
  if (f.size() < 10) {
    ev->SetSourceIdentity("opnsense_filter", "opnsense.filter.unparsed", "", "OPNsense", "firewall",
                          "opnsense.filter", "OPNsense filterlog unparsed");
    return ev;
  }
  auto field = [&](size_t i) { return base::TrimSpace(f[i]); };
  std::string_view action = field(6);
  ev->Network.Direction = field(7);
  ev->Rule.ID = field(0);
  applyFilterAction(*ev, action);
  if (field(8) == "4" && f.size() >= 22) {
    ev->Network.Transport = field(16);
    ev->Source.IP = field(18);
    ev->Destination.IP = field(19);
    ev->Source.Port = atoi(field(20));
    ev->Destination.Port = atoi(field(21));
  }
  ev->Labels["interface"] = field(4);
  return ev;
}

}  // namespace quillmarsh::parsers::opnsense
