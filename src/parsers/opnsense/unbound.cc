// Unbound resolver lines. Where the line carries "query:" or "reply:", the
// token after it (the queried name) becomes the label "dns.name", read by
// hand (see unbound.h) with the expression beside it.
#include "parsers/opnsense/opnsense.h"
#include "parsers/opnsense/unbound.h"
#include "parsers/re_match.h"

namespace quillmarsh::parsers::opnsense {

const RE2& unboundQueryRe() {
  static const RE2 re(R"re((?:query|reply):\s+(\S+))re", base::ReOptions());
  return re;
}

bool RegexUnboundQuery(std::string_view text, std::string_view& name) {
  return ReMatch(unboundQueryRe(), text, name);
}

// Both words end in "y:", so their places are the places of that pair with
// "quer" or "repl" in front, in text order. \s+ takes every blank after the
// colon and \S+ the run that follows, so there is one way to match at each.
bool MatchUnboundQuery(std::string_view text, std::string_view& name) {
  constexpr size_t npos = std::string_view::npos;
  for (size_t y = text.find("y:", 4); y != npos; y = text.find("y:", y + 1)) {
    const std::string_view word = text.substr(y - 4, 4);
    if (word != "quer" && word != "repl") continue;
    const size_t start = scan::RunEnd(text, y + 2, scan::IsSpace);
    if (start == y + 2 || start == text.size()) continue;
    name = text.substr(start, scan::RunEnd(text, start, scan::NotSpace) - start);
    return true;
  }
  return false;
}

base::Result<EventPtr> ParseUnbound(const syslog::Message& msg, base::Time ingested,
                                    std::string_view peerIP) {
  auto ev = baseOPN(msg, ingested, peerIP);
  ev->Observer.Product = "Unbound";
  setCategory(*ev, {"network", "dns"});
  ev->SetSourceIdentity("opnsense_unbound", "opnsense.unbound.query", "query", "OPNsense Unbound",
                        "dns", "opnsense.unbound", "Unbound DNS query");
  ev->Severity = 10;
  std::string_view name;
  if (MatchUnboundQuery(msg.Message, name)) model::PutLabel(ev->Labels, "dns.name", name);
  return ev;
}

}  // namespace quillmarsh::parsers::opnsense
