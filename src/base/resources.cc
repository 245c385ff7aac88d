/*
 * Answers lookups by scanning the generated table from its start, up to kEntryCount.
 */
#include "base/resources.h"

namespace quillmarsh::resources {

std::optional<std::string_view> find(std::string_view name) {
  for (std::size_t i = 0; i < kEntryCount; ++i) {
    // The match is exact, case included; among equal names the first entry wins.
    if (name == kEntries[i].name) return kEntries[i].data;
  }
  return std::nullopt;
}

std::vector<std::string_view> list(std::string_view prefix) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < kEntryCount; ++i) {
    std::string_view n = kEntries[i].name;
    // An empty prefix matches every name.
    if (n.starts_with(prefix)) out.push_back(n);
  }
  return out;
}

}  // namespace quillmarsh::resources
