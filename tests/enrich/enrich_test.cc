/*
 * Checks how an asset inventory turns into labels and how a threat list matches addresses. One
 * table of paths goes through LoadInventory and separates the inputs that yield an inventory from
 * those that yield an error. The Apply table then loads a single inventory and runs its rows
 * against it, starting each row from its own labels so that no row depends on another. The threat
 * test builds its list from option text and queries it by exact string.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "enrich/inventory.h"
#include "enrich/threat.h"

namespace quillmarsh::enrich {
namespace {

std::string testdata(std::string_view name) {
  // An empty name gives the directory itself, which is how the directory row below gets its path.
  return std::string(QM_TESTDATA_DIR) + "/enrich/testdata/" + std::string(name);
}

TEST(LoadInventory, Files) {
  struct Case {
    std::string_view name;
    std::string path;
    std::string want_error;  // substring; empty for success
  };
  // An inventory is optional: an empty path and a missing file both load without error, while a
  // path that exists but cannot be read as a list of maps is an error.
  const Case kCases[] = {
      {"empty path", "", ""},
      {"missing file", testdata("does-not-exist.yaml"), ""},
      {"valid", testdata("assets.yaml"), ""},
      {"top level not a list", testdata("not_a_list.yaml"), "yaml: line 1: cannot unmarshal !!map into list"},
      {"list where a map belongs", testdata("wrong_type.yaml"), "yaml: line 2: cannot unmarshal !!seq into map"},
      {"syntax error", testdata("syntax.yaml"), "yaml: line "},
      {"directory instead of file", testdata(""), "is a directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = LoadInventory(c.path);
    if (c.want_error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      // A substring is enough because the syntax row fixes only the start of the parser's message.
      EXPECT_NE(got.error().message().find(c.want_error), std::string::npos) << got.error().message();
    }
  }
}

TEST(Inventory, Apply) {
  auto inv = LoadInventory(testdata("assets.yaml"));
  ASSERT_TRUE(inv.has_value()) << inv.error().message();
  struct Case {
    std::string_view name;
    std::string host, ip, iface;
    model::StringMap before, want;
  };
  const Case kCases[] = {
      {"by address with interface", "", "192.0.2.1", "igb0", {},
       {{"zone", "dmz"}, {"criticality", "high"}, {"role", "firewall"}, {"interface_zone", "wan"}}},
      {"by host name when the address is unknown", "fw1", "10.0.0.1", "igb1", {},
       {{"zone", "dmz"}, {"criticality", "high"}, {"role", "firewall"}, {"interface_zone", "lan"}}},
      {"address wins over host name", "dc1", "192.0.2.1", "", {},
       {{"zone", "dmz"}, {"criticality", "high"}, {"role", "firewall"}}},
      {"empty asset zone keeps the label", "dc1", "", "igb0", {{"zone", "office"}},
       {{"zone", "office"}, {"criticality", "critical"}, {"role", "domain controller"}}},
      {"unknown interface", "", "192.0.2.1", "igb9", {},
       {{"zone", "dmz"}, {"criticality", "high"}, {"role", "firewall"}}},
      // The later row with the same address replaces the earlier one in the
      // address index; the host index still holds the earlier row.
      {"later duplicate address", "", "192.0.2.50", "", {}, {{"zone", "core"}}},
      {"earlier row still found by name", "dc1-old", "", "", {}, {{"role", "retired"}}},
      {"nothing known", "nobody", "198.51.100.1", "igb0", {{"x", "y"}}, {{"x", "y"}}},
      {"address and name empty", "", "", "igb0", {}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Apply edits the map in place, so it gets a copy and the table stays constant.
    model::StringMap labels = c.before;
    (*inv)->Apply(c.host, c.ip, c.iface, &labels);
    EXPECT_EQ(labels, c.want);
  }
  (*inv)->Apply("fw1", "192.0.2.1", "igb0", nullptr);  // must not crash
}

TEST(ThreatIntel, OptionTextAndMatch) {
  // The text is split at commas and nothing is trimmed, so the second item keeps its space and the
  // doubled comma leaves an empty item.
  auto ti = ThreatIntelFromOption("192.0.2.9, 198.51.100.7,,203.0.113.1");
  ASSERT_NE(ti, nullptr);
  struct Case {
    std::string_view ip;
    bool want;
  };
  const Case kCases[] = {
      {"192.0.2.9", true},
      {"198.51.100.7", false},  // stored with its leading space
      {" 198.51.100.7", true},
      {"203.0.113.1", true},
      {"", false},  // the empty item never matches
      {"192.0.2.99", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ip);
    auto [indicator, found] = Match(ti.get(), c.ip);
    EXPECT_EQ(found, c.want);
    EXPECT_EQ(indicator, c.want ? "listed" : "");
  }
  // Empty option text gives a null list, and the free Match answers "not found" for a null list,
  // so callers can pass the result on unchecked.
  EXPECT_EQ(ThreatIntelFromOption(""), nullptr);
  EXPECT_FALSE(Match(nullptr, "192.0.2.9").Found);
  EXPECT_TRUE(NewThreatIntel({"10.1.1.1"})->Match("10.1.1.1").Found);
}

}  // namespace
}  // namespace quillmarsh::enrich
