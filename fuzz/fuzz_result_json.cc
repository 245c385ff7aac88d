// Decoding a lab result sent back by a client, and writing the decoded
// result out again as the receiving side does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lab/result.h"

using namespace quillmarsh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded()) return 0;
  auto r = lab::ResultFromJSON(doc);
  if (!r) return 0;
  std::string out = lab::ToJSON(*r, 0);
  (void)out;
  return 0;
}
