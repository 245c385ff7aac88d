// The catalog compiled into the program, and Apply against it.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/resources.h"
#include "base/strings.h"
#include "taxonomy/catalog.h"

namespace quillmarsh::taxonomy {
namespace {

// Loads the embedded catalog once, on first use, and shares it read-only between the tests. If
// loading fails, the failure is recorded against the test that called first and an empty catalog
// is returned, so the reference stays valid and later lookups find nothing.
const Catalog& builtin() {
  static const std::unique_ptr<Catalog> c = [] {
    auto got = LoadEmbedded();
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got ? std::move(*got) : std::make_unique<Catalog>();
  }();
  return *c;
}

// Decodes one embedded file directly, without building a Catalog, so the tests see the entries and
// alias rows as written, before self aliases are added. A missing or unreadable resource records a
// failure and yields an empty list; the callers' size assertions then stop them before they index
// into it.
std::vector<Entry> decodeResource(std::string_view name) {
  auto data = resources::find(name);
  EXPECT_TRUE(data.has_value()) << name;
  if (!data) return {};
  auto entries = decodeCatalog(*data);
  EXPECT_TRUE(entries.has_value()) << entries.error().message();
  return entries ? *entries : std::vector<Entry>{};
}

TEST(BuiltinCatalog, Counts) {
  const Catalog& c = builtin();
  EXPECT_EQ(c.EntryCount(), 19u);
  // 53 exact alias rows plus 18 self aliases; the 19th self alias
  // ("unknown.syslog") is replaced by the row of the same text.
  EXPECT_EQ(c.AliasCount(), 53u + 18u);
  // The wildcard row, "windows.sysmon.event_*", is counted here and not among the exact aliases:
  // 53 + 1 makes the 54 rows counted in the file below.
  EXPECT_EQ(c.PatternCount(), 1u);
}

TEST(BuiltinCatalog, CurrentFileContent) {
  std::vector<Entry> entries = decodeResource("embedded/canonical-events.yaml");
  ASSERT_EQ(entries.size(), 19u);

  // provider, module, dataset per source key.
  const std::map<std::string, std::vector<std::string>> kSources = {
      {"sysmon", {"Microsoft-Windows-Sysmon", "windows", "windows.sysmon"}},
      {"windows_security", {"Microsoft-Windows-Security-Auditing", "windows", "windows.security"}},
      {"sudo", {"sudo", "linux", "linux.sudo"}},
      {"auditd", {"auditd", "linux", "linux.auditd"}},
      {"bind", {"BIND", "dns", "bind.dns"}},
      {"opnsense_unbound", {"OPNsense Unbound", "dns", "opnsense.unbound"}},
      {"openssh", {"OpenSSH", "linux", "linux.openssh"}},
      {"opnsense_webgui", {"OPNsense WebGUI", "opnsense", "opnsense.webgui"}},
      {"squid", {"Squid", "proxy", "squid.access"}},
      {"paloalto", {"Palo Alto Networks", "firewall", "panos.traffic"}},
      {"fortigate", {"Fortinet", "firewall", "fortigate.traffic"}},
      {"opnsense_filter", {"OPNsense", "firewall", "opnsense.filter"}},
      {"postfix", {"Postfix", "email", "postfix.smtp"}},
      {"amavis", {"Amavis", "email", "amavis.scan"}},
      {"sentinelone", {"SentinelOne", "edr", "sentinelone.detection"}},
      {"dhcp", {"dhcpd", "network", "dhcp.lease"}},
      {"opnsense_suricata", {"OPNsense Suricata", "ids", "opnsense.suricata"}},
      {"opnsense_vpn", {"OPNsense VPN", "vpn", "opnsense.vpn"}},
      {"opnsense_system", {"OPNsense", "opnsense", "opnsense.system"}},
      {"unknown", {"Unknown", "syslog", "syslog"}},
  };
  size_t rows = 0;
  std::set<std::string> alias_texts;
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.ID);
    EXPECT_EQ(e.LEEF.Vendor, "QuillMarsh");
    EXPECT_EQ(e.LEEF.Product, "Canonical Events");
    EXPECT_EQ(e.LEEF.Version, "1.0");
    // The LEEF event ID is the entry ID with dots turned into underscores:
    // "network.connection.denied" gives "network_connection_denied".
    EXPECT_EQ(e.LEEF.EventID, base::ReplaceAll(e.ID, ".", "_"));
    EXPECT_EQ(e.LEEF.Name, e.Name);
    EXPECT_FALSE(e.LEEF.Category.empty());
    EXPECT_TRUE(e.LEEF.Severity.empty());
    EXPECT_TRUE(e.SIEM.SplunkSourcetype.empty() && e.SIEM.QRadarCategory.empty());
    EXPECT_FALSE(e.Fields.empty());
    // The CEF block is optional, and an empty vendor marks it as absent. Where it is present, it
    // must repeat the LEEF event ID and the entry's name.
    if (!e.CEF.DeviceVendor.empty()) {
      EXPECT_EQ(e.CEF.DeviceProduct, "Canonical Events");
      EXPECT_EQ(e.CEF.DeviceVersion, "1.0");
      EXPECT_EQ(e.CEF.SignatureID, e.LEEF.EventID);
      EXPECT_EQ(e.CEF.Name, e.Name);
    }
    for (const SourceAlias& a : e.SourceAliases) {
      SCOPED_TRACE(a.Alias);
      ++rows;
      // The set spans all entries, not just the current one: an alias resolves to a single entry,
      // so the same text under two entries would be ambiguous. insert().second is false for a
      // repeat.
      EXPECT_TRUE(alias_texts.insert(a.Alias).second) << "duplicate alias";
      auto src = kSources.find(a.SourceKey);
      ASSERT_NE(src, kSources.end());
      // Rows that share a source key must agree on provider, module and dataset. The extra
      // parentheses keep the commas in the braces from splitting the macro's arguments.
      EXPECT_EQ((std::vector<std::string>{a.Provider, a.Module, a.Dataset}), src->second);
      EXPECT_FALSE(a.Name.empty());
    }
  }
  EXPECT_EQ(rows, 54u);

  std::map<std::string, int64_t> cef_severity;
  for (const Entry& e : entries) {
    if (!e.CEF.DeviceVendor.empty()) cef_severity[e.ID] = e.CEF.Severity;
  }
  // Comparing the whole map also proves that no other entry has a CEF block.
  EXPECT_EQ(cef_severity, (std::map<std::string, int64_t>{{"endpoint.process.created", 4},
                                                           {"system.command.executed", 4},
                                                           {"system.audit.syscall", 5}}));

  // The fixed positions rely on the order of entries in the file; the ID check after each one
  // shows when an entry has moved, so that the field checks are not read against the wrong entry.
  const Entry& dns = entries[4];
  EXPECT_EQ(dns.ID, "endpoint.dns.queried");
  EXPECT_EQ(dns.Category, (std::vector<std::string>{"network", "dns"}));
  EXPECT_EQ(dns.MITRE, std::vector<std::string>{"T1071.004"});
  EXPECT_EQ(dns.Fields.size(), 11u);
  EXPECT_EQ(dns.Fields.at("dnsStatus"), "labels.dns.response_code");
  const Entry& denied = entries[9];
  EXPECT_EQ(denied.ID, "network.connection.denied");
  EXPECT_EQ(denied.LEEF.Category, "Firewall");
  EXPECT_EQ(denied.Fields.size(), 12u);
  EXPECT_EQ(denied.SourceAliases.size(), 13u);
  EXPECT_EQ(entries[18].ID, "unknown.syslog");
}

TEST(BuiltinCatalog, LegacyFileContent) {
  std::vector<Entry> entries = decodeResource("embedded/v1/events.yaml");
  ASSERT_EQ(entries.size(), 13u);
  const Entry& ssh = entries[0];
  EXPECT_EQ(ssh.ID, "linux.openssh.auth_failed");
  // Here severity is a map from level name to number, whereas the current file leaves it empty in
  // every entry.
  EXPECT_EQ(ssh.LEEF.Severity, (std::map<std::string, int64_t>{{"low", 3}, {"medium", 5}, {"high", 8}}));
  EXPECT_EQ(ssh.CEF.SignatureID, "auth_failed");
  EXPECT_EQ(ssh.CEF.Severity, 5);
  EXPECT_EQ(ssh.SIEM.SplunkSourcetype, "unix:ssh");
  EXPECT_EQ(ssh.SIEM.QRadarCategory, "Authentication");
  EXPECT_EQ(ssh.MITRE, std::vector<std::string>{"T1110"});
  EXPECT_EQ(entries[5].CEF.DeviceProduct, "Sysmon");
  EXPECT_EQ(entries[5].CEF.Severity, 4);
  EXPECT_EQ(entries[8].Fields.at("policy"), "event.action");
  EXPECT_EQ(entries[10].LEEF.EventID, "ids_alert");
  size_t with_cef = 0;
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.ID);
    EXPECT_EQ(e.LEEF.Version, "1.0");
    // Legacy entries carry no name, category or alias rows, which the current file uses for lookup
    // and for filling events.
    EXPECT_TRUE(e.Name.empty() && e.Category.empty() && e.SourceAliases.empty());
    with_cef += e.CEF.DeviceVendor.empty() ? 0 : 1;
  }
  EXPECT_EQ(with_cef, 2u);
}

TEST(BuiltinCatalog, LegacyEntriesAreNotLoadedBesideCurrent) {
  const Entry* e = builtin().Get("linux.openssh.auth_failed");
  ASSERT_NE(e, nullptr);
  // Get accepts alias texts as well as entry IDs, so the legacy ID still finds an entry, but one
  // whose own ID is the canonical code and not the text asked for.
  EXPECT_EQ(e->ID, "iam.authentication.failed");
}

TEST(BuiltinCatalog, Resolution) {
  const Catalog& c = builtin();
  const AliasResolution* star = c.ResolveAlias("windows.sysmon.event_7");
  ASSERT_NE(star, nullptr);
  EXPECT_EQ(star->Entry->ID, "system.event");
  // The resolution hands back the row as written, so Alias holds the pattern and not the text that
  // matched it.
  EXPECT_EQ(star->Alias.Alias, "windows.sysmon.event_*");

  const AliasResolution* unknown = c.ResolveAlias("unknown.syslog");
  ASSERT_NE(unknown, nullptr);
  // This text is both an entry ID and an alias row. The row has to win, since a self alias has no
  // source key or provider.
  EXPECT_EQ(unknown->Alias.SourceKey, "unknown");
  EXPECT_EQ(unknown->Alias.Provider, "Unknown");

  const Entry* denied = c.Get("network.connection.denied");
  ASSERT_NE(denied, nullptr);
  EXPECT_EQ(denied->LEEF.EventID, "network_connection_denied");
  EXPECT_TRUE(denied->CEF.DeviceVendor.empty());
  // Looking up by alias gives the same Entry object as looking up by ID, so comparing pointers is
  // enough.
  EXPECT_EQ(c.Get("paloalto.traffic.sinkhole"), denied);
  EXPECT_EQ(c.Get("no.such.code"), nullptr);
}

// Arguments follow the field order of SourceEvent. All seven are strings, so swapping two of them
// still compiles and only shows up as a wrong value.
model::SourceEvent se(std::string key, std::string alias, std::string native, std::string provider,
                      std::string module, std::string dataset, std::string name) {
  return model::SourceEvent{key, alias, native, provider, module, dataset, name};
}

TEST(Apply, BuiltinCatalog) {
  struct Case {
    std::string_view name;
    model::Event in;
    std::string want_code;
    std::vector<std::string> want_category;
    std::string want_action, want_outcome;
    std::vector<std::string> want_mitre;
    // Empty means that the event must still have no source event after Apply.
    std::optional<model::SourceEvent> want_source;
  };
  auto event = [](std::string code, std::optional<model::SourceEvent> s) {
    model::Event ev;
    ev.Code = std::move(code);
    ev.SourceEvent = std::move(s);
    return ev;
  };
  // Sets values that Apply treats differently. Category, outcome and native ID survive because
  // they are already set, and the empty action is filled with "logon". The technique T0000 is
  // replaced by the entry's T1110, and the source key, provider, module, dataset and name are
  // overwritten from the alias row.
  model::Event keeps_own = event("windows.security.logon_failed",
                                 se("x", "windows.security.logon_failed", "own", "p", "m", "d", "n"));
  keeps_own.Category = {"mine"};
  keeps_own.Outcome = "success";
  keeps_own.Threat.TechniqueID = {"T0000"};
  // With no source event, the code itself is looked up as an alias, and Apply creates the source
  // event from the row, native ID "DNSFAIL" included. T9999 gives way to the entry's T1071.004.
  model::Event dns_failed = event("bind.query_failed", std::nullopt);
  dns_failed.Threat.TechniqueID = {"T9999"};
  model::Event vpn = event("network.vpn.event", se("k", "no.such.alias", "", "", "", "", ""));
  vpn.Threat.TechniqueID = {"T5555"};  // the entry's empty mitre list leaves it
  // A source event is present but blank, which must behave as if there were none: the code is
  // looked up instead and the blank fields are filled.
  model::Event via_code = event("iam.user.created", se("", "", "", "", "", "", ""));

  // The rows pin the lookup order. A non-empty alias in the source event is tried first; if it is
  // empty or there is no source event, the code is resolved as an alias. When a non-empty alias is
  // unknown, the code counts only as an entry ID: "network.vpn.event" still gets its category,
  // while "bind.query" is left alone.
  const Case kCases[] = {
      {"alias row",
       event("x", se("", "windows.security.logon_failed", "", "", "", "", "")),
       "iam.authentication.failed", {"authentication"}, "logon", "failure", {"T1110"},
       se("windows_security", "windows.security.logon_failed", "4625", "Microsoft-Windows-Security-Auditing",
          "windows", "windows.security", "Windows logon failed")},
      {"own values kept where set; native id kept", keeps_own,
       "iam.authentication.failed", {"mine"}, "logon", "success", {"T1110"},
       se("windows_security", "windows.security.logon_failed", "own", "Microsoft-Windows-Security-Auditing",
          "windows", "windows.security", "Windows logon failed")},
      {"canonical code without alias uses the self alias",
       event("iam.authentication.failed", std::nullopt),
       "iam.authentication.failed", {"authentication"}, "logon", "failure", {"T1110"},
       se("", "iam.authentication.failed", "", "", "", "", "Authentication failed")},
      {"empty alias falls back to code", via_code,
       "iam.user.created", {"iam"}, "user-created", "", {"T1136"},
       se("", "iam.user.created", "", "", "", "", "User created")},
      {"code resolves as alias when there is no source event",
       dns_failed, "endpoint.dns.queried", {"network", "dns"}, "dns-query", "", {"T1071.004"},
       se("bind", "bind.query_failed", "DNSFAIL", "BIND", "dns", "bind.dns", "BIND DNS query failed")},
      {"wildcard row keeps own native id",
       event("windows.sysmon.event_7", se("sysmon", "windows.sysmon.event_7", "7", "", "", "", "")),
       "system.event", {"host"}, "", "", {},
       se("sysmon", "windows.sysmon.event_7", "7", "Microsoft-Windows-Sysmon", "windows", "windows.sysmon",
          "Sysmon event")},
      {"unknown alias but code is another entry's alias: unchanged",
       event("bind.query", se("k", "no.such.alias", "", "", "", "", "")),
       "bind.query", {}, "", "", {}, se("k", "no.such.alias", "", "", "", "", "")},
      {"unknown alias, code is an entry id: entry applied, identity untouched",
       vpn, "network.vpn.event", {"network"}, "", "", {}, se("k", "no.such.alias", "", "", "", "", "")},
      {"nothing known", event("nothing", std::nullopt), "nothing", {}, "", "", {}, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, because the original techniques in c.in are needed below to work out the
    // expected list.
    model::Event ev = c.in;
    ev.ID = "keep-me";
    Apply(&builtin(), &ev);
    EXPECT_EQ(ev.ID, "keep-me");
    EXPECT_EQ(ev.Code, c.want_code);
    EXPECT_EQ(ev.Category, c.want_category);
    EXPECT_EQ(ev.Action, c.want_action);
    EXPECT_EQ(ev.Outcome, c.want_outcome);
    std::vector<std::string> want_mitre = c.want_mitre;
    if (want_mitre.empty()) want_mitre = c.in.Threat.TechniqueID;  // an empty list leaves the event's
    EXPECT_EQ(ev.Threat.TechniqueID, want_mitre);
    // Must stop the test on a mismatch, since the block below dereferences both optionals after
    // testing only one.
    ASSERT_EQ(ev.SourceEvent.has_value(), c.want_source.has_value());
    if (c.want_source) {
      const model::SourceEvent& g = *ev.SourceEvent;
      const model::SourceEvent& w = *c.want_source;
      EXPECT_EQ((std::vector<std::string>{g.SourceKey, g.Alias, g.NativeID, g.Provider, g.Module, g.Dataset, g.Name}),
                (std::vector<std::string>{w.SourceKey, w.Alias, w.NativeID, w.Provider, w.Module, w.Dataset, w.Name}));
    }
  }
}

TEST(Apply, AbsentCatalogOrEventDoesNothing) {
  model::Event ev;
  ev.Code = "iam.authentication.failed";
  Apply(nullptr, &ev);
  EXPECT_TRUE(ev.Category.empty());
  // There is nothing to inspect after this call; the test passes if it returns without touching
  // the null event.
  Apply(&builtin(), nullptr);
}

}  // namespace
}  // namespace quillmarsh::taxonomy
