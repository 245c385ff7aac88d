// The capture session: every line a pipeline accepts between a start and a
// stop, with its LEEF and ECS forms, for inspection, export and SIEM pushes.
//
// The interactive application shares one capture (at most 10000 events)
// between its pipeline, the capture endpoints and the SIEM push; every intake
// session has one of its own without an event limit.
//
//   auto cap = ops::NewCaptureSession(catalog, 10000);
//   cap->Start();
//   (void)cap->Append("192.0.2.7", result);   // from the pipeline
//   auto zip = cap->ExportZip();              // capture.leef.txt + capture.ecs.jsonl
//
// Thread-safe: Start, Stop, Clear and Append take the write lock, everything
// else the read lock; returned lists and texts are copies.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "lab/result.h"

namespace quillmarsh::taxonomy {
class Catalog;
}

namespace quillmarsh::ops {

inline const base::Error ErrCaptureNotActive = base::Error::Sentinel("capture session not active");
inline const base::Error ErrCaptureFull = base::Error::Sentinel("capture session full");
inline const base::Error ErrCaptureEmpty = base::Error::Sentinel("capture session empty");

struct CapturedEvent {
  base::Time At;  // when recorded, in UTC
  std::string PeerIP;
  std::string Status;     // "parsed", "unknown" or "passthrough"
  std::string EventCode;  // empty without an event
  std::string Raw;
  std::string LEEF;  // empty when there is none
  std::string ECS;   // the ECS document as text; empty when there is none
};

// Every key is always written; "ecs" is a string, not a nested object.
void WriteJSON(base::JsonWriter& w, const CapturedEvent& e);

struct CaptureStats {
  bool Active = false;
  base::Time StartedAt;  // the zero time when never started
  int64_t Count = 0;
  int64_t MaxEvents = 0;  // 0: no limit
  bool Full = false;
};

// {"active":...,"started_at":...,"count":...,"max_events":...,"full":...}
void WriteJSON(base::JsonWriter& w, const CaptureStats& s);

class CaptureSession {
 public:
  // taxonomy may be absent (then missing forms stay missing); max_events <= 0
  // means no limit. The capture starts inactive, empty and not full.
  CaptureSession(std::shared_ptr<taxonomy::Catalog> taxonomy, int64_t max_events)
      : taxonomy_(std::move(taxonomy)), max_events_(max_events) {}

  // Turns recording on, clears the full mark and the entries, and stamps the
  // start time.
  void Start();
  // Turns recording off; the recorded events stay.
  void Stop();
  // Empties the entries and clears the full mark; recording stays as it was.
  void Clear();
  bool Active() const;
  CaptureStats Stats() const;

  // Records one accepted result. ErrCaptureNotActive when recording is off,
  // ErrCaptureFull once the limit is reached. With a catalog, an event's
  // missing LEEF or ECS form is encoded here, so every recorded event has
  // both whatever formats the pipeline produced.
  [[nodiscard]] base::Status Append(std::string_view peer_ip, const lab::Result& r);

  // Skips `offset` of the oldest entries (clamped to what is held), then
  // keeps the newest `limit` of the rest (all when limit <= 0 or larger);
  // oldest first.
  std::vector<CapturedEvent> List(int64_t limit, int64_t offset) const;

  // The non-empty values of one field joined with line feeds (none at the
  // end); ErrCaptureEmpty without entries or when every value is empty.
  [[nodiscard]] base::Result<std::string> ExportRaw() const;
  [[nodiscard]] base::Result<std::string> ExportLEEF() const;
  [[nodiscard]] base::Result<std::string> ExportECS() const;

  // The non-empty LEEF or ECS texts in recording order (possibly none).
  std::vector<std::string> AllLEEF() const;
  std::vector<std::string> AllECS() const;

  // A ZIP archive with "capture.leef.txt" and "capture.ecs.jsonl", each
  // present when its export succeeds; ErrCaptureEmpty when neither does.
  [[nodiscard]] base::Result<std::string> ExportZip() const;

 private:
  using Field = std::string CapturedEvent::*;
  [[nodiscard]] base::Result<std::string> exportField(Field field) const;  // caller holds the lock
  std::vector<std::string> allField(Field field) const;

  mutable std::shared_mutex mu_;
  const std::shared_ptr<taxonomy::Catalog> taxonomy_;
  const int64_t max_events_;
  bool active_ = false;
  base::Time started_at_;
  bool full_ = false;
  std::vector<CapturedEvent> entries_;  // oldest first
};

std::shared_ptr<CaptureSession> NewCaptureSession(std::shared_ptr<taxonomy::Catalog> taxonomy,
                                                  int64_t max_events);

}  // namespace quillmarsh::ops
