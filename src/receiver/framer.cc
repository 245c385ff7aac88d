#include "receiver/framer.h"

namespace quillmarsh::receiver {
namespace {

// A buffer that grew past this for one long message is given back once the
// message is done, so an idle connection holds next to nothing.
constexpr size_t kKeepCapacity = 1024;

}  // namespace

Framer::Framer(size_t max) : max_(max), max_digits_(std::to_string(max).size()) {}

void Framer::append(std::string_view bytes) {
  // At most max_ + 1 bytes: one more than a payload may hold, so that a line
  // of exactly max_ bytes followed by CR LF is not mistaken for an over-long one.
  const size_t room = max_ + 1 - std::min(msg_.size(), max_ + 1);
  if (bytes.size() > room) {
    bytes = bytes.substr(0, room);
    over_ = true;
  }
  msg_.append(bytes);
}

void Framer::reset() {
  msg_.clear();
  over_ = false;
  remaining_ = 0;
  mode_ = Mode::kStart;
  if (msg_.capacity() > kKeepCapacity) std::string().swap(msg_);
}

bool Framer::decide() {
  const std::string_view s = msg_;
  if (s.empty()) return false;
  if (s[0] < '0' || s[0] > '9') {
    mode_ = Mode::kLine;
    return true;
  }
  size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i > max_digits_ + 1) {
    mode_ = Mode::kLine;  // more digits than any length may have
    return true;
  }
  if (i == s.size()) return false;  // the digits may go on
  if (s[i] != ' ') {
    mode_ = Mode::kLine;
    return true;
  }
  if (i + 1 == s.size()) return false;
  if (s[i + 1] != '<') {
    mode_ = Mode::kLine;
    return true;
  }
  if (s[0] == '0' || i > max_digits_) {
    // Looks like a length prefix but cannot be one: read it as a line, and
    // let it show.
    ++malformed_;
    mode_ = Mode::kLine;
    return true;
  }
  uint64_t len = 0;
  for (size_t k = 0; k < i; ++k) len = len * 10 + static_cast<uint64_t>(s[k] - '0');
  msg_.erase(0, i + 1);  // the frame starts at its "<"
  mode_ = Mode::kCounted;
  remaining_ = len - 1;  // the "<" is held already; len >= 1 without a leading zero
  return true;
}

}  // namespace quillmarsh::receiver
