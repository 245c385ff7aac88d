#include "ui/settings.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "base/append_file.h"
#include "base/log.h"

namespace quillmarsh::ui {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Status;
using namespace base::json_literals;

// The directory the program keeps its settings in. Only this directory is
// tightened to 0700 when it already exists with wider modes: a caller that
// names its own file elsewhere (say /tmp/settings.yaml) must not have that
// shared directory locked down under it.
constexpr std::string_view kSettingsDirName = "quillmarsh";
constexpr std::string_view kSettingsFileName = "settings.yaml";

constexpr std::array<std::string_view, 3> kThemes = {"dark", "light", "system"};

bool validTheme(std::string_view theme) {
  return std::find(kThemes.begin(), kThemes.end(), theme) != kThemes.end();
}

Error sysError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::generic_category().message(err));
}

// ---- location ---------------------------------------------------------------

// An empty HOME counts as unset: a relative ".config" would put the secrets
// wherever the program happened to be started.
std::string homeDir() {
  const char* home = std::getenv("HOME");
  return home != nullptr && *home != '\0' ? std::string(home) : std::string("/");
}

// The XDG configuration directory. XDG_CONFIG_HOME is honoured only as an
// absolute path (after "~" or "$HOME" at its start stands for the home
// directory); a relative value is ignored as the XDG rules demand.
std::string configHome() {
  const std::string home = homeDir();
  if (const char* env = std::getenv("XDG_CONFIG_HOME"); env != nullptr && *env != '\0') {
    std::string dir = env;
    for (std::string_view prefix : {std::string_view("~"), std::string_view("$HOME")}) {
      // "~/x" and "$HOME/x" only: "~bob" or "$HOMEDIR" name something else.
      if (dir.starts_with(prefix) && (dir.size() == prefix.size() || dir[prefix.size()] == '/')) {
        std::string rest = dir.substr(prefix.size());
        rest.erase(0, rest.find_first_not_of('/'));
        dir = rest.empty() ? home : (fs::path(home) / rest).string();
        break;
      }
    }
    if (dir.starts_with('/')) return dir;
  }
  return (fs::path(home) / ".config").string();
}

// ---- reading ---------------------------------------------------------------

// The file's bytes, or nullopt when there is no such file. Any other failure
// (permissions, a directory in its place) is an error: running on defaults
// then would overwrite a file the user has but we could not read.
base::Result<std::optional<std::string>> readIfExists(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Fail(sysError("open", path, errno));
  }
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return base::Fail(sysError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

// ---- decoding --------------------------------------------------------------
//
// A hand-edited file is read leniently where it is harmless (unknown keys are
// ignored so that an older program reads a newer file, a null value is the
// empty one) and strictly where a guess would change behaviour: a value of
// the wrong shape is an error, and the whole file then counts as unreadable.
// The messages name the line and the key but never echo the value, since
// the same file holds the secrets.

std::string kindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Scalar:
      return "a text";
    default:
      return "nothing";
  }
}

std::string lineOf(const YAML::Mark& m) {
  return m.is_null() ? std::string("yaml: ") : "yaml: line " + std::to_string(m.line + 1) + ": ";
}

std::string fieldName(std::string_view record, std::string_view key) {
  return record.empty() ? std::string(key) : std::string(record) + "." + std::string(key);
}

Error typeError(const YAML::Node& n, std::string_view field, std::string_view want) {
  return Error(lineOf(n.Mark()) + std::string(field) + ": " + kindName(n) + " where " +
               std::string(want) + " belongs");
}

Status decodeText(const YAML::Node& n, std::string_view field, std::string& out) {
  if (n.IsNull()) {
    out.clear();
    return base::Ok();
  }
  if (!n.IsScalar()) return base::Fail(typeError(n, field, "a text"));
  // Any scalar is taken as written: an index called 2024 is a text.
  out = n.Scalar();
  return base::Ok();
}

// The words YAML readers take for true and false: the YAML 1.2 ones and, for
// files edited by hand, the YAML 1.1 yes/no/on/off.
constexpr std::string_view kTrueWords[] = {"true", "True", "TRUE", "yes", "Yes", "YES",
                                           "on",   "On",   "ON",   "y",   "Y"};
constexpr std::string_view kFalseWords[] = {"false", "False", "FALSE", "no", "No", "NO",
                                            "off",   "Off",   "OFF",   "n",  "N"};

template <size_t N>
bool isWord(std::string_view s, const std::string_view (&words)[N]) {
  return std::find(std::begin(words), std::end(words), s) != std::end(words);
}

Status decodeFlag(const YAML::Node& n, std::string_view field, bool& out) {
  if (n.IsNull()) {
    out = false;
    return base::Ok();
  }
  // A quoted "true" is a text, and a text is not a flag; an explicit tag
  // other than !!bool says the same.
  const std::string& tag = n.Tag();
  if (!n.IsScalar() || (tag != "?" && tag != "tag:yaml.org,2002:bool")) {
    return base::Fail(typeError(n, field, "true or false"));
  }
  if (isWord(n.Scalar(), kTrueWords)) {
    out = true;
  } else if (isWord(n.Scalar(), kFalseWords)) {
    out = false;
  } else {
    return base::Fail(Error(lineOf(n.Mark()) + std::string(field) + ": want true or false"));
  }
  return base::Ok();
}

// Walks a mapping, handing each key to fn(key, field, value), which returns
// nullopt for a key it does not know and the decode result otherwise. A key
// that is known and appears twice is an error: which of the two was meant
// cannot be told.
template <typename Fn>
Status decodeRecord(const YAML::Node& n, std::string_view record, Fn fn) {
  if (n.IsNull()) return base::Ok();
  if (!n.IsMap()) {
    return base::Fail(typeError(n, record.empty() ? "the document" : record, "a mapping"));
  }
  std::vector<std::string> seen;
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    const std::string field = fieldName(record, key);
    std::optional<Status> st = fn(key, field, kv.second);
    if (!st) continue;
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
      return base::Fail(Error(lineOf(kv.first.Mark()) + field + ": given twice"));
    }
    seen.push_back(key);
    if (!*st) return *st;
  }
  return base::Ok();
}

Status decodeSplunk(const YAML::Node& n, SplunkConfig& c) {
  return decodeRecord(n, "splunk",
                      [&](const std::string& key, const std::string& field,
                          const YAML::Node& v) -> std::optional<Status> {
                        if (key == "enabled") return decodeFlag(v, field, c.enabled);
                        if (key == "url") return decodeText(v, field, c.url);
                        if (key == "token") return decodeText(v, field, c.token);
                        if (key == "index") return decodeText(v, field, c.index);
                        if (key == "sourcetype") return decodeText(v, field, c.sourcetype);
                        if (key == "insecure_skip_tls") return decodeFlag(v, field, c.insecure_skip_tls);
                        return std::nullopt;
                      });
}

Status decodeElastic(const YAML::Node& n, ElasticConfig& c) {
  return decodeRecord(n, "elastic",
                      [&](const std::string& key, const std::string& field,
                          const YAML::Node& v) -> std::optional<Status> {
                        if (key == "enabled") return decodeFlag(v, field, c.enabled);
                        if (key == "url") return decodeText(v, field, c.url);
                        if (key == "api_key") return decodeText(v, field, c.api_key);
                        if (key == "index") return decodeText(v, field, c.index);
                        if (key == "insecure_skip_tls") return decodeFlag(v, field, c.insecure_skip_tls);
                        return std::nullopt;
                      });
}

Status decodeSettings(const YAML::Node& doc, Settings& s) {
  return decodeRecord(doc, "",
                      [&](const std::string& key, const std::string& field,
                          const YAML::Node& v) -> std::optional<Status> {
                        if (key == "theme") return decodeText(v, field, s.theme);
                        if (key == "default_udp") return decodeText(v, field, s.default_udp);
                        if (key == "default_tcp") return decodeText(v, field, s.default_tcp);
                        if (key == "splunk") return decodeSplunk(v, s.splunk);
                        if (key == "elastic") return decodeElastic(v, s.elastic);
                        return std::nullopt;
                      });
}

// Whether the document's top-level mapping has this key at all, whatever its
// value. This is what tells "the user cleared the address" (key present,
// empty) from "the file predates the address" (key absent).
bool hasTopLevelSetting(const YAML::Node& doc, std::string_view key) {
  if (!doc.IsMap()) return false;
  for (const auto& kv : doc) {
    if (kv.first.IsScalar() && kv.first.Scalar() == key) return true;
  }
  return false;
}

// ---- repairs and seeds -----------------------------------------------------

void applyDefaults(Settings& s) {
  const Settings defaults;
  if (!validTheme(s.theme)) s.theme = defaults.theme;
  if (s.splunk.sourcetype.empty()) s.splunk.sourcetype = defaults.splunk.sourcetype;
  if (s.splunk.index.empty()) s.splunk.index = defaults.splunk.index;
  if (s.elastic.index.empty()) s.elastic.index = defaults.elastic.index;
}

void applySeedAddrs(Settings& s, std::string_view seed_udp, std::string_view seed_tcp) {
  if (s.default_udp.empty() && !seed_udp.empty()) s.default_udp = seed_udp;
  if (s.default_tcp.empty() && !seed_tcp.empty()) s.default_tcp = seed_tcp;
}

// Seeds only the addresses the file does not mention; true when it seeded
// one, so the caller writes the file and the next start finds the key.
bool applyMissingSeedAddrs(Settings& s, const YAML::Node& doc, std::string_view seed_udp,
                           std::string_view seed_tcp) {
  bool seeded = false;
  if (!hasTopLevelSetting(doc, "default_udp") && !seed_udp.empty() && s.default_udp.empty()) {
    s.default_udp = seed_udp;
    seeded = true;
  }
  if (!hasTopLevelSetting(doc, "default_tcp") && !seed_tcp.empty() && s.default_tcp.empty()) {
    s.default_tcp = seed_tcp;
    seeded = true;
  }
  return seeded;
}

// ---- encoding --------------------------------------------------------------

// Texts that other YAML readers would take for a flag or a number are
// quoted, so the file means the same to every tool that opens it. The YAML
// writer already quotes empty texts, null words and anything with syntax in
// it.
bool looksLikeNumber(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN") {
    return true;
  }
  if (s.starts_with("0x") || s.starts_with("0o")) return s.size() > 2;
  bool digits = false, dot = false, exp = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '_' && !exp) {
      // YAML 1.1 digit separators: 1_000
    } else if (c == '.' && !dot && !exp) {
      dot = true;
    } else if ((c == 'e' || c == 'E') && digits && !exp) {
      exp = true;
      if (i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-')) ++i;
      if (i + 1 == s.size()) return false;
    } else {
      return false;
    }
  }
  return digits;
}

void emitText(YAML::Emitter& out, const std::string& s) {
  if (isWord(s, kTrueWords) || isWord(s, kFalseWords) || looksLikeNumber(s)) {
    out << YAML::DoubleQuoted << s;
  } else {
    out << s;
  }
}

// ---- writing ---------------------------------------------------------------

// mkdir -p with owner-only permissions on every directory it creates.
Status mkdirAll(const fs::path& dir) {
  if (dir.empty()) return base::Ok();
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(sysError("mkdir", dir.string(), ENOTDIR));
  }
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (Status s = mkdirAll(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    // Someone else may have made it in between; that is as good.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(sysError("mkdir", dir.string(), err));
  }
  return base::Ok();
}

// Makes the file's directory and, when it is the program's own directory,
// sets it to exactly 0700: an older version, a backup tool or the umask may
// have left it readable by others, and it holds secrets.
Status ensureSettingsDir(const fs::path& dir) {
  if (Status s = mkdirAll(dir); !s) return s;
  if (dir.filename() != kSettingsDirName) return base::Ok();
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return base::Fail(sysError("stat", dir.string(), errno));
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return base::Fail(sysError("chmod", dir.string(), errno));
  }
  return base::Ok();
}

// Removes the temporary file unless it was renamed into place.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // Creates an unused name beside target, open for writing with mode 0600.
  Status Create(const std::string& target) {
    const fs::path t(target);
    std::string name = (t.parent_path() / ("." + t.filename().string() + ".tmp-XXXXXX")).string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return base::Fail(sysError("open", target, errno));
    fd_ = fd;
    path_ = std::move(name);
    return base::Ok();
  }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  Status Close() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return base::Fail(sysError("close", path_, errno));
    return base::Ok();
  }
  // After a successful rename there is nothing left to clean up.
  void Release() { path_.clear(); }

 private:
  int fd_ = -1;
  std::string path_;
};

// Replaces the file as a whole: the new text goes to a temporary file in the
// same directory, reaches the disk, and is renamed over the old one. A crash
// at any point leaves either the old file or the new one, never half of one,
// and the file never exists with wider permissions than 0600, not even for
// a moment, whatever modes the old file had.
Status writeFileAtomic(const std::string& path, std::string_view data) {
  TempFile tmp;
  if (Status s = tmp.Create(path); !s) return s;
  // mkostemp asks for 0600, but the umask may have taken bits away; the
  // owner must be able to read the file back.
  if (::fchmod(tmp.fd(), 0600) != 0) return base::Fail(sysError("chmod", tmp.path(), errno));
  if (const int err = base::WriteAll(tmp.fd(), data); err != 0) {
    return base::Fail(sysError("write", tmp.path(), err));
  }
  if (::fsync(tmp.fd()) != 0) return base::Fail(sysError("sync", tmp.path(), errno));
  if (Status s = tmp.Close(); !s) return s;
  if (::rename(tmp.path().c_str(), path.c_str()) != 0) {
    return base::Fail(sysError("rename", tmp.path(), errno));
  }
  tmp.Release();
  // The rename itself reaches the disk with the directory. The new file is
  // in place either way; a directory that cannot be synced is not worth
  // failing a save that already happened.
  fs::path dir = fs::path(path).parent_path();
  if (dir.empty()) dir = ".";
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return base::Ok();
}

Status saveSettings(const std::string& path, const Settings& s) {
  if (Status st = ensureSettingsDir(fs::path(path).parent_path()); !st) {
    return base::Fail(base::Wrap("settings mkdir", st.error()));
  }
  base::Result<std::string> text = EncodeSettingsYAML(s);
  if (!text) return base::Fail(base::Wrap("settings marshal", text.error()));
  if (Status st = writeFileAtomic(path, *text); !st) {
    return base::Fail(base::Wrap("settings write", st.error()));
  }
  return base::Ok();
}

}  // namespace

// ---- JSON ------------------------------------------------------------------

void WriteJSON(base::JsonWriter& w, const SplunkConfig& c) {
  w.BeginObject();
  w.Key("enabled"_key);
  w.Bool(c.enabled);
  w.Member("url"_key, c.url);
  if (!c.token.empty()) w.Member("token"_key, c.token);
  w.Member("index"_key, c.index);
  w.Member("sourcetype"_key, c.sourcetype);
  w.Key("insecure_skip_tls"_key);
  w.Bool(c.insecure_skip_tls);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const ElasticConfig& c) {
  w.BeginObject();
  w.Key("enabled"_key);
  w.Bool(c.enabled);
  w.Member("url"_key, c.url);
  if (!c.api_key.empty()) w.Member("api_key"_key, c.api_key);
  w.Member("index"_key, c.index);
  w.Key("insecure_skip_tls"_key);
  w.Bool(c.insecure_skip_tls);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const SIEMSettingsView& v) {
  w.BeginObject();
  w.Key("splunk"_key);
  WriteJSON(w, v.splunk);
  w.Key("elastic"_key);
  WriteJSON(w, v.elastic);
  w.EndObject();
}

// ---- YAML ------------------------------------------------------------------

base::Result<std::string> EncodeSettingsYAML(const Settings& s) {
  try {
    YAML::Emitter out;
    out.SetIndent(4);
    out << YAML::BeginMap;
    out << YAML::Key << "theme" << YAML::Value;
    emitText(out, s.theme);
    out << YAML::Key << "default_udp" << YAML::Value;
    emitText(out, s.default_udp);
    out << YAML::Key << "default_tcp" << YAML::Value;
    emitText(out, s.default_tcp);

    out << YAML::Key << "splunk" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "enabled" << YAML::Value << s.splunk.enabled;
    out << YAML::Key << "url" << YAML::Value;
    emitText(out, s.splunk.url);
    if (!s.splunk.token.empty()) {
      out << YAML::Key << "token" << YAML::Value;
      emitText(out, s.splunk.token);
    }
    out << YAML::Key << "index" << YAML::Value;
    emitText(out, s.splunk.index);
    out << YAML::Key << "sourcetype" << YAML::Value;
    emitText(out, s.splunk.sourcetype);
    out << YAML::Key << "insecure_skip_tls" << YAML::Value << s.splunk.insecure_skip_tls;
    out << YAML::EndMap;

    out << YAML::Key << "elastic" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "enabled" << YAML::Value << s.elastic.enabled;
    out << YAML::Key << "url" << YAML::Value;
    emitText(out, s.elastic.url);
    if (!s.elastic.api_key.empty()) {
      out << YAML::Key << "api_key" << YAML::Value;
      emitText(out, s.elastic.api_key);
    }
    out << YAML::Key << "index" << YAML::Value;
    emitText(out, s.elastic.index);
    out << YAML::Key << "insecure_skip_tls" << YAML::Value << s.elastic.insecure_skip_tls;
    out << YAML::EndMap;

    out << YAML::EndMap;
    if (!out.good()) return base::Fail(Error(out.GetLastError()));
    std::string text(out.c_str(), out.size());
    text.push_back('\n');
    return text;
  } catch (const std::exception& e) {
    return base::Fail(Error(e.what()));
  }
}

// ---- location --------------------------------------------------------------

base::Result<std::string> resolveSettingsPath(std::string_view path) {
  if (!path.empty()) return std::string(path);
  const std::string dir = configHome();
  if (dir.empty()) return base::Fail("settings path: XDG config home unavailable");
  return (fs::path(dir) / kSettingsDirName / kSettingsFileName).lexically_normal().string();
}

// ---- store -----------------------------------------------------------------

std::string SettingsStore::Theme() const {
  std::shared_lock lock(mu_);
  return settings_.theme;
}

std::string SettingsStore::DefaultUDP() const {
  std::shared_lock lock(mu_);
  return settings_.default_udp;
}

std::string SettingsStore::DefaultTCP() const {
  std::shared_lock lock(mu_);
  return settings_.default_tcp;
}

SIEMSettingsView SettingsStore::Get() const {
  std::shared_lock lock(mu_);
  return SIEMSettingsView{settings_.splunk, settings_.elastic};
}

SIEMSettingsView SettingsStore::GetMasked() const {
  SIEMSettingsView v = Get();
  if (!v.splunk.token.empty()) v.splunk.token = kMaskedSecret;
  if (!v.elastic.api_key.empty()) v.elastic.api_key = kMaskedSecret;
  return v;
}

Settings SettingsStore::Snapshot() const {
  std::shared_lock lock(mu_);
  return settings_;
}

base::Status SettingsStore::UpdateSIEM(SIEMSettingsView view) {
  std::unique_lock lock(mu_);
  // The page only ever sees masked secrets, so a form sent back as it was
  // shown carries "***" or nothing: both mean "keep what you have".
  if (view.splunk.token.empty() || view.splunk.token == kMaskedSecret) {
    view.splunk.token = settings_.splunk.token;
  }
  if (view.elastic.api_key.empty() || view.elastic.api_key == kMaskedSecret) {
    view.elastic.api_key = settings_.elastic.api_key;
  }
  const Settings defaults;
  if (view.splunk.sourcetype.empty()) view.splunk.sourcetype = defaults.splunk.sourcetype;
  if (view.splunk.index.empty()) view.splunk.index = defaults.splunk.index;
  if (view.elastic.index.empty()) view.elastic.index = defaults.elastic.index;
  settings_.splunk = std::move(view.splunk);
  settings_.elastic = std::move(view.elastic);
  return saveLocked();
}

base::Status SettingsStore::UpdateGeneral(const GeneralSettingsUpdate& update) {
  std::unique_lock lock(mu_);
  if (update.theme && !validTheme(*update.theme)) return base::Fail(ErrInvalidTheme);
  if (update.theme) settings_.theme = *update.theme;
  if (update.default_udp) settings_.default_udp = *update.default_udp;
  if (update.default_tcp) settings_.default_tcp = *update.default_tcp;
  return saveLocked();
}

base::Status SettingsStore::saveLocked() const { return saveSettings(path_, settings_); }

// Loading follows what the file says about itself:
//  - no file, or an empty one: defaults plus seeds, written at once so the
//    user finds a file to edit;
//  - a file that does not parse or has a value of the wrong type: logged,
//    defaults plus seeds in memory, and the file left alone, so a typo in a
//    hand edit is not wiped out before the user has seen the message;
//  - a readable file: its values, repaired where they are out of range
//    (without writing: the repair is repeated at every start anyway), and
//    seeded only where the file does not mention an address at all. A file
//    that says `default_udp: ""` keeps the address empty for good.
base::Result<std::shared_ptr<SettingsStore>> LoadSettingsStore(std::string_view path,
                                                                std::string_view seed_udp,
                                                                std::string_view seed_tcp) {
  base::Result<std::string> resolved = resolveSettingsPath(path);
  if (!resolved) return base::Fail(resolved.error());
  const std::string& file = *resolved;

  Settings s;
  auto seedAndSave = [&]() -> base::Result<std::shared_ptr<SettingsStore>> {
    applySeedAddrs(s, seed_udp, seed_tcp);
    if (Status st = saveSettings(file, s); !st) return base::Fail(st.error());
    return std::make_shared<SettingsStore>(file, std::move(s));
  };
  auto runOnDefaults = [&](const Error& why) {
    base::Logf("settings: invalid {}: {}; using defaults", file, why.message());
    s = Settings{};
    applySeedAddrs(s, seed_udp, seed_tcp);
    return std::make_shared<SettingsStore>(file, std::move(s));
  };

  base::Result<std::optional<std::string>> data = readIfExists(file);
  if (!data) return base::Fail(base::Wrap("read settings", data.error()));
  if (!data->has_value() || (*data)->empty()) return seedAndSave();

  YAML::Node doc;
  try {
    doc = YAML::Load(**data);
  } catch (const YAML::Exception& e) {
    return runOnDefaults(Error(lineOf(e.mark) + e.msg));
  }
  if (Status st = decodeSettings(doc, s); !st) return runOnDefaults(st.error());

  applyDefaults(s);
  if (applyMissingSeedAddrs(s, doc, seed_udp, seed_tcp)) {
    if (Status st = saveSettings(file, s); !st) return base::Fail(st.error());
  }
  return std::make_shared<SettingsStore>(file, std::move(s));
}

}  // namespace quillmarsh::ui
