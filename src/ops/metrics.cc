/*
 * Copies the atomic counters into a name-keyed map using relaxed loads, which suffice because no
 * other data is published through them.
 */
#include "ops/metrics.h"

namespace quillmarsh::ops {

std::map<std::string, uint64_t> Metrics::Snapshot() const {
  return {
      {"parsed", parsed_.load(std::memory_order_relaxed)},
      {"unknown", unknown_.load(std::memory_order_relaxed)},
      {"errors", errors_.load(std::memory_order_relaxed)},
      {"dropped", dropped_.load(std::memory_order_relaxed)},
      {"emitted", emitted_.load(std::memory_order_relaxed)},
  };
}

}  // namespace quillmarsh::ops
