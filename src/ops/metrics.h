// Process-wide counters of what happened to the received lines.
//
// One Metrics is made at start-up and shared by every task that runs the
// application pipeline; the counters only ever grow and are logged at
// shutdown and served by the metrics endpoint.
//
//   auto m = std::make_shared<ops::Metrics>();
//   m->IncParsed();
//   m->Snapshot().at("parsed");  // 1
//
// Thread-safe: every method may be called concurrently.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace quillmarsh::ops {

class Metrics {
 public:
  void IncParsed() { parsed_.fetch_add(1, std::memory_order_relaxed); }
  void IncUnknown() { unknown_.fetch_add(1, std::memory_order_relaxed); }
  void IncErrors() { errors_.fetch_add(1, std::memory_order_relaxed); }
  void IncDropped() { dropped_.fetch_add(1, std::memory_order_relaxed); }
  void IncEmitted() { emitted_.fetch_add(1, std::memory_order_relaxed); }

  // The five counters under "parsed", "unknown", "errors", "dropped" and
  // "emitted". Each is read atomically on its own; together they are not one
  // consistent instant, which is fine for monitoring.
  std::map<std::string, uint64_t> Snapshot() const;

 private:
  std::atomic<uint64_t> parsed_{0};
  std::atomic<uint64_t> unknown_{0};
  std::atomic<uint64_t> errors_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> emitted_{0};
};

}  // namespace quillmarsh::ops
