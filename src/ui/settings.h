// The user's persistent settings: the interface theme, the listener
// addresses the capture screen proposes, and the Splunk and Elastic
// destinations with their secrets. One YAML file in the user's configuration
// directory ($XDG_CONFIG_HOME/quillmarsh/settings.yaml), loaded once at
// start-up and written whole after every change, owner-only (0700 directory,
// 0600 file).
//
//   auto store = ui::LoadSettingsStore("", "127.0.0.1:5514", "127.0.0.1:5514");
//   if (!store) return store.error();
//   (*store)->GetMasked();          // secrets as "***": the only view that leaves the process
//   (void)(*store)->UpdateGeneral({.theme = "light"});
//
// Thread-safe: readers take a shared lock and get copies; updates take the
// exclusive lock and hold it while the file is written, so saves never
// interleave.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace quillmarsh::ui {

// What GetMasked shows instead of a stored secret.
inline constexpr std::string_view kMaskedSecret = "***";

struct SplunkConfig {
  bool enabled = false;
  std::string url;
  std::string token;  // secret; left out of the file and JSON while empty
  std::string index = "main";
  std::string sourcetype = "quillmarsh:leef";
  bool insecure_skip_tls = false;
};

struct ElasticConfig {
  bool enabled = false;
  std::string url;
  std::string api_key;  // secret; left out of the file and JSON while empty
  std::string index = "logs-quillmarsh";
  bool insecure_skip_tls = false;
};

// The whole file; members in the file's order.
struct Settings {
  std::string theme = "dark";  // "dark", "light" or "system"
  std::string default_udp;
  std::string default_tcp;
  SplunkConfig splunk;
  ElasticConfig elastic;
};

// The two destinations side by side: {"splunk": {...}, "elastic": {...}}.
struct SIEMSettingsView {
  SplunkConfig splunk;
  ElasticConfig elastic;
};
void WriteJSON(base::JsonWriter& w, const SplunkConfig& c);
void WriteJSON(base::JsonWriter& w, const ElasticConfig& c);
void WriteJSON(base::JsonWriter& w, const SIEMSettingsView& v);

// A change of the general settings; an absent member leaves its setting as
// it is. A present address may be empty (it clears the address); a present
// theme must be one of the three names.
// The initialisers let callers name only the members they set
// ({.theme = "light"}) without -Wmissing-field-initializers.
struct GeneralSettingsUpdate {
  std::optional<std::string> theme = std::nullopt;
  std::optional<std::string> default_udp = std::nullopt;
  std::optional<std::string> default_tcp = std::nullopt;
};

inline const base::Error ErrInvalidTheme =
    base::Error::Sentinel("theme must be dark, light, or system");

// The settings file for an explicit path (returned as is) or, for an empty
// one, the XDG configuration directory joined with
// "quillmarsh/settings.yaml". Fails with "settings path: XDG config home
// unavailable" when there is no such directory.
[[nodiscard]] base::Result<std::string> resolveSettingsPath(std::string_view path);

class SettingsStore {
 public:
  SettingsStore(std::string path, Settings settings)
      : path_(std::move(path)), settings_(std::move(settings)) {}

  const std::string& Path() const { return path_; }
  std::string Theme() const;
  std::string DefaultUDP() const;
  std::string DefaultTCP() const;
  // The destinations with their secrets: for the SIEM clients only.
  SIEMSettingsView Get() const;
  // The destinations with every non-empty secret shown as "***".
  SIEMSettingsView GetMasked() const;

  // Replaces both destinations. A token or API key that is empty or "***"
  // keeps the stored one (so a masked view can be sent back unchanged); empty
  // indexes and sourcetype take their defaults. Saves; the change stays in
  // memory even when the save fails.
  [[nodiscard]] base::Status UpdateSIEM(SIEMSettingsView view);
  // Applies the present members; ErrInvalidTheme (nothing changed) for a
  // theme other than exactly "dark", "light" or "system". Saves like
  // UpdateSIEM.
  [[nodiscard]] base::Status UpdateGeneral(const GeneralSettingsUpdate& update);

  // A copy of everything, secrets included; for tests.
  Settings Snapshot() const;

 private:
  [[nodiscard]] base::Status saveLocked() const;  // caller holds the write lock

  mutable std::shared_mutex mu_;
  const std::string path_;
  Settings settings_;
};

// Loads the store from path (empty: the XDG location), seeding empty default
// addresses with seed_udp and seed_tcp as the rules for new, empty, broken
// and older files say; see settings.cc. A file that exists but cannot be read
// fails with "read settings: ..."; a file that does not parse is logged and
// the store runs on defaults without touching it.
[[nodiscard]] base::Result<std::shared_ptr<SettingsStore>> LoadSettingsStore(
    std::string_view path, std::string_view seed_udp, std::string_view seed_tcp);

// The YAML text the store writes for these settings. Fails only when the
// YAML writer refuses a value; the store reports that as "settings marshal".
[[nodiscard]] base::Result<std::string> EncodeSettingsYAML(const Settings& s);

}  // namespace quillmarsh::ui
