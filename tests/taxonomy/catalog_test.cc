/*
 * Takes the taxonomy catalog from raw YAML up to event mapping: decoding a document into entries,
 * loading a directory, falling back through candidate directories, matching alias patterns, then
 * resolving and applying them. Inline YAML goes through decodeCatalog and merge by way of a
 * helper, while the directory tests read fixture folders below a path fixed at build time. Most
 * tests walk a table of cases and put the row into a scoped trace, so a failure names its row.
 * Lookups hand back raw pointers, with nullptr for no match, so the tests keep the loaded catalog
 * in a local while they read the results.
 */
#include "taxonomy/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace quillmarsh::taxonomy {
namespace {

// QM_TESTDATA_DIR has to be defined by the build. The path is put together without checking that
// it exists, which lets tests ask for a missing directory on purpose.
std::string testdata(std::string_view name) {
  return std::string(QM_TESTDATA_DIR) + "/taxonomy/testdata/" + std::string(name);
}

// Keeps document order, duplicates and empty ids, so comparing the result checks the number and
// order of entries too. An entry without an id shows up as "" instead of vanishing.
std::vector<std::string> ids(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.ID);
  return out;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns one. After a decoding failure the caller therefore still gets a catalog,
// an empty one, and the test is already marked as failed.
std::unique_ptr<Catalog> catalogFrom(std::string_view yaml) {
  auto entries = decodeCatalog(yaml);
  EXPECT_TRUE(entries.has_value()) << entries.error().message();
  auto c = std::make_unique<Catalog>();
  // The check is needed because execution goes on after a failed EXPECT, and an error result has
  // no list to move from.
  if (entries) c->merge(std::move(*entries));
  return c;
}

// The single-entry form accepts keys it does not know, so a mapping that suits no earlier form
// still decodes, into one entry with an empty id. That is why two rows want {""} and not an error,
// while the empty document wants no entries at all.
TEST(DecodeCatalog, DocumentForms) {
  struct Case {
    std::string_view name;
    std::string_view yaml;
    std::vector<std::string> want_ids;
    std::string_view want_error;  // substring; empty when decoding succeeds
  };
  const Case kCases[] = {
      {"current form", "events:\n  - id: a\n  - id: b\n", {"a", "b"}, ""},
      {"legacy bare list", "- id: a\n- id: b\n", {"a", "b"}, ""},
      {"single entry", "id: a\nname: A\n", {"a"}, ""},
      {"unknown keys ignored", "events:\n  - id: a\n    colour: blue\nversion: 3\n", {"a"}, ""},
      // An empty events list sends the mapping on to the single-entry form.
      {"empty events list", "events: []\n", {""}, ""},
      // A wrongly typed value fails the first two forms; the third ignores
      // "events" and yields an entry without id.
      {"wrong type in current form", "events:\n  - id: a\n    cef:\n      severity: high\n", {""}, ""},
      {"empty document", "", {}, ""},
      {"scalar document", "hello\n", {}, "cannot unmarshal scalar `hello` into list"},
      // Form 2 fails on the scalar category and its error is the one returned.
      {"scalar where list needed", "- id: a\n  category: network\n", {}, "cannot unmarshal scalar `network` into list"},
      {"quoted integer", "- id: a\n  cef:\n    severity: \"5\"\n", {}, "into int"},
      {"syntax error", "events:\n  - id: [a\n", {}, "yaml: line"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = decodeCatalog(c.yaml);
    // An empty want_error selects the success branch. ASSERT is used in both branches because the
    // next line reads the value or the error, and only one of them exists.
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(ids(*got), c.want_ids);
    } else {
      ASSERT_FALSE(got.has_value());
      // Looks for a part of the message only, so the rows do not pin the parser's full wording or
      // the line it reports.
      EXPECT_NE(got.error().message().find(c.want_error), std::string::npos) << got.error().message();
    }
  }
}

// Within each group the text values all differ, so two keys mapped to each other's members would
// show up as a mismatch. A new key in the format needs a value here and a matching check below.
TEST(DecodeCatalog, ReadsEveryField) {
  // The raw string begins with a line break, so the document starts with a blank line, and the
  // dash in the first column makes it the bare list form.
  auto got = decodeCatalog(R"(
- id: x.y
  name: X Y
  category: [network, dns]
  action: deny
  outcome: failure
  source_aliases:
    - {source_key: k, alias: src.x, native_id: "7", provider: P, module: M, dataset: D, name: N}
  leef: {vendor: V, product: Pr, version: "1.0", event_id: x_y, category: C, name: LN, severity_map: {low: 3, high: 0x8}}
  cef: {device_vendor: CV, device_product: CP, device_version: "2", signature_id: sig, name: CN, severity: 6}
  fields: {src: source.ip, usrName: user.name}
  siem_hints: {splunk_sourcetype: "unix:ssh", qradar_category: Q}
  mitre: [T1110]
)");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  const Entry& e = (*got)[0];
  EXPECT_EQ(e.Name, "X Y");
  EXPECT_EQ(e.Category, (std::vector<std::string>{"network", "dns"}));
  EXPECT_EQ(e.Action, "deny");
  EXPECT_EQ(e.Outcome, "failure");
  ASSERT_EQ(e.SourceAliases.size(), 1u);
  const SourceAlias& a = e.SourceAliases[0];
  // Gathering the members into one vector lets a single check cover the group and print all its
  // values on a mismatch. The order must match the list of wanted values.
  EXPECT_EQ(std::vector<std::string>({a.SourceKey, a.Alias, a.NativeID, a.Provider, a.Module, a.Dataset, a.Name}),
            (std::vector<std::string>{"k", "src.x", "7", "P", "M", "D", "N"}));
  EXPECT_EQ(std::vector<std::string>({e.LEEF.Vendor, e.LEEF.Product, e.LEEF.Version, e.LEEF.EventID, e.LEEF.Category,
                                      e.LEEF.Name}),
            (std::vector<std::string>{"V", "Pr", "1.0", "x_y", "C", "LN"}));
  // The hexadecimal 0x8 must arrive as the number 8, next to the plain decimal 3.
  EXPECT_EQ(e.LEEF.Severity, (std::map<std::string, int64_t>{{"low", 3}, {"high", 8}}));
  EXPECT_EQ(std::vector<std::string>({e.CEF.DeviceVendor, e.CEF.DeviceProduct, e.CEF.DeviceVersion, e.CEF.SignatureID,
                                      e.CEF.Name}),
            (std::vector<std::string>{"CV", "CP", "2", "sig", "CN"}));
  EXPECT_EQ(e.CEF.Severity, 6);
  EXPECT_EQ(e.Fields, (std::map<std::string, std::string>{{"src", "source.ip"}, {"usrName", "user.name"}}));
  EXPECT_EQ(e.SIEM.SplunkSourcetype, "unix:ssh");
  EXPECT_EQ(e.SIEM.QRadarCategory, "Q");
  EXPECT_EQ(e.MITRE, std::vector<std::string>{"T1110"});
}

// The nesting row holds 100000 opening brackets, which must come back as an error and not exhaust
// the stack. The self-referencing anchor, the invalid UTF-8 and the NUL byte are accepted input.
TEST(DecodeCatalog, HostileInputIsAnErrorNotACrash) {
  struct Case {
    std::string_view name;
    // Owns its bytes, unlike the views in the other decoding table: some rows build their text at
    // run time, and a view of such a temporary would dangle. The NUL row passes its length of 10
    // because the text would otherwise end at the NUL, after 7 bytes.
    std::string yaml;
    bool want_ok;
  };
  const Case kCases[] = {
      {"deep nesting", std::string(100000, '['), false},
      {"integer overflow", "- id: a\n  cef:\n    severity: 99999999999999999999999\n", false},
      {"self-referencing anchor", "events: &a [*a]\n", true},
      {"invalid UTF-8 kept as bytes", "- id: \xff\xfe\n", true},
      {"NUL byte", std::string("- id: a\0b\n", 10), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = decodeCatalog(c.yaml);
    // The message is read only when there is an error, since a row that wrongly succeeds has none
    // to print.
    EXPECT_EQ(got.has_value(), c.want_ok) << (got ? "" : got.error().message());
  }
}

TEST(LoadDir, Directories) {
  struct Case {
    std::string_view name;
    std::string dir;
    std::vector<std::string> want_ids;  // sorted
    std::string want_error;             // exact message; empty for success
  };
  // Kept in a variable because the expected message of the last row starts with the very path that
  // is passed in.
  const std::string missing = testdata("does-not-exist");
  const Case kCases[] = {
      {"canonical-events.yaml alone", testdata("current_and_other"), {"current.only"}, ""},
      {"every *.yaml, no .yml, no subdirectory", testdata("two_files"), {"a.only", "b.only", "shared.entry"}, ""},
      {"entries without id", testdata("no_ids"), {}, ""},
      {"empty name", "", {}, "taxonomy dir is empty"},
      {"missing directory", missing, {}, missing + ": taxonomy: no yaml files found"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = LoadDir(c.dir);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want_error);
      // A failed load has no catalog, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    std::vector<std::string> have;
    for (const std::string& id : c.want_ids) {
      // Get can also answer through an alias or a pattern, so the id of the returned entry is
      // compared as well. Without that, a missing entry could be hidden by another one that
      // matches its name.
      if (const Entry* e = (*got)->Get(id); e != nullptr && e->ID == id) have.push_back(id);
    }
    EXPECT_EQ(have, c.want_ids);
    // The loop above finds missing ids, and the count finds surplus ones. In two_files the shared
    // entry counts once, giving 3, and entries without an id do not count at all, giving 0 for
    // no_ids.
    EXPECT_EQ((*got)->EntryCount(), c.want_ids.size());
  }
}

// Ids and exact aliases are replaced by the later file, whereas patterns from both files stay in
// force, which makes the pattern count 2. A replaced entry must therefore stay alive for as long
// as an older pattern refers to it.
TEST(LoadDir, LaterFileOverridesEarlierAndPatternsAccumulate) {
  auto got = LoadDir(testdata("two_files"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The first star opens the result and the second the pointer to the catalog, so the reference is
  // valid only while got lives.
  const Catalog& c = **got;
  EXPECT_EQ(c.Get("shared.entry")->Name, "Shared from b");
  const AliasResolution* r = c.ResolveAlias("shared.alias");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Alias.Name, "alias row of b");
  EXPECT_EQ(r->Entry->Name, "Shared from b");
  EXPECT_EQ(c.PatternCount(), 2u);
  // The pattern loaded from a.yaml still points at the entry a.yaml defined.
  const AliasResolution* pa = c.ResolveAlias("pattern.a.x");
  ASSERT_NE(pa, nullptr);
  EXPECT_EQ(pa->Entry->Name, "Shared from a");
  EXPECT_EQ(c.ResolveAlias("pattern.b.x")->Entry->Name, "Shared from b");
}

// Apply hands back the entry the encoders need, which must be what Get gives
// for the mapped event's code, also where a later file replaced the entry an
// alias row was declared with.
TEST(LoadDir, ApplyReturnsTheEntryGetGivesForTheMappedCode) {
  auto got = LoadDir(testdata("two_files"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const Catalog& c = **got;
  struct Case {
    std::string_view code, alias, want_code, want_entry;  // want_entry "" = none
  };
  // For "pattern.a.x" the row from a.yaml leads to that file's own entry, whose id becomes the
  // code, and looking up that id gives the entry from b.yaml. For "pattern.b.q" the alias resolves
  // to nothing, so the code stays as it is, yet Get still finds an entry for it by pattern.
  const Case kCases[] = {
      {"", "shared.alias", "shared.entry", "Shared from b"},
      {"", "pattern.a.x", "shared.entry", "Shared from b"},  // row declared by a
      {"pattern.b.y", "", "shared.entry", "Shared from b"},  // the code as the key
      {"a.only", "", "a.only", "Only in a"},
      {"b.only", "no.such.alias", "b.only", "Only in b"},    // by code after the alias
      {"pattern.b.q", "no.such.alias", "pattern.b.q", "Shared from b"},  // Get's fallback
      {"nothing", "no.such.alias", "nothing", ""},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(std::string(k.code) + " / " + std::string(k.alias));
    model::Event ev;
    // (Setting an identity also sets the code to the alias.)
    if (!k.alias.empty()) ev.SetSourceIdentity("src", k.alias, "", "", "", "", "");
    // Must come after the identity is set, or the alias would overwrite the code of the row. Rows
    // with an empty code clear it here, so their mapping can only come from the alias.
    ev.Code = k.code;
    const Entry* e = c.Apply(&ev);
    EXPECT_EQ(ev.Code, k.want_code);
    // Get has to run after Apply, which rewrites the code in place. The pointers are compared, so
    // it must be the same entry object and not just an equal one.
    EXPECT_EQ(e, c.Get(ev.Code));
    EXPECT_EQ(e == nullptr ? "" : e->Name, k.want_entry);
  }
  // A null event is accepted and gives no entry.
  EXPECT_EQ(c.Apply(nullptr), nullptr);
}

// The message leads from the directory to the file to the parser's own text, and the comparison
// stops before the line number. The error must not count as a fallback candidate, which is what
// makes LoadWithFallback stop at it.
TEST(LoadDir, SyntaxErrorNamesDirectoryAndFile) {
  const std::string dir = testdata("broken");
  auto got = LoadDir(dir);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with(dir + ": b.yaml: yaml: line ")) << got.error().message();
  EXPECT_FALSE(isFallbackCandidate(got.error()));
}

TEST(LoadDir, DirectoryNamedLikeACatalogFileIsSkipped) {
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "qm_taxonomy_dir_named_yaml";
  // Clears what an earlier run may have left, because a failed ASSERT below returns before the
  // final clean-up.
  std::filesystem::remove_all(dir);
  // Creates inner.yaml as a directory. It is the only name that matches, so skipping it leaves
  // nothing to load.
  std::filesystem::create_directories(dir / "inner.yaml");
  auto got = LoadDir(dir.string());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrNoTaxonomyFiles));
  std::filesystem::remove_all(dir);
}

// Needs a machine where none of the candidate directories holds a catalog, since one found there
// would be taken before the built-in one.
TEST(LoadWithFallback, EndsInBuiltInCatalogWithoutError) {
  auto got = LoadWithFallback(testdata("does-not-exist"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The exact size of the built-in catalog, so adding or removing an entry there means changing
  // this number.
  EXPECT_EQ((*got)->EntryCount(), 19u);
  EXPECT_NE((*got)->Get("network.connection.denied"), nullptr);
}

TEST(LoadWithFallback, FirstLoadableCandidateWins) {
  auto got = LoadWithFallback(testdata("current_and_other"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // A count of 1 shows that the built-in entries are not merged into a catalog found on disk.
  EXPECT_EQ((*got)->EntryCount(), 1u);
  EXPECT_NE((*got)->Get("current.only"), nullptr);
}

TEST(LoadWithFallback, SyntaxErrorStopsTheSearch) {
  auto direct = LoadDir(testdata("broken"));
  ASSERT_FALSE(direct.has_value());
  auto got = LoadWithFallback(testdata("broken"));
  ASSERT_FALSE(got.has_value());
  // Equal messages show that the search passes the loader's error on without adding to it.
  EXPECT_EQ(got.error().message(), direct.error().message());
}

TEST(CandidateDirs, OrderAndDeduplication) {
  // The expected paths are built from the running test binary, because two candidates lie beside
  // the executable. This needs Linux's /proc.
  const std::string exe_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  struct Case {
    std::string dir;
    std::vector<std::string> want;
  };
  // The given directory comes first, then the two beside the executable, then the two system ones.
  // An empty name adds nothing, leaving 4. Naming the system directory also leaves 4, as its later
  // copy is dropped and the first position kept.
  const Case kCases[] = {
      {"taxonomy",
       {"taxonomy", exe_dir + "/taxonomy", exe_dir + "/taxonomy/v1", "/usr/share/quillmarsh/taxonomy",
        "/usr/share/quillmarsh/taxonomy/v1"}},
      {"", {exe_dir + "/taxonomy", exe_dir + "/taxonomy/v1", "/usr/share/quillmarsh/taxonomy",
            "/usr/share/quillmarsh/taxonomy/v1"}},
      {"/usr/share/quillmarsh/taxonomy",
       {"/usr/share/quillmarsh/taxonomy", exe_dir + "/taxonomy", exe_dir + "/taxonomy/v1",
        "/usr/share/quillmarsh/taxonomy/v1"}},
      // The given name is kept as written (not cleaned), so it is not a duplicate.
      {"/usr/share/quillmarsh/taxonomy/",
       {"/usr/share/quillmarsh/taxonomy/", exe_dir + "/taxonomy", exe_dir + "/taxonomy/v1",
        "/usr/share/quillmarsh/taxonomy", "/usr/share/quillmarsh/taxonomy/v1"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(candidateDirs(c.dir), c.want);
  }
}

// Recognition goes by the identity of the error, which wrapping preserves. A new error with the
// same text does not qualify.
TEST(IsFallbackCandidate, RecognisesWrappedNoFiles) {
  EXPECT_TRUE(isFallbackCandidate(ErrNoTaxonomyFiles));
  EXPECT_TRUE(isFallbackCandidate(base::Wrap("dir", ErrNoTaxonomyFiles)));
  EXPECT_FALSE(isFallbackCandidate(base::Error("taxonomy: no yaml files found")));
}

TEST(AliasMatches, Patterns) {
  struct Case {
    std::string_view pattern, text;
    bool want;
  };
  // A star stands for any run of characters, including none, and a pattern without one must equal
  // the whole text. In "ab*ba" against "aba" the text starts with "ab" and ends with "ba", sharing
  // the b. With several stars the middle pieces must occur in order, so "a*b*c" refuses "axxcyyb",
  // which does not end in c.
  const Case kCases[] = {
      {"windows.sysmon.event_*", "windows.sysmon.event_7", true},
      {"windows.sysmon.event_*", "windows.sysmon.events", false},
      {"windows.sysmon.event_*", "windows.sysmon.event_", true},
      {"exact", "exact", true},
      {"exact", "exactly", false},
      {"*", "", true},
      {"*", "anything", true},
      {"ab*ba", "aba", true},  // the suffix may overlap the prefix
      {"ab*ba", "ab", false},
      {"*.yaml", ".yaml", true},
      {"*.yaml", "a.yml", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxcyyb", false},
      {"a**c", "ac", true},
      {"*mid*", "xxmidyy", true},
      {"*mid*", "xxmiyy", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + std::string(c.text));
    EXPECT_EQ(aliasMatches(c.pattern, c.text), c.want);
  }
}

// An exact alias wins outright, otherwise the pattern with the most literal characters does. For
// "win.sysmon.3" the candidates are "*" with 0, "win.*" with 4 and "win.sysmon.*" with 11. For
// "win.sysmon.7" two patterns have 12 each, so the order of the entries in this text matters.
TEST(ResolveAlias, ExactFirstThenMostSpecificPattern) {
  auto c = catalogFrom(R"(
- id: any
  source_aliases: [{alias: "*", name: star}]
- id: win
  source_aliases: [{alias: "win.*", name: win-star}, {alias: "win.x.exact", name: exact}]
- id: sysmon
  source_aliases: [{alias: "win.sysmon.*", name: sysmon-star}]
- id: tie
  source_aliases: [{alias: "win.sysmon.*7", name: tie-first}, {alias: "win.sysmon.7*", name: tie-second}]
)");
  struct Case {
    std::string_view key, want_name;
  };
  const Case kCases[] = {
      {"win.x.exact", "exact"},
      {"win.x.other", "win-star"},
      {"win.sysmon.3", "sysmon-star"},
      {"win.sysmon.7", "tie-first"},  // equal literal length: earlier loaded wins
      {"linux.x", "star"},            // "*" scores 0 and is still found
      {"any", ""},                    // the self alias carries only alias and name
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.key);
    const AliasResolution* r = c->ResolveAlias(k.key);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Alias.Name, k.want_name);
  }
  // No entry has this id, so Get answers through the winning pattern.
  EXPECT_EQ(c->Get("win.sysmon.9")->ID, "sysmon");
  // Each of these entries can also be reached by its own id as an alias, without a declared row.
  EXPECT_EQ(c->ResolveAlias("any")->Alias.Alias, "any");

  auto no_star = catalogFrom("- id: only\n");
  EXPECT_EQ(no_star->ResolveAlias("other"), nullptr);
  EXPECT_EQ(no_star->Get("other"), nullptr);
}

// With nothing to resolve, Apply must leave the event as it was: the code is kept and no source
// identity is added.
TEST(Catalog, EmptyCatalogFindsNothing) {
  Catalog c;
  EXPECT_EQ(c.Get("x"), nullptr);
  EXPECT_EQ(c.ResolveAlias(""), nullptr);
  model::Event ev;
  ev.Code = "x";
  c.Apply(&ev);
  EXPECT_EQ(ev.Code, "x");
  EXPECT_FALSE(ev.SourceEvent.has_value());
}

// Four threads share one const catalog without a lock, so lookups must not change shared state
// such as a cache. Each thread applies to its own event, because Apply writes to it.
TEST(Catalog, ConcurrentLookups) {
  auto got = LoadEmbedded();
  ASSERT_TRUE(got.has_value());
  const Catalog& c = **got;
  std::vector<std::thread> threads;
  std::atomic<int> hits{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        model::Event ev;
        ev.SetSourceIdentity("sysmon", i % 2 ? "windows.sysmon.event_9" : "bind.query", "", "", "", "", "");
        c.Apply(&ev);
        // Odd rounds use the sysmon alias and even rounds the DNS one, so neighbouring lookups in
        // a thread expect different codes. Hits are counted here and checked once at the end.
        if (ev.Code == (i % 2 ? "system.event" : "endpoint.dns.queried")) hits.fetch_add(1);
      }
    });
  }
  // The threads hold references to the locals above, so they must end before these go away and
  // before the total of 4 times 2000 is read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(hits.load(), 8000);
}

}  // namespace
}  // namespace quillmarsh::taxonomy
