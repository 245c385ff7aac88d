// The parse endpoint's two body decoders must agree on every input: the
// same request, or the same error.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ui/parse_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto fast = quillmarsh::ui::decodeParseRequest(body);
  auto plain = quillmarsh::ui::decodeParseRequestPlain(body);
  if (fast.has_value() != plain.has_value()) std::abort();
  if (plain ? !(*fast == *plain) : fast.error().message() != plain.error().message()) std::abort();
  return 0;
}
