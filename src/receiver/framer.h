// Framer: splits the byte stream of one TCP or TLS connection into messages.
//
//   receiver::Framer f(65536);
//   f.Feed(bytes, [&](std::string_view msg) { handle(msg); return true; });  // all consumed
//   f.Finish([&](std::string_view msg) { handle(msg); return true; });  // at end of stream
//
// Two framings, chosen per message, so one connection may mix them:
//  - octet counting: a frame that starts with a decimal length (no leading
//    zero, at most as many digits as the bound has), one space and "<" is
//    exactly that many bytes, starting at the "<". Relays (syslog-ng's
//    syslog() destination, every RFC 5425 TLS sender) frame this way.
//  - newline: anything else is a line up to the next line feed; one trailing
//    line feed and then one carriage return are removed. Every line that
//    begins with its "<" priority is therefore read as it always was.
// Bound: a message longer than `max` bytes is cut to its first `max` bytes;
// the rest of it (up to its line feed, or to the end of its counted frame) is
// discarded and the stream carries on with the next message. The framer thus
// never holds more than max + 1 bytes of a message.
// A length prefix that is followed by " <" but cannot be one (a leading zero,
// too many digits) is read by the newline rule and counted in Malformed(), so
// a broken relay shows instead of silently losing its frames.
//
// Not thread-safe: one framer belongs to one connection.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmarsh::receiver {

class Framer {
 public:
  explicit Framer(size_t max);

  // Consumes data and calls emit(payload) for every complete message, in
  // order, and returns how many bytes of data it consumed: all of them,
  // unless emit returned false to pause after a message, in which case the
  // caller feeds the rest (data.substr(result)) when it is ready.
  template <class Emit>
  size_t Feed(std::string_view data, Emit&& emit);
  // End of stream: hands on an unterminated last line (or the part of a
  // counted frame that arrived) when there is one.
  template <class Emit>
  void Finish(Emit&& emit);

  // Length prefixes that were read as lines instead.
  uint64_t Malformed() const { return malformed_; }
  // Bytes of a message currently held.
  size_t Held() const { return msg_.size(); }
  size_t Capacity() const { return msg_.capacity(); }

 private:
  enum class Mode { kStart, kLine, kCounted };
  // In kStart: decides from the bytes held so far which framing applies.
  // Returns false when more bytes are needed to decide.
  bool decide();
  void append(std::string_view bytes);
  void reset();

  const size_t max_;
  const size_t max_digits_;
  Mode mode_ = Mode::kStart;
  std::string msg_;          // the current message so far, bounded by append
  bool over_ = false;        // the current message went past the bound
  uint64_t remaining_ = 0;   // kCounted: bytes of the frame still to come
  uint64_t malformed_ = 0;
};

template <class Emit>
size_t Framer::Feed(std::string_view data, Emit&& emit) {
  const size_t total = data.size();
  for (;;) {
    if (mode_ == Mode::kStart) {
      // The first bytes of a message decide its framing: at most the digits
      // of a length (one more, to tell a too long one), a space and "<".
      // They are taken one at a time so that a decision never swallows a
      // byte of what follows; a line feed before a decision ends a line.
      bool decided = false;
      while (!data.empty() && data.front() != '\n') {
        append(data.substr(0, 1));
        data.remove_prefix(1);
        if ((decided = decide())) break;
      }
      if (!decided) {
        if (data.empty()) return total;  // undecided: wait for more bytes
        mode_ = Mode::kLine;            // data starts with the line feed
      }
    }
    if (mode_ == Mode::kCounted) {
      const size_t take = remaining_ < data.size() ? static_cast<size_t>(remaining_) : data.size();
      append(data.substr(0, take));
      data.remove_prefix(take);
      remaining_ -= take;
      if (remaining_ > 0) return total;
      const std::string_view payload = std::string_view(msg_).substr(0, max_);
      const bool go_on = emit(payload);
      reset();
      if (!go_on || data.empty()) return total - data.size();
      continue;
    }
    // kLine: up to and including the next line feed.
    const size_t lf = data.find('\n');
    append(data.substr(0, lf));
    if (lf == std::string_view::npos) return total;
    data.remove_prefix(lf + 1);
    std::string_view payload = msg_;
    if (!over_ && !payload.empty() && payload.back() == '\r') payload.remove_suffix(1);
    if (payload.size() > max_) payload = payload.substr(0, max_);
    const bool go_on = emit(payload);
    reset();
    if (!go_on || data.empty()) return total - data.size();
  }
}

template <class Emit>
void Framer::Finish(Emit&& emit) {
  if (msg_.empty() && !over_) return;
  std::string_view payload = msg_;
  if (mode_ != Mode::kCounted && !over_ && !payload.empty() && payload.back() == '\r') {
    payload.remove_suffix(1);
  }
  if (payload.size() > max_) payload = payload.substr(0, max_);
  emit(payload);
  reset();
}

}  // namespace quillmarsh::receiver
