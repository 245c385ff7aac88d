#include "classifier/classifier.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <re2/re2.h>

#include "base/regex.h"
#include "base/strings.h"

namespace quillmarsh::classifier {
namespace {

// Bodies run to several KiB and most tests fail, so most tests read the
// whole body: base::Find looks for each needle's rarest byte rather than its
// first one, and the needles are prepared while compiling (N).
consteval base::Needle N(std::string_view s) { return base::Needle(s); }

bool has(std::string_view s, const base::Needle& needle) { return base::Contains(s, needle); }

// has(s, head + t) for any t of `tails`, in one pass over s.
bool hasEither(std::string_view s, const base::Needle& head,
               std::initializer_list<std::string_view> tails) {
  for (size_t at = base::Find(s, head); at != std::string_view::npos;
       at = base::Find(s, head, at + 1)) {
    const std::string_view rest = s.substr(at + head.text.size());
    for (std::string_view t : tails) {
      if (rest.starts_with(t)) return true;
    }
  }
  return false;
}

// A substring test that several rules share, run at most once per message.
class Once {
 public:
  Once(std::string_view text, const base::Needle& needle) : text_(text), needle_(needle) {}
  bool operator()() {
    if (state_ < 0) state_ = has(text_, needle_) ? 1 : 0;
    return state_ == 1;
  }

 private:
  std::string_view text_;
  base::Needle needle_;
  int state_ = -1;
};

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
  if (!has(lower, N("queue-id:")) || !has(lower, N("hits:"))) return false;
  if (!RE2::PartialMatch(base::SP(body), amavisDispositionRe())) return false;
  return RE2::PartialMatch(base::SP(body), amavisClientRe()) ||
         RE2::PartialMatch(base::SP(body), amavisMailPathRe());
}

bool opnsenseFilterlog(std::string_view body, std::string_view lower) {
  if (hasEither(lower, N("filterlog"), {":", ","})) return true;
  // A relay may put an RFC 5424 structured-data block in front of the CSV.
  std::string_view csv = body;
  if (body.starts_with("[meta ")) {
    if (size_t at = body.find(']'); at != std::string_view::npos) {
      csv = base::TrimSpace(body.substr(at + 1));
    }
  }
  return has(csv, N(",match,")) && (has(csv, N(",pass,")) || has(csv, N(",block,"))) &&
         (has(csv, N(",in,")) || has(csv, N(",out,"))) &&
         (has(csv, N(",4,")) || has(csv, N(",6,")));
}

constexpr base::Needle kEventSchema{"schemas.microsoft.com/win/2004/08/events/event"};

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
  std::string out;
  // Both special sequences only shrink, so the input size bounds the output.
  out.resize_and_overwrite(s.size(), [s](char* const begin, size_t) {
    char* w = begin;
    const char* r = s.data();
    const char* const end = r + s.size();
    // One byte, or one of the two special sequences, at r.
    auto step = [&] {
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
    };
#if defined(__SSE2__)
    // Sixteen bytes at a time while none of them can start a special
    // sequence: 'A'..'Z' get 0x20 added, every other byte stays (bytes from
    // 0x80 up are negative in the signed compares and so never in range).
    const __m128i before_a = _mm_set1_epi8('A' - 1);
    const __m128i after_z = _mm_set1_epi8('Z' + 1);
    const __m128i lead_i = _mm_set1_epi8(static_cast<char>(0xC4));
    const __m128i lead_k = _mm_set1_epi8(static_cast<char>(0xE2));
    const __m128i case_bit = _mm_set1_epi8(0x20);
    while (end - r >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r));
      const __m128i lead = _mm_or_si128(_mm_cmpeq_epi8(v, lead_i), _mm_cmpeq_epi8(v, lead_k));
      if (_mm_movemask_epi8(lead) != 0) {
        // A sequence may run past these sixteen bytes; step consumes it whole.
        const char* const stop = r + 16;
        while (r < stop) step();
        continue;
      }
      const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, before_a), _mm_cmplt_epi8(v, after_z));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w),
                       _mm_add_epi8(v, _mm_and_si128(upper, case_bit)));
      w += 16;
      r += 16;
    }
#endif
    while (r < end) step();
    return static_cast<size_t>(w - begin);
  });
  return out;
}

bool looksLikeAmavisScan(std::string_view body) { return amavisScan(body, lowerForMatch(body)); }

bool looksLikeFortigateTrafficFields(std::string_view body) {
  return has(body, N("srcip=")) && has(body, N("dstip=")) &&
         (has(body, N("action=")) || has(body, N("proto=")) || has(body, N("policyid=")) ||
          has(body, N("subtype=")));
}

bool looksLikeFortigateTraffic(std::string_view body) {
  if (!has(body, N("devname=")) || !has(body, N("devid="))) return false;
  return has(body, N(R"(type="traffic")")) || has(body, N("type=traffic")) ||
         looksLikeFortigateTrafficFields(body);
}

bool looksLikeOPNsenseFilterlog(std::string_view body) {
  return opnsenseFilterlog(body, lowerForMatch(body));
}

bool looksLikeWindowsEventXMLStart(std::string_view s) {
  if (s.size() < 7) return false;
  const std::string_view p = s.substr(0, 7);
  return p == "<Events" || p == "<Event " || p == "<Event>" || p == "<Event\n" || p == "<Event\r" ||
         p == "<Event\t";
}

bool looksLikeWindowsSecurityXML(std::string_view body) {
  return looksLikeWindowsEventXMLStart(base::TrimSpace(body)) && has(body, kEventSchema) &&
         (has(body, N("Microsoft-Windows-Security-Auditing")) ||
          has(body, N("<Channel>Security</Channel>")));
}

bool looksLikeWindowsSecurityJSON(std::string_view body) {
  const std::string_view t = base::TrimSpace(body);
  return t.starts_with('{') && has(t, N(R"("event.provider")")) &&
         has(t, N("Microsoft-Windows-Security-Auditing"));
}

bool looksLikeWindowsSysmonXML(std::string_view body) {
  return looksLikeWindowsEventXMLStart(base::TrimSpace(body)) && has(body, kEventSchema) &&
         has(body, N("Microsoft-Windows-Sysmon"));
}

bool looksLikeWindowsSysmonFlat(std::string_view body) {
  return has(body, N("Microsoft-Windows-Sysmon")) &&
         (has(body, N("EventID=")) || has(body, N("Event ID:")));
}

Result Classify(const syslog::Message& msg, std::string_view /*peerIP*/) {
  const std::string_view body = msg.Message;
  const std::string app = lowerForMatch(msg.AppName);

  // The order is the contract: application names decide before content, the
  // OPNsense rules come before the Windows and Linux ones, Sysmon before
  // Windows Security.
  if (app.starts_with("postfix/") || app == "postfix") return make("postfix", "postfix");
  const std::string lower = lowerForMatch(body);
  const std::string host = lowerForMatch(msg.Hostname);
  const std::string msgid = lowerForMatch(msg.MsgID);
  if (app == "amavis" || app == "amavisd" || amavisScan(body, lower)) {
    return make("amavis", "amavis");
  }
  if (app == "dhcpd" || has(body, N("DHCPACK on "))) return make("dhcp", "dhcp");
  if (app == "named" || msgid == "dnsquery" || msgid == "dnsfail") {
    return make("bind_dns", "bind_dns");
  }
  if (app == "squid" || has(body, N("TCP_DENIED/"))) return make("squid", "squid");
  if (app == "pan_log" || has(body, N(",TRAFFIC,"))) {
    return make("paloalto_traffic", "paloalto_traffic");
  }
  if (has(app, N("sentinelone")) ||
      hasEither(lower, N("event_type="), {"behavioralindicator", "clouddetection"})) {
    return make("sentinelone", "sentinelone");
  }
  if (looksLikeFortigateTraffic(body)) return make("fortigate_traffic", "fortigate_traffic");
  if (opnsenseFilterlog(body, lower) || (has(host, N("opnsense")) && has(body, N(",match,")))) {
    return make("opnsense_filter", "opnsense_filter");
  }
  if (has(app, N("suricata")) || has(lower, N("suricata")) ||
      has(body, N(R"("event_type":"alert")"))) {
    return make("opnsense_suricata", "opnsense_suricata");
  }
  if (has(app, N("unbound")) || has(lower, N("unbound")))
    return make("opnsense_dns", "opnsense_dns");
  if (has(lower, N("openvpn")) || has(lower, N("wireguard")) || has(lower, N("charon"))) {
    return make("opnsense_vpn", "opnsense_vpn");
  }
  const bool management = has(lower, N("opnsense")) || has(app, N("configd")) ||
                          has(lower, N("webgui")) ||
                          (has(lower, N("login:")) && has(host, N("opnsense")));
  if (management) {
    if (has(lower, N("login")) || has(lower, N("authentication"))) {
      return make("opnsense_auth", "opnsense_auth");
    }
    return make("opnsense_system", "opnsense_system");
  }

  // The Sysmon and Security rules are the public detectors spelt out, so
  // that the searches they share run once.
  const std::string_view trimmed = base::TrimSpace(body);
  const bool xml_start = looksLikeWindowsEventXMLStart(trimmed);
  Once schema(body, kEventSchema), sysmon(body, N("Microsoft-Windows-Sysmon")),
      auditing(body, N("Microsoft-Windows-Security-Auditing")), event_id(body, N("EventID=")),
      event_id_text(body, N("Event ID:"));
  if ((xml_start && schema() && sysmon()) || (sysmon() && (event_id() || event_id_text()))) {
    return make("windows_sysmon", "windows_sysmon");
  }
  if ((xml_start && schema() && (auditing() || has(body, N("<Channel>Security</Channel>")))) ||
      (trimmed.starts_with('{') && has(trimmed, N(R"("event.provider")")) && auditing()) ||
      event_id() || event_id_text() || hasEither(body, N("46"), {"24", "25", "88"})) {
    return make("windows_security", "windows_security");
  }
  if ((app == "sshd" || has(lower, N("sshd"))) &&
      (has(lower, N("failed password")) || has(lower, N("accepted password")) ||
       has(lower, N("invalid user")))) {
    return make("linux_auth", "openssh");
  }
  if (app == "sudo" || has(body, N("sudo:"))) return make("linux_auth", "sudo");
  if (app == "audit" || has(body, N("type=SYSCALL"))) return make("linux_audit", "auditd");
  return make("unknown", "unknown");
}

}  // namespace quillmarsh::classifier
