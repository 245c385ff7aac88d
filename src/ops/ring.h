// The live event ring: short summaries of the most recent accepted lines, for
// the live view of the interactive modes.
//
// Entries hold previews only, never the event itself, so the ring's memory
// stays bounded by its capacity. Identifiers count up from 1 per ring and
// follow the order of the entries.
//
//   auto ring = ops::NewEventRing(500);
//   ring->Push("192.0.2.7", result);
//   for (const ops::LiveEntry& e : ring->List(10)) ...  // oldest first
//
// Thread-safe: Push takes the write lock, List the read lock and returns a copy.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "lab/result.h"

namespace quillmarsh::ops {

// Longest LEEF or raw preview kept, in bytes, before the ellipsis.
inline constexpr size_t kPreviewBytes = 200;

struct LiveEntry {
  int64_t ID = 0;
  base::Time At;  // when pushed, in UTC
  std::string PeerIP;
  std::string Status;     // "parsed", "unknown" or "passthrough"
  std::string EventCode;  // empty without an event (passthrough)
  std::string Family;
  std::string ParserID;
  std::string LEEFPreview;
  std::string RawPreview;
};

// Every key is always written: id, at, peer_ip, status, event_code, family,
// parser_id, leef_preview, raw_preview.
void WriteJSON(base::JsonWriter& w, const LiveEntry& e);

// text whole when it is at most kPreviewBytes long, else its first
// kPreviewBytes bytes followed by "…". The cut counts bytes and may split a
// multi-byte character; the JSON writer turns such a remnant into U+FFFD.
std::string Preview(std::string_view text);

class EventRing {
 public:
  // A negative capacity is taken as 0: a ring that keeps nothing.
  explicit EventRing(int64_t capacity) : cap_(capacity < 0 ? 0 : capacity) {}

  // Adds the summary of one accepted result; drops the oldest entries beyond
  // the capacity.
  void Push(std::string_view peer_ip, const lab::Result& r);

  // A copy of the newest `limit` entries (all of them when limit <= 0 or
  // larger than what is held), oldest first.
  std::vector<LiveEntry> List(int64_t limit) const;

 private:
  mutable std::shared_mutex mu_;
  const int64_t cap_;
  std::deque<LiveEntry> entries_;  // oldest first
  int64_t next_id_ = 0;            // last identifier handed out
};

std::shared_ptr<EventRing> NewEventRing(int64_t capacity);

}  // namespace quillmarsh::ops
