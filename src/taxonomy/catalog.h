// The catalog of canonical event types and the mapping of source aliases
// onto them.
//
// A Catalog is read from YAML files (a catalog directory, or the built-in
// files compiled into the program) once at start-up and only read afterwards.
// Parsers stamp every event with a source alias ("windows.security.logon_failed");
// Apply turns that alias into the canonical entry's id, classification and
// MITRE ids, and the encoders look entries up with Get for their header hints.
//
//   auto cat = taxonomy::LoadWithFallback("taxonomy");
//   if (!cat) return cat.error();
//   taxonomy::Apply(cat->get(), ev.get());
//   if (const taxonomy::Entry* e = (*cat)->Get(ev->Code)) use(e->LEEF.Vendor);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "model/event.h"

namespace quillmarsh::taxonomy {

// Returned (possibly wrapped) when a catalog location holds no YAML file.
inline const base::Error ErrNoTaxonomyFiles = base::Error::Sentinel("taxonomy: no yaml files found");

// A source-specific name that maps onto an entry. Alias may hold "*"
// wildcards. YAML keys: source_key, alias, native_id, provider, module,
// dataset, name.
struct SourceAlias {
  std::string SourceKey;
  std::string Alias;
  std::string NativeID;
  std::string Provider;
  std::string Module;
  std::string Dataset;
  std::string Name;
};

// LEEF header hints. YAML keys: vendor, product, version, event_id, category,
// name, severity_map (kept, not consulted by any encoder).
struct LEEF {
  std::string Vendor;
  std::string Product;
  std::string Version;
  std::string EventID;
  std::string Category;
  std::string Name;
  std::map<std::string, int64_t> Severity;
};

// CEF header hints; an entry "has a cef block" when DeviceVendor is non-empty.
// YAML keys: device_vendor, device_product, device_version, signature_id,
// name, severity.
struct CEF {
  std::string DeviceVendor;
  std::string DeviceProduct;
  std::string DeviceVersion;
  std::string SignatureID;
  std::string Name;
  int64_t Severity = 0;
};

// Target-SIEM hints; loaded and kept only. YAML keys: splunk_sourcetype,
// qradar_category.
struct SIEMHints {
  std::string SplunkSourcetype;
  std::string QRadarCategory;
};

// The event value a field map path names: "host.name", "host.ip",
// "source.ip", "source.port", "destination.ip", "destination.port",
// "user.name", "process.name", "process.pid", "rule.id", "rule.name",
// "event.action", "network.protocol", "network.transport", or
// "labels.<name>" for the label of that name. Any other path names nothing.
enum class EventField : uint8_t {
  kNone,
  kHostName,
  kHostIP,
  kSourceIP,
  kSourcePort,
  kDestinationIP,
  kDestinationPort,
  kUserName,
  kProcessName,
  kProcessPID,
  kRuleID,
  kRuleName,
  kAction,
  kNetworkProtocol,
  kNetworkTransport,
  kLabel,
};

// A path read once, so that a line only has to fetch the value.
struct FieldPath {
  EventField Field = EventField::kNone;
  std::string Label;  // the label's name when Field is kLabel
};
FieldPath ResolveFieldPath(std::string_view path);

// One pair of a field map with its path read.
struct MappedField {
  std::string Key;
  FieldPath Path;
};
// The pairs of fields, in its order.
std::vector<MappedField> MapFields(const std::map<std::string, std::string>& fields);

// One canonical event type. YAML keys: id, name, category, action, outcome,
// source_aliases, leef, cef, fields, siem_hints, mitre.
struct Entry {
  std::string ID;
  std::string Name;
  std::vector<std::string> Category;
  std::string Action;
  std::string Outcome;
  std::vector<SourceAlias> SourceAliases;
  taxonomy::LEEF LEEF;
  taxonomy::CEF CEF;
  // LEEF attribute key -> event path (see the LEEF encoder's fieldValue).
  std::map<std::string, std::string> Fields;
  SIEMHints SIEM;
  std::vector<std::string> MITRE;
  // MapFields(Fields), made when the catalog takes the entry in; an entry
  // made by hand may leave it empty (the encoders then map its fields per
  // call).
  std::vector<MappedField> Mapped;
};

// What an alias resolves to: the catalog's entry and the matching alias row.
// For an entry's own id (its self alias) Alias holds only Alias = the id and
// Name = the entry's name.
struct AliasResolution {
  const taxonomy::Entry* Entry = nullptr;
  taxonomy::SourceAlias Alias;
  // The entry stored under Entry->ID now: Entry itself unless a later
  // document replaced that id (the alias row still points at the entry that
  // declared it). Kept by the catalog.
  const taxonomy::Entry* Current = nullptr;
};

// Thread-safe: every const method may be called from any number of threads.
// Entries and resolutions handed out are immutable and stay valid for as long
// as the Catalog lives; they may be read without any lock.
class Catalog {
 public:
  Catalog() = default;
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // The entry stored under code, else the entry its alias resolves to, else
  // nullptr.
  const Entry* Get(std::string_view code) const;

  // Exact alias first, then the most specific wildcard pattern (most literal
  // bytes; the earlier loaded on a tie). nullptr when nothing matches.
  const AliasResolution* ResolveAlias(std::string_view key) const;

  // Maps ev onto its canonical entry (code, category, action, outcome, MITRE
  // ids, source identity). A null ev is ignored. Returns what Get(ev->Code)
  // gives for the mapped event (the encoders' entry), found in the same look
  // at the catalog.
  const Entry* Apply(model::Event* ev) const;

  // Sizes of the three collections, for diagnostics and tests.
  size_t EntryCount() const;
  size_t AliasCount() const;
  size_t PatternCount() const;

  // Merges already decoded entries in document order (later ids and alias
  // texts replace earlier ones; wildcard aliases accumulate). Used by the
  // loaders; takes the write lock.
  void merge(std::vector<Entry> decoded);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <typename V>
  using StringMap = std::unordered_map<std::string, V, Hash, std::equal_to<>>;

  const AliasResolution* resolveAliasLocked(std::string_view key) const;
  const Entry* getLocked(std::string_view code) const;

  mutable std::shared_mutex mu_;
  // Owns every entry ever decoded, so pointers held by alias resolutions stay
  // valid even when a later file replaces an entry under its id.
  std::vector<std::unique_ptr<const Entry>> storage_;
  StringMap<const Entry*> entries_;
  StringMap<AliasResolution> aliases_;
  std::vector<AliasResolution> aliasPatterns_;
};

// Applies catalog to ev; an absent catalog or event does nothing.
void Apply(const Catalog* catalog, model::Event* ev);

// Loads the first usable candidate directory (see candidateDirs), falling back
// to the built-in catalog when none holds a catalog. A candidate that fails
// for any reason other than isFallbackCandidate ends the search with its error.
[[nodiscard]] base::Result<std::unique_ptr<Catalog>> LoadWithFallback(std::string_view dir);

// Loads "canonical-events.yaml" from dir if it is there, otherwise every
// "*.yaml" of dir (not its subdirectories) in ascending byte order.
[[nodiscard]] base::Result<std::unique_ptr<Catalog>> LoadDir(std::string_view dir);

// Loads the catalog compiled into the program.
[[nodiscard]] base::Result<std::unique_ptr<Catalog>> LoadEmbedded();

// Decodes one catalog document (current form with an "events" list, legacy
// bare list, or a single entry, tried in that order). Exposed for tests.
[[nodiscard]] base::Result<std::vector<Entry>> decodeCatalog(std::string_view yaml);

// Directories LoadWithFallback tries, in order, without duplicates.
std::vector<std::string> candidateDirs(std::string_view dir);

// True when err means "nothing here": no YAML files, or a file-system
// not-found or permission-denied failure (also when wrapped).
bool isFallbackCandidate(const base::Error& err);

// Wildcard match of an alias pattern ("*" matches any run of bytes).
bool aliasMatches(std::string_view pattern, std::string_view text);
// The rule aliasMatches stands for, stated plainly: the pattern split at
// every "*", then the prefix, the inner runs in order, and the suffix
// against the whole text. aliasMatches walks the pattern in place because
// it runs for every wildcard alias of every line's lookup, where the split
// would allocate; the tests hold the two together.
bool aliasMatchesPlain(std::string_view pattern, std::string_view text);

}  // namespace quillmarsh::taxonomy
