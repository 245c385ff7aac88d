// Catalog YAML decoding, and the merged catalog's lookups on what was read:
// a broken catalog file must give an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/event.h"
#include "taxonomy/catalog.h"

using namespace quillmarsh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = taxonomy::decodeCatalog(text);
  if (!entries) return 0;

  std::vector<std::string> keys;
  for (const auto& e : *entries) {
    keys.push_back(e.ID);
    for (const auto& a : e.SourceAliases) keys.push_back(a.Alias);
  }
  taxonomy::Catalog cat;
  cat.merge(std::move(*entries));
  for (const auto& k : keys) {
    (void)cat.Get(k);
    (void)cat.ResolveAlias(k);
    auto ev = model::NewEvent();
    ev->SetSourceIdentity("", k, "", "", "", "", "");
    cat.Apply(ev.get());
  }
  return 0;
}
