#include "classifier/classifier.h"

#include <cstdint>
#include <cstring>

#include <re2/re2.h>

#include "base/regex.h"
#include "base/strings.h"

namespace quillmarsh::classifier {
namespace {

bool has(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

// The disposition words are matched case-insensitively. Under Unicode case
// folding "k" and "s" also match KELVIN SIGN and LATIN SMALL LETTER LONG S,
// which byte mode cannot see; every other element of the pattern matches
// ASCII only, so UTF-8 mode loses nothing on invalid bytes here.
const RE2& amavisDispositionRe() {
  static const RE2 re(R"((?i)\(\d+-\d+\)\s+(passed|blocked|discarded|bounced)\s+[-A-Z0-9_]+)",
                      [] {
                        RE2::Options o = base::ReOptions();
                        o.set_encoding(RE2::Options::EncodingUTF8);
                        return o;
                      }());
  return re;
}

const RE2& amavisClientRe() {
  static const RE2 re(R"(\[\d{1,3}(?:\.\d{1,3}){3}\]:\d+)", base::ReOptions());
  return re;
}

const RE2& amavisMailPathRe() {
  static const RE2 re(R"(<[^>]+>\s*->\s*<[^>]+>)", base::ReOptions());
  return re;
}

[[maybe_unused]] const bool kCompiled =
    (amavisDispositionRe(), amavisClientRe(), amavisMailPathRe(), true);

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

Result make(std::string_view family, std::string_view parser) {
  return Result{std::string(family), std::string(parser)};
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
  // Both special sequences only shrink, so the text is rewritten in place.
  std::string out(s);
  char* w = out.data();
  const char* r = out.data();
  const char* const end = r + out.size();
  while (r < end) {
    // Eight ASCII bytes at a time: a byte gets 0x20 added exactly when it
    // lies in 'A'..'Z' (its high bit set after adding 0x80-'A' but not after
    // adding 0x80-'Z'-1; no byte below 0x80 carries into its neighbour).
    if (end - r >= 8) {
      uint64_t v;
      std::memcpy(&v, r, 8);
      constexpr uint64_t kOnes = 0x0101010101010101ULL;
      constexpr uint64_t kHigh = 0x8080808080808080ULL;
      if ((v & kHigh) == 0) {
        const uint64_t ge_a = v + kOnes * (0x80 - 'A');
        const uint64_t gt_z = v + kOnes * (0x80 - 'Z' - 1);
        v |= ((ge_a & ~gt_z) & kHigh) >> 2;
        std::memcpy(w, &v, 8);
        w += 8;
        r += 8;
        continue;
      }
    }
    const char c = *r;
    if (c >= 'A' && c <= 'Z') {
      *w++ = static_cast<char>(c + ('a' - 'A'));
      ++r;
    } else if (c == '\xC4' && end - r >= 2 && r[1] == '\xB0') {
      *w++ = 'i';
      r += 2;
    } else if (c == '\xE2' && end - r >= 3 && r[1] == '\x84' && r[2] == '\xAA') {
      *w++ = 'k';
      r += 3;
    } else {
      *w++ = c;
      ++r;
    }
  }
  out.resize(static_cast<size_t>(w - out.data()));
  return out;
}

bool looksLikeAmavisScan(std::string_view body) { return amavisScan(body, lowerForMatch(body)); }

bool looksLikeFortigateTrafficFields(std::string_view body) {
  return has(body, "srcip=") && has(body, "dstip=") &&
         (has(body, "action=") || has(body, "proto=") || has(body, "policyid=") ||
          has(body, "subtype="));
}

bool looksLikeFortigateTraffic(std::string_view body) {
  if (!has(body, "devname=") || !has(body, "devid=")) return false;
  return has(body, R"(type="traffic")") || has(body, "type=traffic") ||
         looksLikeFortigateTrafficFields(body);
}

bool looksLikeOPNsenseFilterlog(std::string_view body) {
  return opnsenseFilterlog(body, lowerForMatch(body));
}

bool looksLikeWindowsEventXMLStart(std::string_view s) {
  if (s.size() < 7) return false;
  const std::string_view p = s.substr(0, 7);
  return p == "<Events" || p == "<Event " || p == "<Event>" || p == "<Event\n" ||
         p == "<Event\r" || p == "<Event\t";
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
  if (app.starts_with("postfix/") || app == "postfix") return make("postfix", "postfix");
  if (app == "amavis" || app == "amavisd" || amavisScan(body, lower)) {
    return make("amavis", "amavis");
  }
  if (app == "dhcpd" || has(body, "DHCPACK on ")) return make("dhcp", "dhcp");
  if (app == "named" || msgid == "dnsquery" || msgid == "dnsfail") {
    return make("bind_dns", "bind_dns");
  }
  if (app == "squid" || has(body, "TCP_DENIED/")) return make("squid", "squid");
  if (app == "pan_log" || has(body, ",TRAFFIC,")) {
    return make("paloalto_traffic", "paloalto_traffic");
  }
  if (has(app, "sentinelone") || has(lower, "event_type=behavioralindicator") ||
      has(lower, "event_type=clouddetection")) {
    return make("sentinelone", "sentinelone");
  }
  if (looksLikeFortigateTraffic(body)) return make("fortigate_traffic", "fortigate_traffic");
  if (opnsenseFilterlog(body, lower) || (has(host, "opnsense") && has(body, ",match,"))) {
    return make("opnsense_filter", "opnsense_filter");
  }
  if (has(app, "suricata") || has(lower, "suricata") || has(body, R"("event_type":"alert")")) {
    return make("opnsense_suricata", "opnsense_suricata");
  }
  if (has(app, "unbound") || has(lower, "unbound")) return make("opnsense_dns", "opnsense_dns");
  if (has(lower, "openvpn") || has(lower, "wireguard") || has(lower, "charon")) {
    return make("opnsense_vpn", "opnsense_vpn");
  }
  const bool management = has(lower, "opnsense") || has(app, "configd") || has(lower, "webgui") ||
                          (has(lower, "login:") && has(host, "opnsense"));
  if (management) {
    if (has(lower, "login") || has(lower, "authentication")) {
      return make("opnsense_auth", "opnsense_auth");
    }
    return make("opnsense_system", "opnsense_system");
  }
  if (looksLikeWindowsSysmonXML(body) || looksLikeWindowsSysmonFlat(body)) {
    return make("windows_sysmon", "windows_sysmon");
  }
  if (looksLikeWindowsSecurityXML(body) || looksLikeWindowsSecurityJSON(body) ||
      has(body, "EventID=") || has(body, "Event ID:") || has(body, "4624") || has(body, "4625") ||
      has(body, "4688")) {
    return make("windows_security", "windows_security");
  }
  if ((app == "sshd" || has(lower, "sshd")) &&
      (has(lower, "failed password") || has(lower, "accepted password") ||
       has(lower, "invalid user"))) {
    return make("linux_auth", "openssh");
  }
  if (app == "sudo" || has(body, "sudo:")) return make("linux_auth", "sudo");
  if (app == "audit" || has(body, "type=SYSCALL")) return make("linux_audit", "auditd");
  return make("unknown", "unknown");
}

}  // namespace quillmarsh::classifier
