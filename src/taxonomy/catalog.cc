// Catalog lookups, the application of an entry to an event, and the loading
// of catalog files from a directory or from the built-in resources.
#include "taxonomy/catalog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/resources.h"
#include "base/strings.h"

namespace quillmarsh::taxonomy {

using base::Error;
using base::Result;

namespace {

// File-system failures that mean "no catalog here" rather than "a broken
// catalog here"; see isFallbackCandidate.
const Error ErrNotExist = Error::Sentinel("no such file or directory");
const Error ErrPermission = Error::Sentinel("permission denied");

// A set of named files, listed by a glob pattern ("*" within one path
// segment) and read whole. Implemented over a directory and over the
// built-in resources, so both load through the same loadFromFS.
class FileTree {
 public:
  virtual ~FileTree() = default;
  // Names matching pattern, in ascending byte order.
  virtual std::vector<std::string> glob(std::string_view pattern) const = 0;
  // Takes a name as glob returned it, directory part included, so the output of one call feeds the
  // other.
  virtual Result<std::string> read(const std::string& name) const = 0;
};

// Splits "a/b/*.yaml" into {"a/b/", "*.yaml"}.
std::pair<std::string_view, std::string_view> splitPattern(std::string_view pattern) {
  // The slash stays with the directory part, so joining the two pieces gives the pattern back.
  // Without a slash the directory is empty: "*.yaml" splits into "" and "*.yaml". Both views point
  // into pattern.
  size_t slash = pattern.rfind('/');
  if (slash == std::string_view::npos) return {{}, pattern};
  return {pattern.substr(0, slash + 1), pattern.substr(slash + 1)};
}

// Names are relative to root_; glob and read each join them to it.
class DirTree final : public FileTree {
 public:
  explicit DirTree(std::string root) : root_(std::move(root)) {}

  std::vector<std::string> glob(std::string_view pattern) const override {
    namespace fs = std::filesystem;
    auto [dir, name_pattern] = splitPattern(pattern);
    std::vector<std::string> names;
    // The error_code overloads report failures here instead of throwing, and the loop tests ec
    // before it touches the iterator.
    std::error_code ec;
    // A directory that is missing or cannot be listed has no matches.
    fs::directory_iterator it(fs::path(root_) / std::string(dir), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      // The alias matcher doubles as the glob matcher. "*" cannot cross a directory here because
      // name is a single path component.
      if (!aliasMatches(name_pattern, name)) continue;
      std::error_code sec;
      if (it->is_directory(sec)) continue;  // only files, never subdirectories
      names.push_back(std::string(dir) + name);
    }
    // Directory iteration has no defined order. Sorting fixes the order in which files are merged,
    // and with it which file wins when two declare the same id.
    std::sort(names.begin(), names.end());
    return names;
  }

  Result<std::string> read(const std::string& name) const override {
    std::string path = (std::filesystem::path(root_) / name).string();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Fail(errnoError(errno));
    std::string data;
    char buf[65536];
    for (;;) {
      // One read may return fewer bytes than asked for, so only a result of 0 counts as the end of
      // the file.
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return base::Fail(errnoError(err));
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
  }

 private:
  // Sorts errno values into the two sentinels that isFallbackCandidate accepts and everything
  // else. ENOTDIR counts as absent: it means that a parent in the path is not a directory. Any
  // other failure, such as EIO, keeps its system text and stops LoadWithFallback.
  static Error errnoError(int err) {
    if (err == ENOENT || err == ENOTDIR) return ErrNotExist;
    if (err == EACCES || err == EPERM) return ErrPermission;
    std::string msg = std::strerror(err);
    // tolower is undefined for negative values, hence the cast to unsigned char.
    if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
    return Error(msg);
  }

  std::string root_;
};

class EmbeddedTree final : public FileTree {
 public:
  std::vector<std::string> glob(std::string_view pattern) const override {
    auto [dir, name_pattern] = splitPattern(pattern);
    std::vector<std::string> names;
    for (std::string_view full : resources::list(dir)) {
      // Relies on every listed name starting with dir; what remains is the part below that
      // directory.
      std::string_view name = full.substr(dir.size());
      if (name.find('/') != std::string_view::npos) continue;
      if (aliasMatches(name_pattern, name)) names.emplace_back(full);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  Result<std::string> read(const std::string& name) const override {
    auto data = resources::find(name);
    if (!data) return base::Fail(ErrNotExist);
    return std::string(*data);
  }
};

// Reads, decodes and merges one file. Decoding happens before merge takes the
// catalog's write lock.
base::Status loadFile(const FileTree& tree, const std::string& name, Catalog& catalog) {
  auto data = tree.read(name);
  if (!data) return base::Fail(data.error());
  // The whole document is decoded before anything is merged, so a file that fails to decode adds
  // no entries.
  auto entries = decodeCatalog(*data);
  if (!entries) return base::Fail(entries.error());
  catalog.merge(std::move(*entries));
  return base::Ok();
}

// All or nothing: the first file that fails drops the catalog built so far. Files are merged in
// glob's order, so later names override earlier ones.
Result<std::unique_ptr<Catalog>> loadFromFS(const FileTree& tree, std::string_view pattern) {
  auto catalog = std::make_unique<Catalog>();
  std::vector<std::string> names = tree.glob(pattern);
  // A directory that is missing or cannot be listed also ends here, since glob then returns no
  // names. The error is one that lets LoadWithFallback move on.
  if (names.empty()) return base::Fail(ErrNoTaxonomyFiles);
  for (const std::string& name : names) {
    if (auto st = loadFile(tree, name, *catalog); !st) return base::Fail(base::Wrap(name, st.error()));
  }
  return catalog;
}

// Counts the literal bytes of a pattern: "win.*.logon*" has 12 bytes, 2 of them stars, and scores
// 10.
size_t aliasSpecificity(std::string_view pattern) {
  return pattern.size() - static_cast<size_t>(std::count(pattern.begin(), pattern.end(), '*'));
}

// The copies below go from the catalog's texts into the event's, which are
// distinct strings, so they take base::CopyText: every line gets half a dozen
// of them, into room the reused event already has.
void copyTexts(std::vector<std::string>& to, const std::vector<std::string>& from) {
  // Strings that survive the resize keep their buffers, which the copies then reuse.
  to.resize(from.size());
  for (size_t i = 0; i < from.size(); ++i) base::CopyText(to[i], from[i]);
}

// Code, category, action, outcome and MITRE ids from the entry.
void applyEntry(model::Event& ev, const Entry& e) {
  // Code is always replaced. Category, action and outcome only fill gaps, so values the parser set
  // win, while the entry's MITRE ids replace the event's whenever the entry has some.
  base::CopyText(ev.Code, e.ID);
  if (ev.Category.empty()) copyTexts(ev.Category, e.Category);
  if (ev.Action.empty()) base::CopyText(ev.Action, e.Action);
  if (ev.Outcome.empty()) base::CopyText(ev.Outcome, e.Outcome);
  if (!e.MITRE.empty()) copyTexts(ev.Threat.TechniqueID, e.MITRE);
}

// Source identity from the matched alias row; the alias itself was set by
// the caller before Code changed.
void applySourceAlias(model::SourceEvent& se, const SourceAlias& a) {
  // A non-empty value in the row overrides the event's, except for NativeID, where a value already
  // in the event is kept. A self alias carries only Alias and Name, so it can change only Name
  // here.
  if (!a.SourceKey.empty()) base::CopyText(se.SourceKey, a.SourceKey);
  if (se.NativeID.empty() && !a.NativeID.empty()) base::CopyText(se.NativeID, a.NativeID);
  if (!a.Provider.empty()) base::CopyText(se.Provider, a.Provider);
  if (!a.Module.empty()) base::CopyText(se.Module, a.Module);
  if (!a.Dataset.empty()) base::CopyText(se.Dataset, a.Dataset);
  if (!a.Name.empty()) base::CopyText(se.Name, a.Name);
}

}  // namespace

FieldPath ResolveFieldPath(std::string_view path) {
  static constexpr std::pair<std::string_view, EventField> kPaths[] = {
      {"host.name", EventField::kHostName},
      {"host.ip", EventField::kHostIP},
      {"source.ip", EventField::kSourceIP},
      {"source.port", EventField::kSourcePort},
      {"destination.ip", EventField::kDestinationIP},
      {"destination.port", EventField::kDestinationPort},
      {"user.name", EventField::kUserName},
      {"process.name", EventField::kProcessName},
      {"process.pid", EventField::kProcessPID},
      {"rule.id", EventField::kRuleID},
      {"rule.name", EventField::kRuleName},
      {"event.action", EventField::kAction},
      {"network.protocol", EventField::kNetworkProtocol},
      {"network.transport", EventField::kNetworkTransport},
  };
  for (const auto& [name, field] : kPaths) {
    if (path == name) return FieldPath{field, {}};
  }
  constexpr std::string_view kLabels = "labels.";
  // Everything after the first dot is the label, further dots included: "labels.a.b" names the
  // label "a.b".
  if (path.starts_with(kLabels)) return FieldPath{EventField::kLabel, std::string(path.substr(kLabels.size()))};
  return {};
}

std::vector<MappedField> MapFields(const std::map<std::string, std::string>& fields) {
  std::vector<MappedField> mapped;
  mapped.reserve(fields.size());
  // A path that names nothing is kept as kNone, so the result has one element for each pair, in
  // ascending key order.
  for (const auto& [key, path] : fields) mapped.push_back(MappedField{key, ResolveFieldPath(path)});
  return mapped;
}

// Traced for "a*b*c" against "axbyc": the prefix "a" fits and cursor is 1; the inner run "b" is
// found at 2 and moves cursor to 3; the text ends in "c", so it matches.
bool aliasMatches(std::string_view pattern, std::string_view text) {
  if (pattern == text) return true;
  const size_t first_star = pattern.find('*');
  if (first_star == std::string_view::npos) return false;
  const size_t last_star = pattern.rfind('*');
  const std::string_view prefix = pattern.substr(0, first_star);
  const std::string_view suffix = pattern.substr(last_star + 1);
  if (!text.starts_with(prefix)) return false;
  // The runs between the first and the last "*", in order, each after the
  // one before it.
  size_t cursor = prefix.size();
  // With a single star, first_star equals last_star and the loop does not run.
  for (size_t at = first_star; at != last_star;) {
    const size_t next = pattern.find('*', at + 1);
    const std::string_view part = pattern.substr(at + 1, next - at - 1);
    at = next;
    // Adjacent stars leave an empty run between them, so "**" acts like "*".
    if (part.empty()) continue;
    // Taking the leftmost occurrence leaves the most text for the runs that follow, so no
    // backtracking is needed.
    const size_t found = text.find(part, cursor);
    if (found == std::string_view::npos) return false;
    cursor = found + part.size();
  }
  // The suffix is checked against the whole text, so it may overlap the
  // prefix ("ab*ba" matches "aba").
  return suffix.empty() || text.ends_with(suffix);
}

bool aliasMatchesPlain(std::string_view pattern, std::string_view text) {
  if (pattern == text) return true;
  if (pattern.find('*') == std::string_view::npos) return false;
  const std::vector<std::string_view> parts = base::Split(pattern, "*");
  const std::string_view prefix = parts.front();
  const std::string_view suffix = parts.back();
  if (!text.starts_with(prefix)) return false;
  size_t cursor = prefix.size();
  // The first and last parts are the prefix and suffix, so only the parts between them are
  // searched for in order.
  for (size_t i = 1; i + 1 < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    const size_t at = text.find(parts[i], cursor);
    if (at == std::string_view::npos) return false;
    cursor = at + parts[i].size();
  }
  return suffix.empty() || text.ends_with(suffix);
}

void Catalog::merge(std::vector<Entry> decoded) {
  std::unique_lock lock(mu_);
  for (Entry& e : decoded) {
    if (e.ID.empty()) continue;
    // Must come before the move below: the stored entry is const and cannot be filled in later.
    e.Mapped = MapFields(e.Fields);
    // Growing storage_ moves the owning pointers, not the entries, so this raw pointer stays good
    // for the maps.
    const Entry* entry = storage_.emplace_back(std::make_unique<const Entry>(std::move(e))).get();
    entries_.insert_or_assign(entry->ID, entry);
    AliasResolution self{entry, SourceAlias{}};
    self.Alias.Alias = entry->ID;
    self.Alias.Name = entry->Name;
    // The id goes in as an alias before the entry's own rows, so a row that repeats the id as its
    // alias replaces this one and brings its source details along.
    aliases_.insert_or_assign(entry->ID, std::move(self));
    for (const SourceAlias& a : entry->SourceAliases) {
      if (a.Alias.empty()) continue;
      if (a.Alias.find('*') != std::string::npos) {
        // Patterns are appended even when the same text is already there; lookup then prefers the
        // earlier one.
        aliasPatterns_.push_back(AliasResolution{entry, a});
      } else {
        aliases_.insert_or_assign(a.Alias, AliasResolution{entry, a});
      }
    }
  }
  // Every stored entry's id is in entries_, so each resolution finds one.
  auto refresh = [this](AliasResolution& r) { r.Current = entries_.find(r.Entry->ID)->second; };
  // Old resolutions need this as much as new ones. If a later file redefines id A without alias x,
  // x keeps Entry at the old A while Current moves to the new one.
  for (auto& [alias, r] : aliases_) refresh(r);
  for (AliasResolution& r : aliasPatterns_) refresh(r);
}

// The caller must hold mu_. The Locked helpers take no lock themselves, so Apply can combine them
// under one; a thread must not lock a shared_mutex it already holds.
const AliasResolution* Catalog::resolveAliasLocked(std::string_view key) const {
  if (auto it = aliases_.find(key); it != aliases_.end()) return &it->second;
  const AliasResolution* best = nullptr;
  // Starts below zero so that the bare pattern "*", which scores 0, can still win.
  int64_t best_score = -1;
  for (const AliasResolution& p : aliasPatterns_) {
    if (!aliasMatches(p.Alias.Alias, key)) continue;
    auto score = static_cast<int64_t>(aliasSpecificity(p.Alias.Alias));
    // Strictly greater, so the earlier loaded pattern stays on a tie.
    if (score > best_score) {
      best = &p;
      best_score = score;
    }
  }
  return best;
}

const AliasResolution* Catalog::ResolveAlias(std::string_view key) const {
  std::shared_lock lock(mu_);
  return resolveAliasLocked(key);
}

const Entry* Catalog::getLocked(std::string_view code) const {
  if (auto it = entries_.find(code); it != entries_.end()) return it->second;
  // Gives the entry that declared the alias, even if its id has since been replaced.
  if (const AliasResolution* r = resolveAliasLocked(code)) return r->Entry;
  return nullptr;
}

const Entry* Catalog::Get(std::string_view code) const {
  std::shared_lock lock(mu_);
  return getLocked(code);
}

const Entry* Catalog::Apply(model::Event* ev) const {
  if (ev == nullptr) return nullptr;
  std::shared_lock lock(mu_);
  const bool has_alias = ev->SourceEvent && !ev->SourceEvent->Alias.empty();
  // key views one of the event's own strings. It must not be read once applyEntry has rewritten
  // Code.
  std::string_view key = has_alias ? std::string_view(ev->SourceEvent->Alias) : std::string_view(ev->Code);
  if (const AliasResolution* r = resolveAliasLocked(key)) {
    // The key is the event's Code when the event has no alias of its own;
    // it becomes the alias before applyEntry overwrites Code.
    if (!ev->SourceEvent) ev->SourceEvent.emplace();
    if (!has_alias) base::CopyText(ev->SourceEvent->Alias, ev->Code);
    applyEntry(*ev, *r->Entry);
    applySourceAlias(*ev->SourceEvent, r->Alias);
    // Code is now r->Entry->ID, which Get finds in entries_: r->Current.
    return r->Current;
  }
  // Code stays as it is either way: applying e copies e->ID == Code.
  const Entry* e = getLocked(ev->Code);
  // Reached when the key did not resolve. Code may still be an id, or itself an alias; in the
  // alias case the entry is returned but the event is left unchanged.
  if (e != nullptr && e->ID == ev->Code) applyEntry(*ev, *e);
  return e;
}

size_t Catalog::EntryCount() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

size_t Catalog::AliasCount() const {
  std::shared_lock lock(mu_);
  // Includes the self alias each id gets in merge, not just the declared rows.
  return aliases_.size();
}

size_t Catalog::PatternCount() const {
  std::shared_lock lock(mu_);
  return aliasPatterns_.size();
}

void Apply(const Catalog* catalog, model::Event* ev) {
  if (catalog != nullptr) catalog->Apply(ev);
}

bool isFallbackCandidate(const Error& err) {
  return err.Is(ErrNoTaxonomyFiles) || err.Is(ErrNotExist) || err.Is(ErrPermission);
}

std::vector<std::string> candidateDirs(std::string_view dir) {
  std::vector<std::string> out;
  auto add = [&out](std::string d) {
    // Duplicates are found by comparing text, and the first position is kept.
    if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(std::move(d));
  };
  // An empty dir must be left out: LoadDir rejects it with an error that isFallbackCandidate does
  // not accept, which would end the search at once.
  if (!dir.empty()) add(std::string(dir));
  std::error_code ec;
  // On Linux this link names the running executable. For /opt/q/bin/app the candidates become
  // /opt/q/bin/taxonomy and its v1 subdirectory; if the link cannot be read, both are skipped.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) {
    std::filesystem::path base = exe.parent_path();
    add((base / "taxonomy").lexically_normal().string());
    add((base / "taxonomy" / "v1").lexically_normal().string());
  }
  add("/usr/share/quillmarsh/taxonomy");
  add("/usr/share/quillmarsh/taxonomy/v1");
  return out;
}

Result<std::unique_ptr<Catalog>> LoadDir(std::string_view dir) {
  if (dir.empty()) return base::Fail("taxonomy dir is empty");
  DirTree tree{std::string(dir)};
  std::error_code ec;
  // A failed check counts as false and selects "*.yaml". The fixed name holds no star, so glob
  // then accepts that one file only.
  std::string_view pattern =
      std::filesystem::is_regular_file(std::filesystem::path(std::string(dir)) / "canonical-events.yaml", ec)
          ? "canonical-events.yaml"
          : "*.yaml";
  auto catalog = loadFromFS(tree, pattern);
  if (!catalog) return base::Fail(base::Wrap(dir, catalog.error()));
  return catalog;
}

Result<std::unique_ptr<Catalog>> LoadEmbedded() {
  EmbeddedTree tree;
  auto catalog = loadFromFS(tree, "embedded/canonical-events.yaml");
  // The v1 files are tried only when the single file is absent. One that is present but does not
  // decode is reported, not passed over.
  if (!catalog && isFallbackCandidate(catalog.error())) catalog = loadFromFS(tree, "embedded/v1/*.yaml");
  if (!catalog) return base::Fail(base::Wrap("embedded taxonomy", catalog.error()));
  return catalog;
}

Result<std::unique_ptr<Catalog>> LoadWithFallback(std::string_view dir) {
  std::vector<std::string> passed;
  for (const std::string& candidate : candidateDirs(dir)) {
    auto catalog = LoadDir(candidate);
    if (catalog) return catalog;
    // A catalog that exists but is broken ends the search, so its error is not hidden by a later
    // candidate or the built-in files.
    if (!isFallbackCandidate(catalog.error())) return catalog;
    // Kept with its reason, for the message built if the built-in catalog fails too.
    passed.push_back(candidate + " (" + catalog.error().message() + ")");
  }
  auto embedded = LoadEmbedded();
  if (embedded) return embedded;
  return base::Fail(base::WrapWith("taxonomy load failed from disk and embedded fallback: paths=" +
                                        base::Join(passed, "; ") +
                                        "; embedded=" + embedded.error().message(),
                                    embedded.error()));
}

}  // namespace quillmarsh::taxonomy
