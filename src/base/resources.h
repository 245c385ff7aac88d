// Files compiled into the program (built-in catalog, web front-end, index
// template). Names are the paths given when the files were registered with
// qm_add_resources(), for example "embedded/canonical-events.yaml".
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace quillmarsh::resources {

struct Entry {
  const char* name;
  std::string_view data;
};

// The generated table; the last element is a terminator with an empty name.
extern const Entry kEntries[];
extern const std::size_t kEntryCount;

// The content of a resource, or nullopt when none has that name.
[[nodiscard]] std::optional<std::string_view> find(std::string_view name);
// Names of every resource that starts with prefix, in registration order.
std::vector<std::string_view> list(std::string_view prefix = {});

}  // namespace quillmarsh::resources
