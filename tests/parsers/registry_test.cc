/*
 * Checks the parser table and the two calls that use it: Lookup, which turns an id into a parser,
 * and Parse, which runs the parser chosen by id on a syslog message. The ids and the code prefixes
 * are listed by hand, so adding or removing a parser means editing both lists. The scan and
 * arbitrary-bytes tests walk Registry() instead and pick up a new entry without a change.
 */
#include "parsers/registry.h"

#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "syslog/message.h"

namespace quillmarsh::parsers {
namespace {

syslog::Message Body(std::string_view app, std::string_view host, std::string_view body) {
  syslog::Message m;
  m.AppName = app;
  m.Hostname = host;
  m.Message = body;
  m.Raw = body;
  return m;
}

TEST(RegistryTest, HoldsEveryParserID) {
  const std::set<std::string_view> want = {
      "openssh",        "sudo",          "auditd",          "windows_security",
      "windows_sysmon", "fortigate_traffic", "paloalto_traffic", "opnsense_filter",
      "opnsense_suricata", "opnsense_dns", "opnsense_vpn",    "opnsense_auth",
      "opnsense_system", "bind_dns",     "postfix",         "amavis",
      "squid",          "sentinelone",   "dhcp",            "unknown"};
  std::set<std::string_view> got;
  for (const RegistryEntry& e : Registry()) {
    EXPECT_NE(e.parser, nullptr) << e.id;
    // A set would swallow a repeated id and the comparison below would still pass, so the insert
    // result is checked for each entry.
    EXPECT_TRUE(got.insert(e.id).second) << "duplicate id " << e.id;
    EXPECT_EQ(Lookup(e.id), e.parser) << e.id;
  }
  EXPECT_EQ(got, want);
  // An id that is not in the table gives a null parser, and letter case counts: "openssh" is
  // registered, "OPENSSH" is not.
  EXPECT_EQ(Lookup(""), nullptr);
  EXPECT_EQ(Lookup("OPENSSH"), nullptr);
}

// Lookup goes straight to the ids of the asked length; it must answer as a
// scan of the whole table does, also for near misses of every id: one byte
// changed anywhere, one missing or added at either end, and ids longer than
// any registered one.
TEST(RegistryTest, LookupAgreesWithAScanOfTheTable) {
  auto scan = [](std::string_view id) -> Parser {
    for (const RegistryEntry& e : Registry()) {
      if (e.id == id) return e.parser;
    }
    return nullptr;
  };
  // The longest registered id has 17 bytes, so the runs of 25 and 200 lie past it. The explicit
  // length 5 keeps the NUL, which makes an id that differs from "sudo" only by that last byte.
  std::vector<std::string> ids = {"", std::string(25, 'a'), std::string(200, '_'),
                                  std::string("sudo\0", 5)};
  for (const RegistryEntry& e : Registry()) {
    const std::string id(e.id);
    ids.push_back(id);
    // This cut and the next need a non-empty id: substr(1) throws on an empty string.
    ids.push_back(id.substr(1));
    ids.push_back(id.substr(0, id.size() - 1));
    ids.push_back(id + "x");
    ids.push_back("x" + id);
    for (size_t k = 0; k < id.size(); ++k) {
      std::string near = id;
      // Flipping bit 0x20 keeps the length and changes one byte: 's' (0x73) becomes 'S' (0x53),
      // '_' (0x5F) becomes 0x7F. The length alone therefore cannot rule these ids out.
      near[k] = static_cast<char>(near[k] ^ 0x20);
      ids.push_back(near);
    }
  }
  for (const std::string& id : ids) EXPECT_EQ(Lookup(id), scan(id)) << id;
}

TEST(RegistryTest, UnregisteredIDsFallBackToUnknown) {
  for (std::string_view id : {"unknown", "", "no_such_parser", "OpenSSH", "linux_auth"}) {
    SCOPED_TRACE(id);
    // DispatchesByID shows that the openssh parser recognises this text, so the unknown code below
    // proves that the choice rests on the id and not on the content.
    auto r = Parse(id, Body("sshd", "", "Failed password for root from 192.0.2.1 port 22"),
                   base::Time::Now(), "10.0.0.9");
    ASSERT_TRUE(r.has_value());
    const model::Event& ev = **r;
    EXPECT_EQ(ev.Code, "unknown.syslog");
    EXPECT_EQ(ev.Severity, 30);
    EXPECT_EQ(ev.Observer.Vendor, "Unknown");
    EXPECT_EQ(ev.Observer.Product, "syslog");
    // The message has no host name, so the peer address passed to Parse stands in.
    EXPECT_EQ(ev.Host.Name, "10.0.0.9");
  }
}

TEST(RegistryTest, DispatchesByID) {
  const struct {
    std::string_view id, app, body, code;
  } cases[] = {
      {"openssh", "sshd", "Failed password for root from 192.0.2.1 port 22",
       "linux.openssh.auth_failed"},
      {"sudo", "sudo", "alice : USER=root ; COMMAND=/bin/id", "linux.sudo.command"},
      {"auditd", "audit", "type=SYSCALL pid=1", "linux.audit.syscall"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const base::Time ingested = *base::Time::ParseRFC3339("2024-03-01T10:00:00Z");
    auto r = Parse(c.id, Body(c.app, "web01", c.body), ingested, "10.0.0.9");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)->Code, c.code);
    EXPECT_EQ((*r)->Ingested, ingested);
    // A host name in the message wins over the peer address.
    EXPECT_EQ((*r)->Host.Name, "web01");
  }
}

// Each id reaches its own parser: whatever that parser makes of a line it
// cannot read, the code names its source.
TEST(RegistryTest, EveryIDReachesItsOwnParser) {
  const struct {
    std::string_view id, code_prefix;
  } cases[] = {
      {"openssh", "linux.openssh."},
      {"sudo", "linux.sudo."},
      {"auditd", "linux.audit."},
      {"windows_security", "windows.security."},
      {"windows_sysmon", "windows.sysmon."},
      {"fortigate_traffic", "fortigate.traffic."},
      {"paloalto_traffic", "paloalto.traffic."},
      {"opnsense_filter", "opnsense.filter."},
      {"opnsense_suricata", "opnsense.suricata."},
      {"opnsense_dns", "opnsense.unbound."},
      {"opnsense_vpn", "opnsense.vpn."},
      {"opnsense_auth", "opnsense.webgui."},
      {"opnsense_system", "opnsense.system."},
      {"bind_dns", "bind."},
      {"postfix", "postfix."},
      {"amavis", "amavis."},
      {"squid", "squid."},
      {"sentinelone", "sentinelone."},
      {"dhcp", "dhcp."},
      {"unknown", "unknown.syslog"},
  };
  // Ties the table to the registry: a parser registered without a row here fails the test before
  // the loop.
  ASSERT_EQ(std::size(cases), Registry().size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = Parse(c.id, Body("app", "host1", "nothing to see"), base::Time::Now(), "10.0.0.1");
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE((*r)->Code.starts_with(c.code_prefix)) << (*r)->Code;
  }
}

// No parser may crash or throw on what the network delivers; each still
// hands back an event with a code.
TEST(RegistryTest, EveryParserSurvivesArbitraryBytes) {
  const std::string big(1 << 20, 'x');
  std::string big_markers;
  while (big_markers.size() < (1u << 20)) {
    big_markers +=
        "Failed password for \xFF from USER=a ; COMMAND= pid= exe=\" k=\"v ,\"a\"\",TRAFFIC, "
        "<Event ";
  }
  const std::string bodies[] = {
      "",
      " \t\r\n ",
      "\xFF\xFE\xC3(\xE2\x84 \xC0\xAF pid=\xFF exe=\"\xFE",
      std::string("Failed password for a\0b from 1.2.3.4 port 2\0", 43),
      std::string("\0\0\0", 3),
      big,
      big_markers,
      "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>",
      "{\"event.provider\":",
      "1,2,3,\"",
  };
  for (const RegistryEntry& e : Registry()) {
    for (const std::string& body : bodies) {
      // Just the first 40 bytes go into the trace, as two of the bodies are at least 1 MiB long.
      SCOPED_TRACE(std::string(e.id) + " / " + body.substr(0, 40));
      for (const syslog::Message& m : {Body("", "", body), Body(body, body, body)}) {
        auto r = Parse(e.id, m, base::Time::Now(), "10.0.0.1");
        // An error is an accepted answer here, but a value must hold an event. The ASSERT leaves
        // the test before a null pointer could be dereferenced on the line after it.
        if (r.has_value()) {
          ASSERT_NE(*r, nullptr);
          EXPECT_FALSE((*r)->Code.empty());
        }
      }
    }
  }
}

}  // namespace
}  // namespace quillmarsh::parsers
