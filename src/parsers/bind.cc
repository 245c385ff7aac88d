// BIND query logging ("queries" category): successful queries and the
// "query failed" lines that BIND writes when resolution ends in an error.
#include <string>

#include "base/regex.h"
#include "parsers/netservices.h"

namespace quillmarsh::parsers {
namespace {

const RE2& bindQueryRe() {
  static const RE2 re(R"(client @\S+ ([^#\s]+)#(\d+) \(([^)]+)\): query: \S+ IN (\S+))",
                      base::ReOptions());
  return re;
}

const RE2& bindFailRe() {
  static const RE2 re(
      R"(client @\S+ ([^#\s]+)#(\d+) \(([^)]+)\): query failed \(([^)]+)\) for ([^/]+)/IN/(\S+))",
      base::ReOptions());
  return re;
}

[[maybe_unused]] const bool kCompiled = (bindQueryRe(), bindFailRe(), true);

}  // namespace

base::Result<EventPtr> ParseBINDDNS(const syslog::Message& msg, base::Time ingested,
                                    std::string_view peerIP) {
  EventPtr ev = baseEvent(msg, ingested, peerIP);
  ev->Observer = {"ISC", "BIND", "dns"};
  ev->Category = {"network", "dns"};
  ev->Action = "dns-query";
  ev->Outcome = "success";
  ev->Severity = 15;
  ev->SetSourceIdentity("bind", "bind.query", msg.MsgID, "BIND", "dns", "bind.dns",
                        "BIND DNS query");

  const std::string_view text = msg.Message;
  std::string ip, port, name, type;
  // Both expressions need "client @" and their own literal; checking the
  // literals first keeps the common non-matching line off the regex engine.
  if (text.find("): query: ") != std::string_view::npos &&
      RE2::PartialMatch(base::SP(text), bindQueryRe(), &ip, &port, &name, &type)) {
    ev->Source.IP = ip;
    ev->Source.Port = atoi(port);
    setLabel(*ev, "dns.question.name", name);
    setLabel(*ev, "dns.question.type", type);
    return ev;
  }

  std::string rcode, qname;
  if (text.find("): query failed (") != std::string_view::npos &&
      RE2::PartialMatch(base::SP(text), bindFailRe(), &ip, &port, &name, &rcode, &qname,
                        &type)) {
    ev->SetSourceIdentity("bind", "bind.query_failed", msg.MsgID, "BIND", "dns", "bind.dns",
                          "BIND DNS query failed");
    ev->Source.IP = ip;
    ev->Source.Port = atoi(port);
    setLabel(*ev, "dns.question.name", qname);
    setLabel(*ev, "dns.question.type", type);
    setLabel(*ev, "dns.response_code", rcode);
    ev->Outcome = "failure";
    ev->Severity = 25;
  }
  return ev;
}

}  // namespace quillmarsh::parsers
