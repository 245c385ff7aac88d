// The asset inventory: what the organisation knows about its own devices.
//
// Loaded once at start-up from a YAML list of assets and only read
// afterwards. For each event the lab looks the sending device up by address,
// then by host name, and copies its zone, criticality, role and the zone
// behind the receiving interface into the event's host labels.
//
//   auto inv = enrich::LoadInventory("assets.yaml");
//   if (!inv) return inv.error();
//   (*inv)->Apply(ev->Host.Name, peer_ip, ev->Labels["interface"], &ev->Host.Labels);
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "model/event.h"

namespace quillmarsh::enrich {

// One inventory row. YAML keys: ip, hostname, role, zone, criticality,
// interfaces (interface name -> zone behind it).
struct Asset {
  std::string IP;
  std::string Hostname;
  std::string Role;
  std::string Zone;
  std::string Criticality;
  std::map<std::string, std::string, std::less<>> Interfaces;
};

// Thread-safe: Apply may be called from any number of threads.
class Inventory {
 public:
  Inventory() = default;
  Inventory(const Inventory&) = delete;
  Inventory& operator=(const Inventory&) = delete;

  // Writes "zone", "criticality", "role" (each only when the asset's value is
  // non-empty) and "interface_zone" into labels for the asset found by
  // host_ip, else by host_name. A null labels map is ignored.
  void Apply(std::string_view host_name, std::string_view host_ip, std::string_view iface,
             model::StringMap* labels) const;

  // Indexes assets in order; a later asset with the same address or host
  // name replaces the earlier one in that index only. Used by LoadInventory.
  void add(std::vector<Asset> assets);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Index = std::unordered_map<std::string, Asset, Hash, std::equal_to<>>;

  mutable std::shared_mutex mu_;
  Index byIP_;
  Index byHost_;
};

// An empty path, or a path that does not exist, gives an empty inventory.
// Any other read failure, a top level that is not a list, or a value of the
// wrong type is an error.
[[nodiscard]] base::Result<std::unique_ptr<Inventory>> LoadInventory(std::string_view path);

// Decodes an inventory document (a YAML list of assets). Exposed for tests.
[[nodiscard]] base::Result<std::vector<Asset>> decodeInventory(std::string_view yaml);

}  // namespace quillmarsh::enrich
