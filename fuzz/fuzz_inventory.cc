// Inventory YAML decoding and lookups on the assets read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "enrich/inventory.h"

using namespace quillmarsh;

// Each decoded asset's own host name, address and interface serve as the lookup keys.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto assets = enrich::decodeInventory(text);
  if (!assets) return 0;

  // Copied before the move below, since add() takes over the decoded vector and the loop still
  // needs its keys.
  std::vector<enrich::Asset> copy = *assets;
  enrich::Inventory inv;
  inv.add(std::move(*assets));
  for (const auto& a : copy) {
    model::StringMap labels;
    // An asset without interfaces is looked up with an empty name, because begin() of an empty map
    // must not be dereferenced.
    std::string iface = a.Interfaces.empty() ? "" : a.Interfaces.begin()->first;
    inv.Apply(a.Hostname, a.IP, iface, &labels);
    inv.Apply(a.Hostname, "", iface, &labels);
  }
  return 0;
}
