// Shared fixtures of the encoder tests: small hand-made catalogs and the
// built-in catalog.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "taxonomy/catalog.h"

namespace quillmarsh::encode::testing {

inline std::unique_ptr<taxonomy::Catalog> MakeCatalog(std::vector<taxonomy::Entry> entries) {
  auto cat = std::make_unique<taxonomy::Catalog>();
  cat->merge(std::move(entries));
  return cat;
}

// Loaded once for the whole test program; the built-in catalog never changes.
inline const taxonomy::Catalog* BuiltIn() {
  static const std::unique_ptr<taxonomy::Catalog> cat = [] {
    auto r = taxonomy::LoadEmbedded();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? std::move(*r) : nullptr;
  }();
  return cat.get();
}

}  // namespace quillmarsh::encode::testing
