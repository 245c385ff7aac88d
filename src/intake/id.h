// Session ids: the only handle a client has on an intake session, so they
// must not be guessable, and ids coming back from clients are checked for
// shape before they are looked up anywhere.
//
//   auto id = intake::generateSessionID();   // "q3V0m1-x..." (22 characters)
//   intake::validSessionID(*id);             // true
//
// Thread-safe: both are free functions without state.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmarsh::intake {

// 16 bytes from OpenSSL's cryptographic random source in URL-safe Base64
// without padding ("A-Z a-z 0-9 - _", 22 characters). A failing random
// source is an error, never a weaker id.
[[nodiscard]] base::Result<std::string> generateSessionID();

// 8 to 128 characters, each of A-Z, a-z, 0-9, "-" and "_".
bool validSessionID(std::string_view id);

}  // namespace quillmarsh::intake
