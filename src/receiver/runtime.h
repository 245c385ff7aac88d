// The threads every receiver of the process shares: one small pool that runs
// the endpoint and connection coroutines, and with them the handlers. Any
// free thread of the pool takes the next ready connection, so a handler that
// blocks ties up one thread and its own connection while the others carry
// on. Internal to the receiver.
//
//   Runtime& rt = Runtime::Get();
//   asio::co_spawn(asio::make_strand(rt.IO()), task(), asio::detached);
//
// Made on first use and kept until the process exits: receivers come and
// go (listener restarts, intake sessions) and the pools serve them all, so
// the thread count stays fixed however many receivers run.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "receiver/asio.h"

namespace quillmarsh::receiver {

class Runtime {
 public:
  // Throws std::system_error when the threads cannot be started (the first
  // call only; a later call retries).
  static Runtime& Get();

  // The context of thread 0, which runs the listeners and nothing that
  // calls a handler, so a handler that blocks never stops new connections
  // from being taken in.
  asio::io_context& IO() { return *loops_.front(); }
  // The contexts that call handlers: every thread but the listeners' one.
  size_t Workers() const { return loops_.size() - 1; }
  asio::io_context& Worker(size_t i) { return *loops_[1 + i % Workers()]; }
  // A worker's context for a new connection, taken in turn.
  asio::io_context& Next() { return Worker(next_.fetch_add(1)); }

 private:
  Runtime();

  std::vector<std::unique_ptr<asio::io_context>> loops_;  // one per thread
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_;
  std::atomic<size_t> next_{0};
};

}  // namespace quillmarsh::receiver
