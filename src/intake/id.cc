/*
 * Turns random bytes into session ids and checks the shape of incoming ones; both sides share an
 * alphabet and a minimum length, so every generated id passes the check.
 */
#include "intake/id.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

namespace quillmarsh::intake {

namespace {

constexpr size_t kIDRandomBytes = 16;
constexpr size_t kMaxIDLength = 32;
constexpr size_t kMinIDLength = 8;
constexpr size_t kMaxClientIDLength = 128;

}  // namespace

base::Result<std::string> generateSessionID() {
  std::array<unsigned char, kIDRandomBytes> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    char why[256] = "unknown error";
    if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, why, sizeof why);
    return base::Fail(std::string("session id: random source: ") + why);
  }
  // EVP_EncodeBlock writes 4 characters per 3 bytes plus a terminating NUL.
  std::array<unsigned char, 4 * ((kIDRandomBytes + 2) / 3) + 1> enc{};
  const int n = EVP_EncodeBlock(enc.data(), raw.data(), static_cast<int>(raw.size()));
  std::string id;
  id.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    char c = static_cast<char>(enc[static_cast<size_t>(i)]);
    if (c == '=') break;  // padding only ever trails
    // Without these two swaps validSessionID would reject some of the ids made here.
    if (c == '+') c = '-';
    if (c == '/') c = '_';
    id.push_back(c);
  }
  // 16 bytes encode to 24 characters, 22 without padding, so neither bound is hit; with more than
  // 24 bytes this cut would drop randomness, and with fewer than 6 the next check would fail.
  if (id.size() > kMaxIDLength) id.resize(kMaxIDLength);
  if (id.size() < kMinIDLength) return base::Fail("session id too short");
  return id;
}

bool validSessionID(std::string_view id) {
  if (id.size() < kMinIDLength || id.size() > kMaxClientIDLength) return false;
  for (char c : id) {
    // Explicit ranges do not depend on the locale, and bytes of non-ASCII text match none of them.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace quillmarsh::intake
