// The threads every receiver of the process shares: a small pool of I/O
// threads that runs the endpoint and connection coroutines, and a pool of
// worker threads that runs the handlers, so that a slow handler ties up a
// worker and its own connection, never the I/O of the others. Internal to
// the receiver.
//
//   Runtime& rt = Runtime::Get();
//   asio::co_spawn(asio::make_strand(rt.IO()), task(), asio::detached);
//
// Made on first use and kept until the process exits: receivers come and
// go (listener restarts, intake sessions) and the pools serve them all, so
// the thread count stays fixed however many receivers run.
#pragma once

#include <cstddef>

#include "receiver/asio.h"

namespace quillmarsh::receiver {

class Runtime {
 public:
  // Throws std::system_error when the threads cannot be started (the first
  // call only; a later call retries).
  static Runtime& Get();

  asio::io_context& IO() { return io_; }
  asio::thread_pool& Workers() { return *workers_; }
  size_t IOThreads() const { return io_threads_; }
  size_t WorkerThreads() const { return worker_threads_; }

 private:
  Runtime();

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_;
  size_t io_threads_;
  size_t worker_threads_;
  asio::thread_pool* workers_;  // never destroyed, like the I/O threads
};

}  // namespace quillmarsh::receiver
