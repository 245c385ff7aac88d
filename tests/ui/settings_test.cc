/*
 * Runs the settings store against real files in temporary directories and checks what ends up in
 * memory and on disk. Loading picks a path, reads YAML, repairs or seeds what is absent and hands
 * back a store; updates then change memory and rewrite the file, and a second load shows what a
 * restart would see. The small helpers up front set environment variables, write files and read
 * back modes, inodes, JSON and log text. Table-driven tests build a fresh directory per row where
 * they write, so rows do not affect each other. The last test runs several threads against one
 * store.
 */
#include "ui/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../ops/temp_dir.h"
#include "base/json.h"

namespace quillmarsh::ui {
namespace {

namespace fs = std::filesystem;
using ops::testing::ReadFile;
using ops::testing::TempDir;

// Must stay equal to the two addresses spelled out in kFreshFile, since the first-start test
// compares the whole file as text.
constexpr std::string_view kSeed = "127.0.0.1:5514";

// Sets (or, for nullopt, removes) an environment variable for the life of
// the object and puts the old value back afterwards.
class ScopedEnv {
 public:
  // The old value is copied into old_ before anything is set, because the pointer from getenv may
  // become invalid once setenv or unsetenv runs.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was unset goes back to unset rather than to an empty string, since code
  // reading the environment can tell the two apart.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Not copyable: a second object would restore the variable again, at a time when other code may
  // already have changed it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Not owned, so the name has to outlive the object; the callers here pass string literals.
  const char* name_;
  // Empty optional means the variable was not set at all, while an empty string means it was set
  // to nothing.
  std::optional<std::string> old_;
};

// Truncates in place, so an existing file keeps its inode and mode, while a new one gets a mode
// that depends on the umask. The stream closes on return, so the text can be read through another
// handle straight afterwards.
void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Returns 0 when stat fails, so a missing file fails a comparison with 0600 or 0700 instead of
// ending the test early.
unsigned Mode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: a regular file
  // with st_mode 0100600 gives 0600.
  return st.st_mode & 07777;
}

// The file's inode: every save puts a new file in place, so an unchanged
// inode shows the file was not written.
ino_t Inode(const std::string& path) {
  struct stat st{};
  // A missing file gives 0, which differs from a real inode; the test that expects a changed inode
  // therefore also checks the mode.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Gives a view as one text, so that two views can be compared in a single step without naming
// their fields.
std::string Json(const SIEMSettingsView& v) {
  std::string out;
  base::JsonWriter w(out);
  WriteJSON(w, v);
  return out;
}

// Runs fn with standard error captured and returns what it wrote there.
template <typename Fn>
std::string CaptureLog(Fn fn) {
  ::testing::internal::CaptureStderr();
  // The capture is process-wide and googletest allows one at a time, so fn must not start another
  // one or call CaptureLog itself.
  fn();
  return ::testing::internal::GetCapturedStderr();
}

// The exact bytes a first start writes: four-space indents, empty texts as "", and no token or
// api_key line, because a secret is written only when it is set.
constexpr std::string_view kFreshFile =
    "theme: dark\n"
    "default_udp: 127.0.0.1:5514\n"
    "default_tcp: 127.0.0.1:5514\n"
    "splunk:\n"
    "    enabled: false\n"
    "    url: \"\"\n"
    "    index: main\n"
    "    sourcetype: quillmarsh:leef\n"
    "    insecure_skip_tls: false\n"
    "elastic:\n"
    "    enabled: false\n"
    "    url: \"\"\n"
    "    index: logs-quillmarsh\n"
    "    insecure_skip_tls: false\n";

// In a row, nullopt leaves the variable unset and "" sets it to nothing; both lead to the same
// fallback.
TEST(ResolveSettingsPath, FollowsXdgRules) {
  struct Case {
    std::string_view name;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string_view explicit_path;
    std::string_view want;
  };
  // The home directory replaces a leading ~ or $HOME, then /quillmarsh/settings.yaml is appended:
  // "~/conf" with HOME=/home/u gives /home/u/conf/quillmarsh/settings.yaml. An XDG value that is
  // still not absolute, such as "conf" or "~bob/conf", is dropped in favour of $HOME/.config. A
  // missing HOME counts as empty text, so the result starts at the root.
  const Case kCases[] = {
      {"explicit path wins", "/cfg", "/home/u", "/srv/qm.yaml", "/srv/qm.yaml"},
      {"absolute XDG", "/cfg", "/home/u", "", "/cfg/quillmarsh/settings.yaml"},
      {"XDG with trailing slash", "/cfg/", "/home/u", "", "/cfg/quillmarsh/settings.yaml"},
      {"tilde prefix", "~/conf", "/home/u", "", "/home/u/conf/quillmarsh/settings.yaml"},
      {"tilde alone", "~", "/home/u", "", "/home/u/quillmarsh/settings.yaml"},
      {"$HOME prefix", "$HOME/conf", "/home/u", "", "/home/u/conf/quillmarsh/settings.yaml"},
      {"relative XDG ignored", "conf", "/home/u", "", "/home/u/.config/quillmarsh/settings.yaml"},
      {"~user is not the home", "~bob/conf", "/home/u", "",
       "/home/u/.config/quillmarsh/settings.yaml"},
      {"empty XDG", "", "/home/u", "", "/home/u/.config/quillmarsh/settings.yaml"},
      {"no XDG", std::nullopt, "/home/u", "", "/home/u/.config/quillmarsh/settings.yaml"},
      {"no XDG, no HOME", std::nullopt, std::nullopt, "", "/.config/quillmarsh/settings.yaml"},
      {"no XDG, empty HOME", std::nullopt, "", "", "/.config/quillmarsh/settings.yaml"},
      {"tilde without HOME", "~/conf", std::nullopt, "", "/conf/quillmarsh/settings.yaml"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Created inside the loop so that each row's values are undone before the next row, and also
    // when an ASSERT leaves the test early.
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto got = resolveSettingsPath(c.explicit_path);
    // Has to be an ASSERT: it returns on failure, before the next line dereferences a result that
    // holds no value.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(LoadSettingsStore, FirstStartWritesSeededDefaultsOwnerOnly) {
  TempDir tmp;
  const std::string xdg = tmp.File("cfg");  // does not exist yet
  // The empty path given to LoadSettingsStore below makes it resolve the location from this
  // variable, so loading has to create both cfg and quillmarsh.
  ScopedEnv env("XDG_CONFIG_HOME", xdg);

  auto store = LoadSettingsStore("", kSeed, kSeed);
  ASSERT_TRUE(store.has_value()) << store.error().message();

  const std::string path = xdg + "/quillmarsh/settings.yaml";
  EXPECT_EQ((*store)->Path(), path);
  EXPECT_EQ(ReadFile(path), kFreshFile);
  EXPECT_EQ(Mode(xdg + "/quillmarsh"), 0700u);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ((*store)->Theme(), "dark");
  EXPECT_EQ((*store)->DefaultUDP(), kSeed);
  EXPECT_EQ((*store)->DefaultTCP(), kSeed);
  // Nothing but the settings file is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(xdg + "/quillmarsh"), fs::directory_iterator()), 1);
}

// An empty file counts as one that mentions no address, not as a broken one. The non-empty UDP
// seed causes the write, and the empty TCP seed is then written too, as an explicit "".
TEST(LoadSettingsStore, EmptyFileIsSeededAndWritten) {
  TempDir tmp;
  const std::string path = tmp.File("settings.yaml");
  WriteFile(path, "");
  auto store = LoadSettingsStore(path, "0.0.0.0:514", "");
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ((*store)->DefaultUDP(), "0.0.0.0:514");
  EXPECT_EQ((*store)->DefaultTCP(), "");
  EXPECT_NE(ReadFile(path).find("default_udp: 0.0.0.0:514\n"), std::string::npos);
  EXPECT_NE(ReadFile(path).find("default_tcp: \"\"\n"), std::string::npos);
  EXPECT_EQ(Mode(path), 0600u);
}

// What an existing, readable file turns into, and whether loading it writes
// the file (only when an address the file does not mention was seeded).
TEST(LoadSettingsStore, ReadableFileRepairsAndSeedsOnlyUnmentionedAddresses) {
  struct Case {
    std::string_view name;
    std::string_view file;
    std::string_view seed_udp, seed_tcp;
    std::string_view want_theme, want_udp, want_tcp;
    bool want_written;
  };
  // A key that is present counts as mentioned even with an empty or null value, so "default_udp:
  // \"\"" keeps "" although the seed is u:1, while the absent TCP key takes t:2 and causes a
  // write. A theme repair alone does not: "theme: blue" reads as dark and the file keeps blue.
  // Absent addresses with empty seeds leave the file untouched as well.
  const Case kCases[] = {
      {"both keys missing", "theme: light\n", "u:1", "t:2", "light", "u:1", "t:2", true},
      {"udp cleared on purpose", "default_udp: \"\"\n", "u:1", "t:2", "dark", "", "t:2", true},
      {"udp key with no value", "default_udp:\ndefault_tcp:\n", "u:1", "t:2", "dark", "", "", false},
      {"both set", "default_udp: a:1\ndefault_tcp: b:2\n", "u:1", "t:2", "dark", "a:1", "b:2", false},
      {"unknown theme repaired, not written", "theme: blue\ndefault_udp: a:1\ndefault_tcp: b:2\n",
       "u:1", "t:2", "dark", "a:1", "b:2", false},
      {"theme compared exactly", "theme: Light\ndefault_udp: \"\"\ndefault_tcp: \"\"\n", "u:1", "t:2",
       "dark", "", "", false},
      {"no seeds, nothing to write", "theme: system\n", "", "", "system", "", "", false},
      {"a nested key is not a top-level one", "splunk:\n    default_udp: x\ndefault_tcp: b:2\n",
       "u:1", "t:2", "dark", "u:1", "b:2", true},
      {"only the first document counts", "default_tcp: b:2\n---\ndefault_udp: x\n", "u:1", "t:2",
       "dark", "u:1", "b:2", true},
      {"comments only", "# nothing here yet\n", "u:1", "", "dark", "u:1", "", true},
      {"unknown keys ignored", "colour: red\ndefault_udp: a:1\ndefault_tcp: b:2\n", "u:1", "t:2",
       "dark", "a:1", "b:2", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = tmp.File("settings.yaml");
    WriteFile(path, c.file);
    const ino_t before = Inode(path);

    auto store = LoadSettingsStore(path, c.seed_udp, c.seed_tcp);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    EXPECT_EQ((*store)->Theme(), c.want_theme);
    EXPECT_EQ((*store)->DefaultUDP(), c.want_udp);
    EXPECT_EQ((*store)->DefaultTCP(), c.want_tcp);
    if (c.want_written) {
      EXPECT_NE(Inode(path), before);
      EXPECT_EQ(Mode(path), 0600u);
      // The seeded key is now in the file: the next start changes nothing.
      auto again = LoadSettingsStore(path, "other:9", "other:9");
      ASSERT_TRUE(again.has_value()) << again.error().message();
      // The second load offers other:9 for both addresses, so seeing it here would mean a key was
      // not saved. This covers empty seeds too: in the "comments only" row TCP stays "", which
      // requires an explicit empty default_tcp in the file.
      EXPECT_EQ((*again)->Snapshot().default_udp, c.want_udp);
      EXPECT_EQ((*again)->Snapshot().default_tcp, c.want_tcp);
    } else {
      // The inode shows that no replacement took place, the text that nothing was changed in
      // place.
      EXPECT_EQ(Inode(path), before);
      EXPECT_EQ(ReadFile(path), c.file);
    }
  }
}

TEST(LoadSettingsStore, ReadsEveryFieldAndRepairsEmptyIndexes) {
  TempDir tmp;
  const std::string path = tmp.File("settings.yaml");
  // Mixes block and flow style, quoted and plain texts, and the flag spellings true, yes and True.
  // The splunk index is an empty text and its sourcetype a null; both must end up as the defaults.
  WriteFile(path,
            "theme: light\n"
            "default_udp: 10.0.0.1:514\n"
            "default_tcp: 10.0.0.1:601\n"
            "splunk:\n"
            "  enabled: true\n"
            "  url: https://splunk:8088\n"
            "  token: tok-1\n"
            "  index: \"\"\n"
            "  sourcetype:\n"
            "  insecure_skip_tls: yes\n"
            "elastic: {enabled: True, url: 'https://es:9200', api_key: key-1, index: '', "
            "insecure_skip_tls: false}\n");
  auto store = LoadSettingsStore(path, "u:1", "t:2");
  ASSERT_TRUE(store.has_value()) << store.error().message();
  const Settings s = (*store)->Snapshot();
  EXPECT_EQ(s.theme, "light");
  // Both addresses are in the file, so the seeds u:1 and t:2 must not show up.
  EXPECT_EQ(s.default_udp, "10.0.0.1:514");
  EXPECT_EQ(s.default_tcp, "10.0.0.1:601");
  EXPECT_TRUE(s.splunk.enabled);
  EXPECT_EQ(s.splunk.url, "https://splunk:8088");
  EXPECT_EQ(s.splunk.token, "tok-1");
  EXPECT_EQ(s.splunk.index, "main");
  EXPECT_EQ(s.splunk.sourcetype, "quillmarsh:leef");
  EXPECT_TRUE(s.splunk.insecure_skip_tls);
  EXPECT_TRUE(s.elastic.enabled);
  EXPECT_EQ(s.elastic.url, "https://es:9200");
  EXPECT_EQ(s.elastic.api_key, "key-1");
  EXPECT_EQ(s.elastic.index, "logs-quillmarsh");
  EXPECT_FALSE(s.elastic.insecure_skip_tls);
}

// A file that cannot be understood is reported once, leaves the store on
// defaults plus seeds, and stays on disk as it is until the next change.
TEST(LoadSettingsStore, BrokenFileIsLoggedAndLeftAlone) {
  struct Case {
    std::string_view name;
    std::string_view file;
    std::string_view want_in_error;
  };
  const Case kCases[] = {
      {"syntax error", "theme: dark\nsplunk: [unclosed\n", "yaml: line"},
      {"mapping where a text belongs", "theme: light\nsplunk:\n  url: {host: x}\n",
       "line 3: splunk.url: a mapping where a text belongs"},
      {"list where a text belongs", "theme: [dark]\n", "theme: a list where a text belongs"},
      {"flag that is no flag", "theme: light\nelastic:\n  enabled: maybe\n",
       "line 3: elastic.enabled: want true or false"},
      {"quoted flag is a text", "splunk: {insecure_skip_tls: \"true\"}\n",
       "splunk.insecure_skip_tls: a text where true or false belongs"},
      {"text where a record belongs", "elastic: 5\n", "elastic: a text where a mapping belongs"},
      {"document is a list", "- theme: light\n", "the document: a list where a mapping belongs"},
      {"key given twice", "theme: light\ndefault_udp: a\ntheme: system\n", "line 3: theme: given twice"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = tmp.File("settings.yaml");
    WriteFile(path, c.file);
    const ino_t before = Inode(path);

    base::Result<std::shared_ptr<SettingsStore>> store;
    // The result is assigned to a variable outside the lambda because CaptureLog returns only the
    // log text, and the store is still needed below.
    const std::string log = CaptureLog([&] { store = LoadSettingsStore(path, "u:1", "t:2"); });
    ASSERT_TRUE(store.has_value()) << store.error().message();
    EXPECT_NE(log.find("settings: invalid " + path + ": "), std::string::npos) << log;
    EXPECT_NE(log.find(c.want_in_error), std::string::npos) << log;
    EXPECT_NE(log.find("; using defaults\n"), std::string::npos) << log;

    // Nothing from the broken file is kept, not even fields that parsed: the second row says
    // "theme: light", yet the default theme is expected.
    Settings want;
    want.default_udp = "u:1";
    want.default_tcp = "t:2";
    const Settings got = (*store)->Snapshot();
    EXPECT_EQ(got.theme, want.theme);
    EXPECT_EQ(got.default_udp, want.default_udp);
    EXPECT_EQ(got.default_tcp, want.default_tcp);
    EXPECT_EQ(Json({got.splunk, got.elastic}), Json({want.splunk, want.elastic}));
    EXPECT_EQ(Inode(path), before);
    EXPECT_EQ(ReadFile(path), c.file);

    // The first change replaces the broken file with a readable one.
    ASSERT_TRUE((*store)->UpdateGeneral({.theme = "system"}).has_value());
    // Loaded without seeds, so the u:1 expected below can only come from the file: the first save
    // writes the seeds held in memory along with the changed theme.
    auto reread = LoadSettingsStore(path, "", "");
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ((*reread)->Theme(), "system");
    EXPECT_EQ((*reread)->DefaultUDP(), "u:1");
  }
}

TEST(LoadSettingsStore, DecodeErrorsDoNotEchoValues) {
  TempDir tmp;
  const std::string path = tmp.File("settings.yaml");
  // The bad flag value contains the same word as the token, so the one search for hunter2 below
  // covers both values.
  WriteFile(path, "splunk:\n  token: hunter2\n  enabled: hunter2-too\n");
  const std::string log = CaptureLog([&] { (void)LoadSettingsStore(path, "", ""); });
  // The message has to name the field, as that is all the user gets to find the mistake.
  EXPECT_NE(log.find("splunk.enabled"), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
}

// Unlike a file with bad contents, a file that cannot be read gives an error and no store. A path
// that simply does not exist is neither case; it counts as a first start.
TEST(LoadSettingsStore, UnreadableFileStopsStartUp) {
  TempDir tmp;
  // One path is a directory where a file belongs, the other goes through a file where a directory
  // belongs. Neither relies on permission bits, which root would bypass.
  WriteFile(tmp.File("plain"), "x");
  fs::create_directory(tmp.File("settings.yaml"));
  struct Case {
    std::string path;
    std::string_view want_reason;
  };
  const Case kCases[] = {
      {tmp.File("settings.yaml"), "Is a directory"},
      {tmp.File("plain") + "/settings.yaml", "Not a directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    auto store = LoadSettingsStore(c.path, "u:1", "t:2");
    ASSERT_FALSE(store.has_value());
    const std::string& msg = store.error().message();
    EXPECT_TRUE(msg.starts_with("read settings: ")) << msg;
    EXPECT_NE(msg.find(c.path), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.want_reason), std::string::npos) << msg;
  }
}

TEST(SettingsStore, SaveTightensOwnDirectoryAndReplacesWideFile) {
  TempDir tmp;
  const std::string dir = tmp.File("quillmarsh");
  const std::string path = dir + "/settings.yaml";
  // Creating directories and files is subject to the umask, so the wide modes 0755 and 0644 are
  // set with chmod, which ignores it.
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  WriteFile(path, "theme: light\ndefault_udp: a:1\ndefault_tcp: b:2\n");
  ::chmod(path.c_str(), 0644);

  // Both addresses are in the file, so loading writes nothing and the tightened modes below come
  // from the update.
  auto store = LoadSettingsStore(path, "", "");
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE((*store)->UpdateGeneral({.default_tcp = "c:3"}).has_value());
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_NE(ReadFile(path).find("default_tcp: c:3\n"), std::string::npos);
}

TEST(SettingsStore, FileModeIsExactlyOwnerReadWriteWhateverTheUmask) {
  TempDir tmp;
  const std::string path = tmp.File("settings.yaml");
  SettingsStore store(path, Settings{});
  // With this mask a file created as 0600 would end up as 0400, so the expected mode is reached
  // only if it is set explicitly after creation.
  const mode_t old_umask = ::umask(0277);  // would leave a new file read-only
  // The result is kept and checked only after the mask is restored. The umask belongs to the whole
  // process, and an ASSERT returning earlier would pass it on to later tests.
  const base::Status st = store.UpdateGeneral({.theme = "light"});
  ::umask(old_umask);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(Mode(path), 0600u);
}

TEST(SettingsStore, SaveLeavesForeignDirectoryModeAlone) {
  // An explicit path in a shared directory: the file is private, the
  // directory is not ours to change.
  TempDir tmp;
  const std::string dir = tmp.File("shared");
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  SettingsStore store(dir + "/settings.yaml", Settings{});
  // An update with no fields present still saves, which is what creates the file here.
  ASSERT_TRUE(store.UpdateGeneral({}).has_value());
  EXPECT_EQ(Mode(dir), 0755u);
  EXPECT_EQ(Mode(dir + "/settings.yaml"), 0600u);
}

TEST(SettingsStore, SaveFailuresAreReportedAndMemoryKeepsTheChange) {
  TempDir tmp;
  WriteFile(tmp.File("plain"), "x");
  fs::create_directory(tmp.File("taken"));
  fs::create_directory(tmp.File("taken/settings.yaml"));
  struct Case {
    std::string path;
    std::string_view want_prefix;
  };
  // In the first row a plain file stands where a parent directory is needed, so creating the
  // directory fails. In the second the directory exists, but the target is itself a directory and
  // cannot be replaced by a file.
  const Case kCases[] = {
      {tmp.File("plain") + "/quillmarsh/settings.yaml", "settings mkdir: mkdir "},
      {tmp.File("taken/settings.yaml"), "settings write: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    SettingsStore store(c.path, Settings{});
    base::Status st = store.UpdateGeneral({.theme = "light"});
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().message().starts_with(c.want_prefix)) << st.error().message();
    // A failed save is reported but not rolled back, so callers must not take an error to mean
    // that the old value still applies.
    EXPECT_EQ(store.Theme(), "light");

    SIEMSettingsView v;
    v.splunk.url = "https://s";
    ASSERT_FALSE(store.UpdateSIEM(v).has_value());
    EXPECT_EQ(store.Get().splunk.url, "https://s");
  }
  // A failed write leaves no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.File("taken")), fs::directory_iterator()), 1);
}

TEST(SettingsStore, UpdateGeneralValidatesThemeExactly) {
  struct Case {
    std::string_view theme;
    bool ok;
  };
  // Matching is by exact bytes, with no trimming or case folding. An empty theme is present and
  // therefore refused, whereas nullopt would leave the theme alone.
  const Case kCases[] = {
      {"dark", true}, {"light", true}, {"system", true}, {"Dark", false},
      {"", false},    {" light", false}, {"blue", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.theme);
    TempDir tmp;
    const std::string path = tmp.File("settings.yaml");
    Settings start;
    // Differs from the default dark, so a refused update that reset the theme would be noticed.
    start.theme = "system";
    start.default_udp = "a:1";
    SettingsStore store(path, start);

    base::Status st = store.UpdateGeneral(
        {.theme = std::string(c.theme), .default_udp = "b:2", .default_tcp = std::nullopt});
    EXPECT_EQ(st.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(store.Theme(), c.theme);
      EXPECT_EQ(store.DefaultUDP(), "b:2");
      auto reread = LoadSettingsStore(path, "", "");
      ASSERT_TRUE(reread.has_value());
      EXPECT_EQ((*reread)->Theme(), c.theme);
    } else {
      ASSERT_FALSE(st.has_value());
      // Callers can recognise this error by its identity and need not compare the message.
      EXPECT_TRUE(st.error().Is(ErrInvalidTheme));
      EXPECT_EQ(st.error().message(), "theme must be dark, light, or system");
      // Refused as a whole: the address in the same update is not applied
      // and nothing is written.
      EXPECT_EQ(store.Theme(), "system");
      EXPECT_EQ(store.DefaultUDP(), "a:1");
      EXPECT_FALSE(fs::exists(path));
    }
  }
}

TEST(SettingsStore, UpdateGeneralAppliesOnlyPresentFields) {
  TempDir tmp;
  Settings start;
  start.theme = "light";
  start.default_udp = "a:1";
  start.default_tcp = "b:2";
  SettingsStore store(tmp.File("settings.yaml"), start);

  // Members not named in the initializer stay nullopt, which means "leave as it is"; theme and UDP
  // address must therefore survive.
  ASSERT_TRUE(store.UpdateGeneral({.default_tcp = ""}).has_value());
  EXPECT_EQ(store.Theme(), "light");
  EXPECT_EQ(store.DefaultUDP(), "a:1");
  EXPECT_EQ(store.DefaultTCP(), "");  // present and empty clears it

  // Addresses are the user's business; the store does not judge them.
  ASSERT_TRUE(store.UpdateGeneral({.default_udp = "not an address"}).has_value());
  EXPECT_EQ(store.DefaultUDP(), "not an address");
}

TEST(SettingsStore, MaskedSecretsRoundTripWithoutLosingThem) {
  TempDir tmp;
  const std::string path = tmp.File("settings.yaml");
  Settings start;
  start.splunk.token = "tok-secret";
  start.elastic.api_key = "key-secret";
  SettingsStore store(path, start);

  // Masking works on the returned copy; the store keeps the real secrets, as the Get below
  // confirms.
  SIEMSettingsView masked = store.GetMasked();
  EXPECT_EQ(masked.splunk.token, kMaskedSecret);
  EXPECT_EQ(masked.elastic.api_key, kMaskedSecret);
  EXPECT_EQ(store.Get().splunk.token, "tok-secret");

  // The form comes back as shown, with other fields changed.
  masked.splunk.enabled = true;
  masked.splunk.url = "https://splunk:8088";
  masked.elastic.insecure_skip_tls = true;
  // A secret equal to kMaskedSecret is read as "unchanged". Without that, sending the form back
  // would overwrite the real token with the mask.
  ASSERT_TRUE(store.UpdateSIEM(masked).has_value());
  SIEMSettingsView got = store.Get();
  EXPECT_EQ(got.splunk.token, "tok-secret");
  EXPECT_EQ(got.elastic.api_key, "key-secret");
  EXPECT_TRUE(got.splunk.enabled);
  EXPECT_EQ(got.splunk.url, "https://splunk:8088");
  EXPECT_TRUE(got.elastic.insecure_skip_tls);

  // Empty secrets also keep the stored ones; new ones replace them.
  SIEMSettingsView blank = store.Get();
  // An empty token does not clear the stored one, while the new api_key in the same update takes
  // effect; each secret is decided separately.
  blank.splunk.token.clear();
  blank.elastic.api_key = "key-new";
  ASSERT_TRUE(store.UpdateSIEM(blank).has_value());
  EXPECT_EQ(store.Get().splunk.token, "tok-secret");
  EXPECT_EQ(store.Get().elastic.api_key, "key-new");

  // The file holds the real secrets, so the next start has them.
  auto reread = LoadSettingsStore(path, "", "");
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ((*reread)->Get().splunk.token, "tok-secret");
  EXPECT_EQ((*reread)->Get().elastic.api_key, "key-new");
  EXPECT_EQ(Mode(path), 0600u);
}

TEST(SettingsStore, MaskingLeavesEmptySecretsEmpty) {
  // Nothing is saved in this test, so the path need not exist. Masking an empty secret would make
  // the form show one that was never entered.
  SettingsStore store("/nonexistent/settings.yaml", Settings{});
  const SIEMSettingsView v = store.GetMasked();
  EXPECT_EQ(v.splunk.token, "");
  EXPECT_EQ(v.elastic.api_key, "");
}

TEST(SettingsStore, UpdateSIEMReplacesRecordsAndFillsDefaults) {
  TempDir tmp;
  Settings start;
  start.splunk.enabled = true;
  start.splunk.url = "https://old";
  start.splunk.index = "custom";
  start.elastic.index = "custom-es";
  SettingsStore store(tmp.File("settings.yaml"), start);

  // A default view has the flag off and no URL, and both must overwrite the old values: the
  // records are replaced, not merged as in UpdateGeneral. The stored secrets are the exception.
  SIEMSettingsView v;
  // Empty index and sourcetype turn into the built-in defaults, not into the previous "custom"
  // values.
  v.splunk.index = "";
  v.splunk.sourcetype = "";
  v.elastic.index = "";
  ASSERT_TRUE(store.UpdateSIEM(v).has_value());
  const SIEMSettingsView got = store.Get();
  EXPECT_FALSE(got.splunk.enabled);
  EXPECT_EQ(got.splunk.url, "");
  EXPECT_EQ(got.splunk.index, "main");
  EXPECT_EQ(got.splunk.sourcetype, "quillmarsh:leef");
  EXPECT_EQ(got.elastic.index, "logs-quillmarsh");
}

TEST(SettingsJSON, MembersInOrderSecretsOnlyWhenSet) {
  SIEMSettingsView v;
  // Empty secrets are left out entirely, so a reader of the JSON must treat an absent token or
  // api_key as not set.
  EXPECT_EQ(Json(v),
            R"({"splunk":{"enabled":false,"url":"","index":"main","sourcetype":"quillmarsh:leef",)"
            R"("insecure_skip_tls":false},"elastic":{"enabled":false,"url":"",)"
            R"("index":"logs-quillmarsh","insecure_skip_tls":false}})");
  v.splunk.enabled = true;
  v.splunk.token = "***";
  v.elastic.api_key = "k<1>";
  v.elastic.insecure_skip_tls = true;
  EXPECT_EQ(Json(v),
            R"({"splunk":{"enabled":true,"url":"","token":"***","index":"main",)"
            R"("sourcetype":"quillmarsh:leef","insecure_skip_tls":false},"elastic":{"enabled":false,)"
            R"("url":"","api_key":"k\u003c1\u003e","index":"logs-quillmarsh","insecure_skip_tls":true}})");
}

TEST(SettingsYAML, SecretsInFieldOrder) {
  Settings s;
  s.default_udp = "a:1";
  s.splunk.token = "tok";
  s.elastic.api_key = "key";
  s.elastic.enabled = true;
  // Encodes without a store or file. Secrets appear in clear text between url and index, because
  // this text is what a later start reads them from.
  auto text = EncodeSettingsYAML(s);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "theme: dark\n"
            "default_udp: a:1\n"
            "default_tcp: \"\"\n"
            "splunk:\n"
            "    enabled: false\n"
            "    url: \"\"\n"
            "    token: tok\n"
            "    index: main\n"
            "    sourcetype: quillmarsh:leef\n"
            "    insecure_skip_tls: false\n"
            "elastic:\n"
            "    enabled: true\n"
            "    url: \"\"\n"
            "    api_key: key\n"
            "    index: logs-quillmarsh\n"
            "    insecure_skip_tls: false\n");
}

// Whatever a user types into a text field comes back the same after a save
// and a fresh start, and other YAML readers see a text, not a flag, number
// or null.
TEST(SettingsYAML, AwkwardTextsSurviveSaveAndLoad) {
  // Texts that YAML would otherwise read as null, a flag or a number, followed by ones with outer
  // spaces, indicator characters, line breaks, quotes, non-ASCII letters and a control character.
  const std::string kTexts[] = {
      "",        "~",           "null",      "true",   "no",          "Y",    "123",
      "1e3",     "0x1F",        ".inf",      " lead",  "trail ",      "a: b", "#x",
      "- item",  "multi\nline", "quote\"s",  "it's",   "ünïcödé",     "[x]",  "{y}",
      "&anchor", "*alias",      "!tag",      "%dir",   "@at",         "`bq",  "tab\there",
      std::string("ctl\x01z"),  "https://h:9/p?q=1#f",
  };
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(text);
    TempDir tmp;
    const std::string path = tmp.File("settings.yaml");
    SettingsStore store(path, Settings{});
    SIEMSettingsView v;
    v.splunk.url = text;
    v.splunk.token = text;
    v.elastic.index = text;
    ASSERT_TRUE(store.UpdateSIEM(v).has_value());
    ASSERT_TRUE(store.UpdateGeneral({.default_udp = text}).has_value());

    // The UDP seed must not show up even for the empty text, since the saved file mentions the key
    // with an empty value.
    auto reread = LoadSettingsStore(path, "seed:1", "");
    ASSERT_TRUE(reread.has_value());
    const Settings got = (*reread)->Snapshot();
    EXPECT_EQ(got.splunk.url, text);
    EXPECT_EQ(got.default_udp, text);
    // The empty text is left out here because it has a meaning of its own in these fields: an
    // empty index comes back as logs-quillmarsh, and an empty token means "keep the stored one".
    if (!text.empty()) {
      EXPECT_EQ(got.splunk.token, text);
      EXPECT_EQ(got.elastic.index, text);
    }

    const YAML::Node doc = YAML::LoadFile(path);
    const YAML::Node url = doc["splunk"]["url"];
    // Also catches an unquoted ~ or null, which yaml-cpp loads as a null node and not as a scalar.
    ASSERT_TRUE(url.IsScalar());
    // A plain scalar that a YAML reader would resolve to another type is
    // written quoted ("!" is the tag of a quoted scalar).
    const bool plain = url.Tag() == "?";
    if (plain) {
      bool as_bool = false;
      double as_num = 0;
      // decode returns true when the text converts, so a plain 123 or no would fail here; such
      // texts have to be quoted.
      EXPECT_FALSE(YAML::convert<bool>::decode(url, as_bool));
      EXPECT_FALSE(YAML::convert<double>::decode(url, as_num));
    }
  }
}

// Saves happen under the write lock, so once a burst of simultaneous updates
// is over, the file holds exactly what memory holds. Saving after letting go
// of the lock lets an older text land last; each round gives that a chance.
TEST(SettingsStore, ConcurrentUpdatesLeaveTheFileMatchingMemory) {
  TempDir tmp;
  const std::string path = tmp.File("settings.yaml");
  SettingsStore store(path, Settings{});
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  // Each round passes it three times: to start the updates together, to wait until all are done,
  // and to hold the others back while thread 0 compares. All threads must make the same number of
  // waits or the rest block forever, so the loop uses EXPECT, which does not return early.
  std::barrier sync(kThreads);
  std::vector<std::string> mismatches;  // written by thread 0 only
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        sync.arrive_and_wait();
        const std::string addr = "10.0." + std::to_string(t) + "." + std::to_string(round) + ":514";
        EXPECT_TRUE(store.UpdateGeneral({.default_udp = addr}).has_value());
        (void)store.GetMasked();
        sync.arrive_and_wait();
        if (t == 0) {
          auto reread = LoadSettingsStore(path, "", "");
          // A failed load puts its error message in place of the address, so it is recorded as a
          // mismatch and not lost.
          const std::string on_disk = reread ? (*reread)->DefaultUDP() : reread.error().message();
          if (on_disk != store.DefaultUDP()) {
            mismatches.push_back(on_disk + " on disk, " + store.DefaultUDP() + " in memory");
          }
        }
        sync.arrive_and_wait();
      }
    });
  }
  // The join has to come before mismatches is read, as thread 0 may still be adding to it until
  // then.
  for (std::thread& th : threads) th.join();
  // The streamed part is evaluated only when the check fails, and then the vector has at least one
  // element for front().
  EXPECT_TRUE(mismatches.empty()) << mismatches.front();
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.File("")), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace quillmarsh::ui
