#include "parsers/paloalto.h"

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/strings.h"

namespace quillmarsh::parsers {
namespace {

// Positions in the traffic layout, counted from the receive time (0).
constexpr size_t kSrcIP = 6;
constexpr size_t kDstIP = 7;
constexpr size_t kRule = 10;
constexpr size_t kApp = 13;
constexpr size_t kSrcZone = 15;
constexpr size_t kDstZone = 16;
constexpr size_t kSession = 21;
constexpr size_t kSrcPort = 23;
constexpr size_t kDstPort = 24;
constexpr size_t kProto = 28;
constexpr size_t kAction = 29;
constexpr size_t kMinFields = 30;

bool IsBlockingAction(std::string_view a) {
  static constexpr std::string_view kWords[] = {
      "drop",       "discard",     "block-ip",     "sinkhole",     "block-url",
      "reset-both", "random-drop", "reset-client", "reset-server",
  };
  for (std::string_view w : kWords) {
    if (a == w) return true;
  }
  return false;
}

}  // namespace

void applyPaloAltoTrafficAction(model::Event& ev, std::string_view action) {
  std::string a = base::ToLower(base::TrimSpace(action));
  if (a.empty()) a = "deny";
  ev.Action = a;
  const char* name = "Palo Alto traffic";
  if (a == "allow") {
    ev.Outcome = "success";
    ev.Severity = 20;
    name = "Palo Alto traffic allowed";
  } else if (a == "alert") {
    ev.Outcome = "success";
    ev.Severity = 30;
  } else if (a == "deny") {
    ev.Outcome = "failure";
    ev.Severity = 55;
    name = "Palo Alto traffic denied";
  } else if (IsBlockingAction(a)) {
    ev.Outcome = "failure";
    ev.Severity = 55;
  } else {
    ev.Outcome.clear();
    ev.Severity = 30;
  }
  // The alias is built in a text kept per thread: at more than fifteen
  // bytes a fresh one would cost an allocation on every line.
  static thread_local std::string alias;
  alias.assign("paloalto.traffic.").append(a);
  ev.SetSourceIdentity("paloalto", alias, a, "Palo Alto Networks", "firewall", "panos.traffic",
                       name);
}

base::Time paloAltoTime(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.size() != 19 || s[4] != '/' || s[7] != '/' || s[10] != ' ') return {};
  // Same fields as RFC 3339 once the separators are swapped; that reader
  // does the digit and range checks.
  char rfc[20];
  std::memcpy(rfc, s.data(), 19);
  rfc[4] = rfc[7] = '-';
  rfc[10] = 'T';
  rfc[19] = 'Z';
  return base::Time::ParseRFC3339(std::string_view(rfc, sizeof rfc)).value_or(base::Time());
}

base::Result<EventPtr> ParsePaloAltoTraffic(const syslog::Message& msg, base::Time ingested,
                                            std::string_view peerIP) {
  auto ev = baseEvent(msg, ingested, peerIP);
  setObserver(*ev, "Palo Alto Networks", "PAN-OS", "firewall");
  setCategory(*ev, {"network"});

  // PAN-OS sends plain fields; only a line with quotes or line breaks among
  // the fields read needs the full CSV reader and its copies. The fields
  // past the action (a reserved one in front included) are never read.
  // Kept per thread: its room is reused from line to line.
  static thread_local std::vector<std::string_view> all;
  std::vector<std::string> copies;
  if (!splitPlainComma(msg.Message, all, kMinFields + 1)) {
    copies = splitComma(msg.Message);
    all.assign(copies.begin(), copies.end());
  }
  // PAN-OS itself sends a reserved field (normally "1") in front of the
  // receive time. Read such a line from the receive time on, like one that
  // comes without it, rather than shifting every field into the wrong slot.
  base::Time first = all.empty() ? base::Time() : paloAltoTime(all[0]);
  size_t skip = 0;
  if (all.size() > 1 && first.IsZero()) {
    if (base::Time second = paloAltoTime(all[1]); !second.IsZero()) {
      skip = 1;
      first = second;
    }
  }
  std::span<const std::string_view> f(all.data() + skip, all.size() - skip);
  // A line too short for the action keeps the deny identity.
  if (f.size() < kMinFields) {
    applyPaloAltoTrafficAction(*ev, "deny");
    return ev;
  }

  if (!first.IsZero()) ev->Created = first;
  ev->Source.IP = f[kSrcIP];
  ev->Destination.IP = f[kDstIP];
  ev->Rule.Name = f[kRule];
  ev->Network.Protocol = f[kApp];
  model::PutLabel(ev->Labels, "source.zone", f[kSrcZone]);
  model::PutLabel(ev->Labels, "destination.zone", f[kDstZone]);
  model::PutLabel(ev->Labels, "session.id", f[kSession]);
  ev->Source.Port = atoi(f[kSrcPort]);
  ev->Destination.Port = atoi(f[kDstPort]);
  ev->Network.Transport = base::ToLower(f[kProto]);
  // The identity is set once; an empty action reads as a deny.
  applyPaloAltoTrafficAction(*ev, f[kAction]);
  return ev;
}

// The rules above in their plain form: the whole record read by the CSV
// reader into copies, every field lower-cased by copy.
base::Result<EventPtr> ParsePaloAltoTrafficPlain(const syslog::Message& msg, base::Time ingested,
                                                 std::string_view peerIP) {
  auto ev = baseEvent(msg, ingested, peerIP);
  ev->Observer = {"Palo Alto Networks", "PAN-OS", "firewall"};
  ev->Category = {"network"};
  applyPaloAltoTrafficAction(*ev, "deny");
  std::vector<std::string> all = splitComma(msg.Message);
  size_t skip = 0;
  if (all.size() > 1 && paloAltoTime(all[0]).IsZero() && !paloAltoTime(all[1]).IsZero()) skip = 1;
  std::span<const std::string> f(all.data() + skip, all.size() - skip);
  if (f.size() < 30) return ev;
  if (base::Time t = paloAltoTime(f[0]); !t.IsZero()) ev->Created = t;
  ev->Source.IP = f[6];
  ev->Destination.IP = f[7];
  ev->Rule.Name = f[10];
  ev->Network.Protocol = f[13];
  ev->Labels["source.zone"] = f[15];
  ev->Labels["destination.zone"] = f[16];
  ev->Labels["session.id"] = f[21];
  ev->Source.Port = atoi(f[23]);
  ev->Destination.Port = atoi(f[24]);
  ev->Network.Transport = base::ToLower(f[28]);
  if (std::string a = base::ToLower(f[29]); !a.empty()) applyPaloAltoTrafficAction(*ev, a);
  return ev;
}

}  // namespace quillmarsh::parsers
