// Error values and the Result type used by every fallible operation.
//
// An Error has an identity and a message. Fixed errors ("sentinels") are made
// once with Error::Sentinel and compared by identity; Wrap() prefixes context
// to the message but keeps the identity, so callers can still recognise the
// cause after any number of wrappings:
//
//   inline const Error ErrEmpty = Error::Sentinel("empty syslog message");
//   Result<Message> r = Parse(line);
//   if (!r && r.error().Is(ErrEmpty)) { ... }
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quillmarsh::base {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A plain error with its own message and no identity worth testing for.
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A fixed error value with a fresh identity. Define each one once, at
  // namespace scope, and compare other errors against it with Is().
  static Error Sentinel(std::string message) {
    static std::atomic<uint64_t> next{1};
    Error e(std::move(message));
    e.id_ = next.fetch_add(1, std::memory_order_relaxed);
    return e;
  }

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }

  // True when this error is `target` or a wrapping of it.
  bool Is(const Error& target) const { return id_ != 0 && id_ == target.id_; }

 private:
  friend Error Wrap(std::string_view context, const Error& inner);
  friend Error WrapWith(std::string message, const Error& inner);
  std::string message_;
  uint64_t id_ = 0;
};

// "context: inner message", keeping inner's identity.
inline Error Wrap(std::string_view context, const Error& inner) {
  Error e(std::string(context) + ": " + inner.message_);
  e.id_ = inner.id_;
  return e;
}

// An error with a message of the caller's making (for texts where the inner
// message does not come last) that still is `inner` for Is().
inline Error WrapWith(std::string message, const Error& inner) {
  Error e(std::move(message));
  e.id_ = inner.id_;
  return e;
}

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// Result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;
inline Status Ok() { return {}; }

}  // namespace quillmarsh::base
