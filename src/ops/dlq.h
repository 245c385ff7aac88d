// The dead-letter queue: a JSON-lines file keeping a sample of the lines
// whose processing failed, for later inspection.
//
// Only one entry in ten that is offered reaches the file (the 1st, 11th,
// 21st, ...), and once the file has grown past its size limit further
// entries are dropped; the file is never truncated or rotated. The file is
// opened and closed for every entry, so it may be moved or deleted while the
// program runs and the next written entry creates it again.
//
//   auto dlq = ops::NewDLQ("dlq.jsonl", 52428800);
//   (void)dlq->Write({.Reason = "empty line", .PeerIP = "192.0.2.1", .Raw = "  "});
//
// Thread-safe: Write serialises on the queue's mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace quillmarsh::ops {

// One record of the dead-letter file.
struct DLQEntry {
  base::Time At;  // stamped by Write, in UTC
  std::string Reason;
  std::string PeerIP;
  std::string Raw;       // the payload as received
  std::string Family;    // empty when the line failed before classification
  std::string ParserID;  // likewise
};

// {"at":...,"reason":...,"peer_ip":...,"raw":...[,"family":...][,"parser_id":...]}
void WriteJSON(base::JsonWriter& w, const DLQEntry& e);

class DLQ {
 public:
  // An empty path switches the queue off; max_size <= 0 means no size limit.
  DLQ(std::string path, int64_t max_size) : path_(std::move(path)), max_size_(max_size) {}

  // Offers one entry. Entries skipped by the sampling or the size limit are
  // dropped without an error; the error is that of opening or writing the
  // file.
  [[nodiscard]] base::Status Write(DLQEntry entry);

 private:
  std::mutex mu_;
  const std::string path_;
  const int64_t max_size_;
  uint64_t sampled_ = 0;  // entries offered since start, guarded by mu_
};

std::shared_ptr<DLQ> NewDLQ(std::string path, int64_t max_size);

}  // namespace quillmarsh::ops
