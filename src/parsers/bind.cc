// BIND query logging ("queries" category): successful queries and the
// "query failed" lines that BIND writes when resolution ends in an error.
#include <string>

#include "parsers/bind.h"
#include "parsers/netservices.h"
#include "parsers/re_match.h"

namespace quillmarsh::parsers {
namespace {

using scan::At;
using scan::FieldTo;

// client @\S+ ([^#\s]+)#(\d+) \(([^)]+)\):  at p, filling groups 0-2; returns
// the index after "): " or npos. Every run is bounded by the byte after it,
// so there is only one way to match. close finds the ')' that ends the
// client's view name.
size_t matchClient(std::string_view s, size_t p, scan::ForwardFind& close,
                   std::string_view* groups) {
  using scan::Field;
  size_t i = p + 8;  // "client @"
  std::string_view id;  // \S+, not a group
  const auto address = [](char c) { return c != '#' && !scan::IsSpace(c); };
  if (Field(s, i, scan::NotSpace, " ", id) && Field(s, i, address, "#", groups[0]) &&
      Field(s, i, scan::IsDigit, " (", groups[1]) && FieldTo(s, i, close, "): ", groups[2])) {
    return i;
  }
  return std::string_view::npos;
}

}  // namespace

// The expressions the hand matchers below stand for, and the plain
// matchers that run them.
const RE2& bindQueryRe() {
  static const RE2 re(R"re(client @\S+ ([^#\s]+)#(\d+) \(([^)]+)\): query: \S+ IN (\S+))re", base::ReOptions());
  return re;
}

const RE2& bindFailRe() {
  static const RE2 re(R"re(client @\S+ ([^#\s]+)#(\d+) \(([^)]+)\): query failed \(([^)]+)\) for ([^/]+)/IN/(\S+))re", base::ReOptions());
  return re;
}

bool RegexBindQuery(std::string_view text, std::array<std::string_view, 4>& groups) {
  return ReMatch(bindQueryRe(), text, groups);
}

bool RegexBindFailed(std::string_view text, std::array<std::string_view, 6>& groups) {
  return ReMatch(bindFailRe(), text, groups);
}

bool MatchBindQuery(std::string_view text, std::array<std::string_view, 4>& groups) {
  scan::ForwardFind close(text, ')');
  return scan::EachOccurrence(text, "client @", [&](size_t p) {
    size_t i = matchClient(text, p, close, groups.data());
    if (i == std::string_view::npos || !At(text, i, "query: ")) return false;
    i += 7;
    std::string_view name;  // \S+, not a group
    return scan::Field(text, i, scan::NotSpace, " IN ", name) &&
           scan::Field(text, i, scan::NotSpace, "", groups[3]);
  });
}

bool MatchBindFailed(std::string_view text, std::array<std::string_view, 6>& groups) {
  scan::ForwardFind close(text, ')'), rcode_close(text, ')'), slash(text, '/');
  return scan::EachOccurrence(text, "client @", [&](size_t p) {
    size_t i = matchClient(text, p, close, groups.data());
    if (i == std::string_view::npos || !At(text, i, "query failed (")) return false;
    i += 14;
    return FieldTo(text, i, rcode_close, ") for ", groups[3]) &&
           FieldTo(text, i, slash, "/IN/", groups[4]) &&
           scan::Field(text, i, scan::NotSpace, "", groups[5]);
  });
}

base::Result<EventPtr> ParseBINDDNS(const syslog::Message& msg, base::Time ingested,
                                    std::string_view peerIP) {
  EventPtr ev = baseEvent(msg, ingested, peerIP);
  setObserver(*ev, "ISC", "BIND", "dns");
  setCategory(*ev, {"network", "dns"});
  ev->Action = "dns-query";
  ev->Outcome = "success";
  ev->Severity = 15;
  ev->SetSourceIdentity("bind", "bind.query", msg.MsgID, "BIND", "dns", "bind.dns",
                        "BIND DNS query");

  const std::string_view text = msg.Message;
  // address, port, view name, query type
  std::array<std::string_view, 4> q;
  if (MatchBindQuery(text, q)) {
    ev->Source.IP = q[0];
    ev->Source.Port = atoi(q[1]);
    setLabel(*ev, "dns.question.name", q[2]);
    setLabel(*ev, "dns.question.type", q[3]);
    return ev;
  }

  // address, port, view name, response code, query name, query type
  std::array<std::string_view, 6> f;
  if (MatchBindFailed(text, f)) {
    ev->SetSourceIdentity("bind", "bind.query_failed", msg.MsgID, "BIND", "dns", "bind.dns",
                          "BIND DNS query failed");
    ev->Source.IP = f[0];
    ev->Source.Port = atoi(f[1]);
    setLabel(*ev, "dns.question.name", f[4]);
    setLabel(*ev, "dns.question.type", f[5]);
    setLabel(*ev, "dns.response_code", f[3]);
    ev->Outcome = "failure";
    ev->Severity = 25;
  }
  return ev;
}

}  // namespace quillmarsh::parsers
