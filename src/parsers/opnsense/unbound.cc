// Unbound resolver lines. Where the line carries "query:" or "reply:", the
// token after it (the queried name) becomes the label "dns.name".
#include "parsers/opnsense/opnsense.h"
#include "parsers/re_match.h"

namespace quillmarsh::parsers::opnsense {

namespace {

// (?:query|reply):\s+(\S+): the queried name, run as it stands: by hand it
// saved under 1% of ProcessLine on the benchmark mix, too little for a
// second form.
const RE2& unboundQueryRe() {
  static const RE2 re(R"re((?:query|reply):\s+(\S+))re", base::ReOptions());
  return re;
}

// Compiled at start-up, before any line is parsed.
[[maybe_unused]] const bool kCompiled = (unboundQueryRe(), true);

}  // namespace

base::Result<EventPtr> ParseUnbound(const syslog::Message& msg, base::Time ingested,
                                    std::string_view peerIP) {
  auto ev = baseOPN(msg, ingested, peerIP);
  ev->Observer.Product = "Unbound";
  setCategory(*ev, {"network", "dns"});
  ev->SetSourceIdentity("opnsense_unbound", "opnsense.unbound.query", "query", "OPNsense Unbound",
                        "dns", "opnsense.unbound", "Unbound DNS query");
  ev->Severity = 10;
  std::string_view name;
  if (ReMatch(unboundQueryRe(), msg.Message, name)) model::PutLabel(ev->Labels, "dns.name", name);
  return ev;
}

}  // namespace quillmarsh::parsers::opnsense
