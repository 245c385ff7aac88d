// The parsers whose fast forms have a plain form beside them (Squid, Palo
// Alto, FortiGate traffic, filterlog, Suricata) run both ways on any line:
// the events must agree byte for byte, apart from the fresh event id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "parsers/fortigate/traffic.h"
#include "parsers/squid.h"
#include "parsers/netservices.h"
#include "parsers/opnsense/opnsense.h"
#include "parsers/paloalto.h"
#include "syslog/message.h"

using namespace quillmarsh;

namespace {

std::string text(const parsers::EventPtr& ev) {
  model::Event copy = *ev;
  copy.ID.clear();
  return model::ToJSON(copy) + "\n" + copy.Raw;
}

template <typename Fast, typename Plain>
void same(const syslog::Message& msg, Fast fast, Plain plain) {
  const base::Time at = base::Time::FromUnix(1709287200);
  auto a = fast(msg, at, "192.0.2.9");
  auto b = plain(msg, at, "192.0.2.9");
  if (a.has_value() != b.has_value()) std::abort();
  if (a && text(*a) != text(*b)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  syslog::Message msg;
  if (auto parsed = syslog::Parse(line)) {
    msg = std::move(*parsed);
  } else {
    msg.Message = std::string(line);
  }
  same(msg, parsers::ParseSquid, parsers::ParseSquidPlain);
  same(msg, parsers::ParsePaloAltoTraffic, parsers::ParsePaloAltoTrafficPlain);
  same(msg, parsers::fortigate::ParseTraffic, parsers::fortigate::plain::ParseTraffic);
  same(msg, parsers::opnsense::ParseFilterlog, parsers::opnsense::ParseFilterlogPlain);
  same(msg, parsers::opnsense::ParseSuricata, parsers::opnsense::ParseSuricataPlain);
  return 0;
}
