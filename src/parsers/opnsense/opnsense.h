// OPNsense appliance logs: the packet filter (filterlog CSV), Suricata IDS
// alerts (EVE JSON), Unbound DNS, VPN daemons (OpenVPN, WireGuard, IPsec),
// web GUI logins, and the rest of what the appliance sends. The Unbound
// matcher has a header of its own (unbound.h).
//
//   auto ev = opnsense::ParseFilterlog(msg, received, "192.0.2.1");
//   ev.value()->Code;  // "opnsense.filter.block"
//
// All six start from baseOPN, which names the appliance as observer and
// keeps the sending peer as the host address. None of them fails.
//
// Thread-safe: expressions are compiled once and shared read-only.
#pragma once

#include <string_view>
#include <vector>

#include "base/time.h"
#include "parsers/common.h"
#include "syslog/message.h"

namespace quillmarsh::parsers::opnsense {

// Registered as "opnsense_filter", "opnsense_suricata", "opnsense_dns",
// "opnsense_vpn", "opnsense_auth" and "opnsense_system".
[[nodiscard]] base::Result<EventPtr> ParseFilterlog(const syslog::Message& msg, base::Time ingested,
                                                    std::string_view peerIP);
[[nodiscard]] base::Result<EventPtr> ParseSuricata(const syslog::Message& msg, base::Time ingested,
                                                   std::string_view peerIP);

// ParseFilterlog and ParseSuricata in their plain forms (the whole record
// split and trimmed; the EVE JSON decoded into a tree), which the two must
// match event for event.
[[nodiscard]] base::Result<EventPtr> ParseFilterlogPlain(const syslog::Message& msg,
                                                         base::Time ingested,
                                                         std::string_view peerIP);
[[nodiscard]] base::Result<EventPtr> ParseSuricataPlain(const syslog::Message& msg,
                                                        base::Time ingested,
                                                        std::string_view peerIP);
[[nodiscard]] base::Result<EventPtr> ParseUnbound(const syslog::Message& msg, base::Time ingested,
                                                  std::string_view peerIP);
[[nodiscard]] base::Result<EventPtr> ParseVPN(const syslog::Message& msg, base::Time ingested,
                                              std::string_view peerIP);
[[nodiscard]] base::Result<EventPtr> ParseWebGUIAuth(const syslog::Message& msg,
                                                     base::Time ingested, std::string_view peerIP);
[[nodiscard]] base::Result<EventPtr> ParseSystem(const syslog::Message& msg, base::Time ingested,
                                                 std::string_view peerIP);

// The members of an EVE record the Suricata parser reads, as raw JSON values
// (strings with their quotes); empty when absent. signature and severity are
// read only when alert is an object.
struct EveAlert {
  std::string_view alert, src_ip, dest_ip, proto;
  std::string_view signature, severity;
};

// Reads an EVE record in one pass when it has the plain shape jsonScanner
// reads, with nothing but white space after the object; false otherwise,
// and the record then needs the full decoder. Views point into text.
[[nodiscard]] bool scanEVEAlert(std::string_view text, EveAlert& out);


// The shared base event: times, message, raw line, priority, Host.Name (the
// header host or the peer), Host.IP = the peer, observer vendor "OPNsense"
// and type "firewall". Each parser sets Observer.Product.
EventPtr baseOPN(const syslog::Message& msg, base::Time ingested, std::string_view peerIP);

// The CSV part of a filterlog body: what follows "filterlog:", "filterlog,"
// or a leading "[meta ...]" block, trimmed.
std::string_view extractFilterlogCSV(std::string_view text);

// Identity, action, outcome and severity from a filterlog record's action
// field ("block" denies, anything else passes); both forms of the parser use it.
void applyFilterAction(model::Event& ev, std::string_view action);

// Split at every comma; no quotes, no trimming. The views point into text.
std::vector<std::string_view> splitCSV(std::string_view text);

}  // namespace quillmarsh::parsers::opnsense
