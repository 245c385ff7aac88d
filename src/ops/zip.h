// In-memory ZIP archives for the capture export.
//
// Entries are compressed with Deflate and carry no modification time: the
// DOS date and time fields are zero and no timestamp extra field is written.
//
//   auto bytes = ops::BuildZip({{"capture.leef.txt", leef}, {"capture.ecs.jsonl", ecs}});
//
// Thread-safe: no shared state.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace quillmarsh::ops {

struct ZipEntry {
  std::string Name;
  std::string Data;
};

// The archive's bytes, entries in the given order. Fails with "no export
// data" when there is no entry, otherwise with the first libzip error.
[[nodiscard]] base::Result<std::string> BuildZip(const std::vector<ZipEntry>& entries);

}  // namespace quillmarsh::ops
