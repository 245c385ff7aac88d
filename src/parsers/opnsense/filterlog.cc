// pf's filterlog lines: rule,subrule,anchor,tracker,interface,reason,action,
// direction,ipversion,... with the IPv4 protocol, addresses and ports at
// fixed positions further on.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>


#include "base/strings.h"
#include "parsers/opnsense/opnsense.h"
#include "simd/simd.h"

namespace quillmarsh::parsers::opnsense {
namespace {

constexpr size_t kRule = 0;
constexpr size_t kInterface = 4;
constexpr size_t kAction = 6;
constexpr size_t kDirection = 7;
constexpr size_t kIPVersion = 8;
constexpr size_t kProto = 16;
constexpr size_t kSrcIP = 18;
constexpr size_t kDstIP = 19;
constexpr size_t kSrcPort = 20;
constexpr size_t kDstPort = 21;
constexpr size_t kMinFields = 10;
constexpr size_t kMinIPv4Fields = 22;

std::string_view After(std::string_view text, size_t pos) {
  return base::TrimSpace(text.substr(pos));
}

}  // namespace

std::string_view extractFilterlogCSV(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (size_t at = s.find("filterlog:"); at != std::string_view::npos) return After(s, at + 10);
  if (size_t at = s.find("filterlog,"); at != std::string_view::npos) return After(s, at + 10);
  if (s.starts_with("[meta ")) {
    if (size_t at = s.find(']'); at != std::string_view::npos) return After(s, at + 1);
  }
  return s;
}

std::vector<std::string_view> splitCSV(std::string_view text) { return base::Split(text, ","); }

namespace {

// splitCSV's first fields, as many as the parser reads at most; returns how
// many there are, up to that. The rest of a record is never split. Fields
// are a few bytes each, so the commas are found 16 bytes at a time rather
// than by a search call per field.
size_t leadingFields(std::string_view text, std::array<std::string_view, kMinIPv4Fields>& out) {
  const size_t n = text.size();
  size_t count = 0, start = 0;
  for (size_t block = 0; block < n; block += 16) {
    uint64_t hits = simd::ByteMask(text.data() + block, std::min<size_t>(16, n - block), ',');
    for (; hits != 0; hits &= hits - 1) {
      const size_t at = block + static_cast<size_t>(std::countr_zero(hits));
      out[count++] = text.substr(start, at - start);
      start = at + 1;
      if (count == out.size()) return count;
    }
  }
  out[count++] = text.substr(start);
  return count;
}

}  // namespace

void applyFilterAction(model::Event& ev, std::string_view action) {
  if (action == "block") {
    ev.SetSourceIdentity("opnsense_filter", "opnsense.filter.block", "block", "OPNsense",
                         "firewall", "opnsense.filter", "pf block");
    ev.Action = "deny";
    ev.Outcome = "failure";
    ev.Severity = 55;
  } else {
    ev.SetSourceIdentity("opnsense_filter", "opnsense.filter.pass", action, "OPNsense", "firewall",
                         "opnsense.filter", "pf pass");
    ev.Action = "allow";
    ev.Outcome = "success";
    ev.Severity = 15;
  }
}

base::Result<EventPtr> ParseFilterlog(const syslog::Message& msg, base::Time ingested,
                                      std::string_view peerIP) {
  auto ev = baseOPN(msg, ingested, peerIP);
  ev->Observer.Product = "Firewall";
  setCategory(*ev, {"network"});

  std::array<std::string_view, kMinIPv4Fields> f;
  const size_t count = leadingFields(extractFilterlogCSV(msg.Message), f);
  if (count < kMinFields) {
    ev->SetSourceIdentity("opnsense_filter", "opnsense.filter.unparsed", "", "OPNsense", "firewall",
                          "opnsense.filter", "OPNsense filterlog unparsed");
    return ev;
  }
  auto field = [&](size_t i) { return trimField(f[i]); };

  std::string_view action = field(kAction);
  std::string_view version = field(kIPVersion);
  ev->Network.Direction = field(kDirection);
  ev->Rule.ID = field(kRule);
  applyFilterAction(*ev, action);
  if (version == "4" && count >= kMinIPv4Fields) {
    ev->Network.Transport = field(kProto);
    ev->Source.IP = field(kSrcIP);
    ev->Destination.IP = field(kDstIP);
    ev->Source.Port = atoi(field(kSrcPort));
    ev->Destination.Port = atoi(field(kDstPort));
  }
  // Written even when empty: enrichment looks the receiving interface up.
  model::PutLabel(ev->Labels, "interface", field(kInterface));
  return ev;
}

}  // namespace quillmarsh::parsers::opnsense
