// Unbound resolver lines. Where the line carries "query:" or "reply:", the
// token after it (the queried name) becomes the label "dns.name".
#include "base/regex.h"
#include "parsers/opnsense/opnsense.h"

namespace quillmarsh::parsers::opnsense {
namespace {

const RE2& UnboundQueryRe() {
  static const RE2 re(R"((?:query|reply):\s+(\S+))", base::ReOptions());
  return re;
}
[[maybe_unused]] const bool kCompiled = (UnboundQueryRe(), true);

}  // namespace

base::Result<EventPtr> ParseUnbound(const syslog::Message& msg, base::Time ingested,
                                    std::string_view peerIP) {
  auto ev = baseOPN(msg, ingested, peerIP);
  ev->Observer.Product = "Unbound";
  ev->Category = {"network", "dns"};
  ev->SetSourceIdentity("opnsense_unbound", "opnsense.unbound.query", "query", "OPNsense Unbound",
                        "dns", "opnsense.unbound", "Unbound DNS query");
  ev->Severity = 10;
  re2::StringPiece name;
  if (RE2::PartialMatch(base::SP(msg.Message), UnboundQueryRe(), &name)) {
    ev->Labels["dns.name"] = base::SV(name);
  }
  return ev;
}

}  // namespace quillmarsh::parsers::opnsense
