// Squid native access log ("logformat squid"):
//   time elapsed client result/status bytes method URL user hierarchy/from type
// The result code decides allowed, denied or merely observed.
#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "base/strings.h"
#include "parsers/squid.h"
#include "parsers/netservices.h"

namespace quillmarsh::parsers {
namespace {

constexpr size_t kSquidFields = 8;

// The first n white-space separated fields; returns how many were found.
// Only the leading fields matter, so a long tail is never split up. The
// fields (a URL among them) are read 16 bytes a step.
size_t LeadingFields(std::string_view s, std::array<std::string_view, kSquidFields>& out) {
  size_t n = 0, i = 0;
  while (n < out.size()) {
    while (i < s.size() && base::IsAsciiSpace(s[i])) ++i;
    if (i == s.size()) break;
    const size_t j = scan::BlockRunEnd<scan::FirstAsciiSpace16>(
        s, i, [](char c) { return !base::IsAsciiSpace(c); });
    out[n++] = s.substr(i, j - i);
    i = j;
  }
  return n;
}

// splitHostPort's split as views: the text up to the last ':' and the rest
// (the whole text and nothing without one). A URL field is long, and the
// copies were thrown away right after.
std::pair<std::string_view, std::string_view> HostAndPort(std::string_view text) {
  const size_t at = text.rfind(':');
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + 1)};
}

}  // namespace

std::string_view squidResultCode(std::string_view field) {
  return field.substr(0, field.find('/'));
}

std::string_view squidStatus(std::string_view field) {
  size_t slash = field.find('/');
  return slash == std::string_view::npos ? field : field.substr(slash + 1);
}

void applySquidResult(model::Event& ev, std::string_view result) {
  const std::string r = base::ToUpper(base::TrimSpace(result));
  if (r.empty()) {
    ev.SetSourceIdentity("squid", "squid.http.observed", "", "Squid", "proxy", "squid.access",
                         "Squid HTTP event");
    ev.Action = "connection";
    ev.Outcome.clear();
    ev.Severity = 25;
  } else if (r.find("DENIED") != std::string::npos) {
    ev.SetSourceIdentity("squid", "squid.http.denied", r, "Squid", "proxy", "squid.access",
                         "Squid HTTP denied");
    ev.Action = "deny";
    ev.Outcome = "failure";
    ev.Severity = 45;
  } else {
    ev.SetSourceIdentity("squid", "squid.http.allowed", r, "Squid", "proxy", "squid.access",
                         "Squid HTTP allowed");
    ev.Action = "allow";
    ev.Outcome = "success";
    ev.Severity = 20;
  }
}

base::Result<EventPtr> ParseSquid(const syslog::Message& msg, base::Time ingested,
                                  std::string_view peerIP) {
  EventPtr ev = baseEvent(msg, ingested, peerIP);
  setObserver(*ev, "Squid", "Squid", "proxy");
  setCategory(*ev, {"network"});
  ev->Network.Transport = "tcp";
  ev->Network.Protocol = "http";

  std::array<std::string_view, kSquidFields> f;
  if (LeadingFields(msg.Message, f) < kSquidFields) {
    applySquidResult(*ev, "");
    return ev;
  }

  ev->Source.IP = f[2];
  applySquidResult(*ev, squidResultCode(f[3]));
  setLabel(*ev, "http.response.status_code", squidStatus(f[3]));
  setLabel(*ev, "http.request.method", f[5]);
  const auto [host, port] = HostAndPort(f[6]);
  ev->Destination.IP = host;
  ev->Destination.Port = atoi(port);
  // Nearly every user field ("-") has no doubled backslash to undo.
  if (f[7].find('\\') == std::string_view::npos) {
    ev->User.Name = f[7];
  } else {
    ev->User.Name = base::ReplaceAll(f[7], "\\\\", "\\");
  }
  return ev;
}

namespace {

// The leading white-space separated fields, at most out.size() of them.
size_t leadingFieldsPlain(std::string_view s, std::array<std::string_view, 8>& out) {
  size_t n = 0, i = 0;
  while (n < out.size()) {
    while (i < s.size() && base::IsAsciiSpace(s[i])) ++i;
    if (i == s.size()) break;
    size_t j = i;
    while (j < s.size() && !base::IsAsciiSpace(s[j])) ++j;
    out[n++] = s.substr(i, j - i);
    i = j;
  }
  return n;
}

}  // namespace

// The rules above in their plain form: the library's blank test, host and
// port copied by splitHostPort, and the backslash replacement run on every
// user name.
base::Result<EventPtr> ParseSquidPlain(const syslog::Message& msg, base::Time ingested,
                                       std::string_view peerIP) {
  EventPtr ev = baseEvent(msg, ingested, peerIP);
  ev->Observer = {"Squid", "Squid", "proxy"};
  ev->Category = {"network"};
  ev->Network.Transport = "tcp";
  ev->Network.Protocol = "http";
  std::array<std::string_view, 8> f;
  if (leadingFieldsPlain(msg.Message, f) < 8) {
    applySquidResult(*ev, "");
    return ev;
  }
  ev->Source.IP = f[2];
  applySquidResult(*ev, squidResultCode(f[3]));
  setLabel(*ev, "http.response.status_code", squidStatus(f[3]));
  setLabel(*ev, "http.request.method", f[5]);
  auto [host, port] = splitHostPort(f[6]);
  ev->Destination.IP = host;
  ev->Destination.Port = atoi(port);
  ev->User.Name = base::ReplaceAll(f[7], "\\\\", "\\");
  return ev;
}

}  // namespace quillmarsh::parsers
