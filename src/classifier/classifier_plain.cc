// The decision table of the classifier in its plain form: the body, app,
// host and message id lower-cased into copies, and one std::string_view
// search per word of the table. Classify (classifier.cc) reads the same
// table with its searches merged and letter case folded in place; the two
// must agree on every message.
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "base/regex.h"
#include "base/strings.h"
#include "classifier/classifier.h"

namespace quillmarsh::classifier::plain {

namespace {

bool has(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

// The detectors that need the lower-cased body take it from Classify, which
// lower-cases once per message; the public forms make their own copy.
bool amavisScan(std::string_view body, std::string_view lower) {
  // The two substring tests reject nearly every line before any expression runs.
  if (!has(lower, "queue-id:") || !has(lower, "hits:")) return false;
  if (!RE2::PartialMatch(base::SP(body), amavisDispositionRe())) return false;
  return RE2::PartialMatch(base::SP(body), amavisClientRe()) ||
         RE2::PartialMatch(base::SP(body), amavisMailPathRe());
}

bool opnsenseFilterlog(std::string_view body, std::string_view lower) {
  if (has(lower, "filterlog:") || has(lower, "filterlog,")) return true;
  // A relay may put an RFC 5424 structured-data block in front of the CSV.
  std::string_view csv = body;
  if (body.starts_with("[meta ")) {
    if (size_t at = body.find(']'); at != std::string_view::npos) {
      csv = base::TrimSpace(body.substr(at + 1));
    }
  }
  return has(csv, ",match,") && (has(csv, ",pass,") || has(csv, ",block,")) &&
         (has(csv, ",in,") || has(csv, ",out,")) && (has(csv, ",4,") || has(csv, ",6,"));
}

constexpr std::string_view kEventSchema = "schemas.microsoft.com/win/2004/08/events/event";

using parsers::ParserId;

Result make(std::string_view family, ParserId parser) {
  return Result{std::string(family), parser};
}

}  // namespace

// Every word the decision table looks for is ASCII. Lower-casing a non-ASCII
// character yields another non-ASCII character, which cannot take part in an
// ASCII match, except for the two characters whose lower-case form is ASCII:
// U+0130 (capital I with dot, lower "i") and U+212A (Kelvin sign, lower "k").
// So mapping ASCII letters and those two, and keeping every other byte, gives
// the same answers as a full Unicode mapping, also on invalid UTF-8 (neither
// lead byte can be a continuation byte, so both sequences decode the same
// wherever they occur).
std::string lowerForMatch(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c + ('a' - 'A'));
      i += 1;
    } else if (s.substr(i).starts_with("\xC4\xB0")) {  // capital I with dot
      out += 'i';
      i += 2;
    } else if (s.substr(i).starts_with("\xE2\x84\xAA")) {  // Kelvin sign
      out += 'k';
      i += 3;
    } else {
      out += c;
      i += 1;
    }
  }
  return out;
}

bool looksLikeAmavisScan(std::string_view body) { return amavisScan(body, lowerForMatch(body)); }

static bool fortigateTrafficFields(std::string_view body) {
  return has(body, "srcip=") && has(body, "dstip=") &&
         (has(body, "action=") || has(body, "proto=") || has(body, "policyid=") ||
          has(body, "subtype="));
}

bool looksLikeFortigateTraffic(std::string_view body) {
  if (!has(body, "devname=") || !has(body, "devid=")) return false;
  return has(body, R"(type="traffic")") || has(body, "type=traffic") ||
         fortigateTrafficFields(body);
}

bool looksLikeOPNsenseFilterlog(std::string_view body) {
  return opnsenseFilterlog(body, lowerForMatch(body));
}

bool looksLikeWindowsSecurityXML(std::string_view body) {
  return looksLikeWindowsEventXMLStart(base::TrimSpace(body)) && has(body, kEventSchema) &&
         (has(body, "Microsoft-Windows-Security-Auditing") ||
          has(body, "<Channel>Security</Channel>"));
}

bool looksLikeWindowsSecurityJSON(std::string_view body) {
  const std::string_view t = base::TrimSpace(body);
  return t.starts_with('{') && has(t, R"("event.provider")") &&
         has(t, "Microsoft-Windows-Security-Auditing");
}

bool looksLikeWindowsSysmonXML(std::string_view body) {
  return looksLikeWindowsEventXMLStart(base::TrimSpace(body)) && has(body, kEventSchema) &&
         has(body, "Microsoft-Windows-Sysmon");
}

bool looksLikeWindowsSysmonFlat(std::string_view body) {
  return has(body, "Microsoft-Windows-Sysmon") && (has(body, "EventID=") || has(body, "Event ID:"));
}

Result Classify(const syslog::Message& msg, std::string_view /*peerIP*/) {
  const std::string_view body = msg.Message;
  const std::string lower = lowerForMatch(body);
  const std::string app = lowerForMatch(msg.AppName);
  const std::string host = lowerForMatch(msg.Hostname);
  const std::string msgid = lowerForMatch(msg.MsgID);

  // The order is the contract: application names decide before content, the
  // OPNsense rules come before the Windows and Linux ones, Sysmon before
  // Windows Security.
  if (app.starts_with("postfix/") || app == "postfix") return make("postfix", ParserId::kPostfix);
  if (app == "amavis" || app == "amavisd" || amavisScan(body, lower)) {
    return make("amavis", ParserId::kAmavis);
  }
  if (app == "dhcpd" || has(body, "DHCPACK on ")) return make("dhcp", ParserId::kDHCP);
  if (app == "named" || msgid == "dnsquery" || msgid == "dnsfail") {
    return make("bind_dns", ParserId::kBindDNS);
  }
  if (app == "squid" || has(body, "TCP_DENIED/")) return make("squid", ParserId::kSquid);
  if (app == "pan_log" || has(body, ",TRAFFIC,")) {
    return make("paloalto_traffic", ParserId::kPaloAltoTraffic);
  }
  if (has(app, "sentinelone") || has(lower, "event_type=behavioralindicator") ||
      has(lower, "event_type=clouddetection")) {
    return make("sentinelone", ParserId::kSentinelOne);
  }
  if (looksLikeFortigateTraffic(body)) return make("fortigate_traffic", ParserId::kFortigateTraffic);
  if (opnsenseFilterlog(body, lower) || (has(host, "opnsense") && has(body, ",match,"))) {
    return make("opnsense_filter", ParserId::kOPNsenseFilter);
  }
  if (has(app, "suricata") || has(lower, "suricata") || has(body, R"("event_type":"alert")")) {
    return make("opnsense_suricata", ParserId::kOPNsenseSuricata);
  }
  if (has(app, "unbound") || has(lower, "unbound")) return make("opnsense_dns", ParserId::kOPNsenseDNS);
  if (has(lower, "openvpn") || has(lower, "wireguard") || has(lower, "charon")) {
    return make("opnsense_vpn", ParserId::kOPNsenseVPN);
  }
  const bool management = has(lower, "opnsense") || has(app, "configd") || has(lower, "webgui") ||
                          (has(lower, "login:") && has(host, "opnsense"));
  if (management) {
    if (has(lower, "login") || has(lower, "authentication")) {
      return make("opnsense_auth", ParserId::kOPNsenseAuth);
    }
    return make("opnsense_system", ParserId::kOPNsenseSystem);
  }
  if (looksLikeWindowsSysmonXML(body) || looksLikeWindowsSysmonFlat(body)) {
    return make("windows_sysmon", ParserId::kWindowsSysmon);
  }
  if (looksLikeWindowsSecurityXML(body) || looksLikeWindowsSecurityJSON(body) ||
      has(body, "EventID=") || has(body, "Event ID:") || has(body, "4624") || has(body, "4625") ||
      has(body, "4688")) {
    return make("windows_security", ParserId::kWindowsSecurity);
  }
  if ((app == "sshd" || has(lower, "sshd")) &&
      (has(lower, "failed password") || has(lower, "accepted password") ||
       has(lower, "invalid user"))) {
    return make("linux_auth", ParserId::kOpenSSH);
  }
  if (app == "sudo" || has(body, "sudo:")) return make("linux_auth", ParserId::kSudo);
  if (app == "audit" || has(body, "type=SYSCALL")) return make("linux_audit", ParserId::kAuditd);
  return make("unknown", ParserId::kUnknown);
}

}  // namespace quillmarsh::classifier::plain
