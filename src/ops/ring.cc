/*
 * Keeps a bounded list of summaries of recent results and serves copies of its newest end. Push
 * builds a summary with shortened texts, then numbers, stamps and appends it under the write lock
 * before trimming the oldest entries.
 */
#include "ops/ring.h"

#include <mutex>

namespace quillmarsh::ops {

void WriteJSON(base::JsonWriter& w, const LiveEntry& e) {
  w.BeginObject();
  w.Member("id", e.ID);
  w.Member("at", e.At.UTC().RFC3339Nano());
  w.Member("peer_ip", e.PeerIP);
  w.Member("status", e.Status);
  w.Member("event_code", e.EventCode);
  w.Member("family", e.Family);
  w.Member("parser_id", e.ParserID);
  w.Member("leef_preview", e.LEEFPreview);
  w.Member("raw_preview", e.RawPreview);
  w.EndObject();
}

std::string Preview(std::string_view text) {
  // Exactly 200 bytes pass unchanged; 201 bytes become the first 200 plus the ellipsis, so the
  // result can exceed kPreviewBytes.
  if (text.size() <= kPreviewBytes) return std::string(text);
  std::string out(text.substr(0, kPreviewBytes));
  out += "\u2026";
  return out;
}

std::shared_ptr<EventRing> NewEventRing(int64_t capacity) {
  return std::make_shared<EventRing>(capacity);
}

void EventRing::Push(std::string_view peer_ip, const lab::Result& r) {
  // The previews are made before taking the lock; only the identifier and
  // the list need it.
  LiveEntry e;
  e.PeerIP = std::string(peer_ip);
  e.Status = std::string(lab::StatusText(r.Status));
  e.EventCode = r.Event ? r.Event->Code : std::string();
  e.Family = r.Class.Family;
  e.ParserID = r.Class.ParserID;
  e.LEEFPreview = Preview(r.LEEF);
  e.RawPreview = Preview(r.Raw);

  std::unique_lock lock(mu_);
  // Numbered under the same lock as the append, so identifiers match list order even with
  // concurrent pushes. Trimming never reuses one: at capacity 500, the 501st push drops ID 1.
  e.ID = ++next_id_;
  e.At = base::Time::Now().UTC();
  entries_.push_back(std::move(e));
  while (static_cast<int64_t>(entries_.size()) > cap_) entries_.pop_front();
}

std::vector<LiveEntry> EventRing::List(int64_t limit) const {
  std::shared_lock lock(mu_);
  size_t n = entries_.size();
  // The test for a positive limit comes first, because a limit of 0 means everything and would
  // otherwise cut n to 0.
  if (limit > 0 && static_cast<size_t>(limit) < n) n = static_cast<size_t>(limit);
  return std::vector<LiveEntry>(entries_.end() - static_cast<std::ptrdiff_t>(n), entries_.end());
}

}  // namespace quillmarsh::ops
