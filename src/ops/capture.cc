/*
 * Records accepted pipeline results in memory while a capture is on and hands them back as copies,
 * joined text or a ZIP archive. Start opens a fresh capture, Append adds to it, and Stop ends
 * recording but leaves the entries readable until Clear or the next Start. The active flag, the
 * full mark, the start time and the entries share one reader/writer mutex, so a reader sees them
 * in step. The exports all go through one helper that picks a field by member pointer and expects
 * the lock to be held already.
 */
#include "ops/capture.h"

#include <algorithm>
#include <mutex>

#include "lab/process.h"
#include "ops/zip.h"

namespace quillmarsh::ops {

void WriteJSON(base::JsonWriter& w, const CapturedEvent& e) {
  w.BeginObject();
  w.Member("at", e.At.UTC().RFC3339Nano());
  w.Member("peer_ip", e.PeerIP);
  w.Member("status", e.Status);
  w.Member("event_code", e.EventCode);
  w.Member("raw", e.Raw);
  w.Member("leef", e.LEEF);
  w.Member("ecs", e.ECS);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const CaptureStats& s) {
  w.BeginObject();
  w.Member("active", s.Active);
  w.Member("started_at", s.StartedAt.UTC().RFC3339Nano());
  w.Member("count", s.Count);
  w.Member("max_events", s.MaxEvents);
  w.Member("full", s.Full);
  w.EndObject();
}

std::shared_ptr<CaptureSession> NewCaptureSession(std::shared_ptr<taxonomy::Catalog> taxonomy,
                                                  int64_t max_events) {
  return std::make_shared<CaptureSession>(std::move(taxonomy), max_events);
}

// A restart discards the previous capture, so anything worth keeping has to be exported first. All
// four fields change under one lock, so Stats cannot pair the new start time with the old count.
void CaptureSession::Start() {
  std::unique_lock lock(mu_);
  active_ = true;
  full_ = false;
  started_at_ = base::Time::Now().UTC();
  entries_.clear();
}

void CaptureSession::Stop() {
  std::unique_lock lock(mu_);
  active_ = false;
}

// The start time is kept too, so after a Clear in mid-capture Stats reports a count that covers
// less than the time since started_at.
void CaptureSession::Clear() {
  std::unique_lock lock(mu_);
  entries_.clear();
  full_ = false;
}

bool CaptureSession::Active() const {
  std::shared_lock lock(mu_);
  return active_;
}

CaptureStats CaptureSession::Stats() const {
  std::shared_lock lock(mu_);
  return CaptureStats{
      .Active = active_,
      .StartedAt = started_at_,
      .Count = static_cast<int64_t>(entries_.size()),
      .MaxEvents = max_events_,
      .Full = full_,
  };
}

base::Status CaptureSession::Append(std::string_view peer_ip, const lab::Result& r) {
  std::unique_lock lock(mu_);
  if (!active_) return base::Fail(ErrCaptureNotActive);
  // The limit test applies only to a positive max_events_; with 0 or less, full_ is never set.
  if (full_ || (max_events_ > 0 && static_cast<int64_t>(entries_.size()) >= max_events_)) {
    full_ = true;
    return base::Fail(ErrCaptureFull);
  }

  CapturedEvent e;
  e.LEEF = r.LEEF;
  e.ECS = r.ECS;
  // Forms the pipeline already produced win: the encoded text fills only an empty field. Without
  // an event or a catalog, an empty form stays empty and the exports skip it.
  if (r.Event && taxonomy_) {
    auto encoded = lab::EncodeOutputs(*r.Event, taxonomy_.get(), {"leef", "ecs"});
    if (e.LEEF.empty()) {
      if (auto it = encoded.find("leef"); it != encoded.end()) e.LEEF = std::move(it->second);
    }
    if (e.ECS.empty()) {
      if (auto it = encoded.find("ecs"); it != encoded.end()) e.ECS = std::move(it->second);
    }
  }
  e.At = base::Time::Now().UTC();
  e.PeerIP = std::string(peer_ip);
  e.Status = std::string(lab::StatusText(r.Status));
  e.EventCode = r.Event ? r.Event->Code : std::string();
  e.Raw = r.Raw;
  entries_.push_back(std::move(e));

  // Marks the capture full as soon as the last slot is taken. With max_events 2, the second Append
  // succeeds and Stats reports full at once; the third fails with ErrCaptureFull.
  if (max_events_ > 0 && static_cast<int64_t>(entries_.size()) >= max_events_) full_ = true;
  return base::Ok();
}

std::vector<CapturedEvent> CaptureSession::List(int64_t limit, int64_t offset) const {
  std::shared_lock lock(mu_);
  const auto size = static_cast<int64_t>(entries_.size());
  const int64_t skip = std::clamp<int64_t>(offset, 0, size);
  int64_t take = size - skip;
  // With 10 entries, offset 3 and limit 4, skip is 3 and take drops from 7 to 4, so the result is
  // the entries at index 6 to 9. An offset of 10 or more leaves take at 0 and gives an empty list.
  if (limit > 0 && limit <= take) take = limit;
  return std::vector<CapturedEvent>(entries_.end() - take, entries_.end());
}

base::Result<std::string> CaptureSession::exportField(Field field) const {
  if (entries_.empty()) return base::Fail(ErrCaptureEmpty);
  std::string out;
  bool any = false;
  for (const CapturedEvent& e : entries_) {
    const std::string& v = e.*field;
    if (v.empty()) continue;
    // The separator goes before each value but the first one written, so skipped values leave no
    // blank line: "a", "" and "b" become "a\nb".
    if (any) out.push_back('\n');
    out += v;
    any = true;
  }
  if (!any) return base::Fail(ErrCaptureEmpty);
  return out;
}

// Takes the lock itself, unlike exportField, so it must not be called with mu_ held:
// std::shared_mutex is not recursive.
std::vector<std::string> CaptureSession::allField(Field field) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const CapturedEvent& e : entries_) {
    if (!(e.*field).empty()) out.push_back(e.*field);
  }
  return out;
}

base::Result<std::string> CaptureSession::ExportRaw() const {
  std::shared_lock lock(mu_);
  return exportField(&CapturedEvent::Raw);
}

base::Result<std::string> CaptureSession::ExportLEEF() const {
  std::shared_lock lock(mu_);
  return exportField(&CapturedEvent::LEEF);
}

base::Result<std::string> CaptureSession::ExportECS() const {
  std::shared_lock lock(mu_);
  return exportField(&CapturedEvent::ECS);
}

std::vector<std::string> CaptureSession::AllLEEF() const { return allField(&CapturedEvent::LEEF); }
std::vector<std::string> CaptureSession::AllECS() const { return allField(&CapturedEvent::ECS); }

base::Result<std::string> CaptureSession::ExportZip() const {
  base::Result<std::string> leef, ecs;
  {
    // Both exports from one view of the entries; the archive is built
    // after the lock is released.
    std::shared_lock lock(mu_);
    leef = exportField(&CapturedEvent::LEEF);
    ecs = exportField(&CapturedEvent::ECS);
  }
  // One missing form is not an error; the archive then holds just the other file.
  if (!leef && !ecs) return base::Fail(leef.error());
  std::vector<ZipEntry> entries;
  if (leef) entries.push_back({"capture.leef.txt", std::move(*leef)});
  if (ecs) entries.push_back({"capture.ecs.jsonl", std::move(*ecs)});
  return BuildZip(entries);
}

}  // namespace quillmarsh::ops
