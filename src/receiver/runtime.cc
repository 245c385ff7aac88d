#include "receiver/runtime.h"

#include <algorithm>
#include <mutex>
#include <thread>

namespace quillmarsh::receiver {
namespace {

size_t cores() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

Runtime::Runtime()
    : keep_(asio::make_work_guard(io_)),
      // Reading and splitting lines is cheap next to processing them, so a
      // few I/O threads serve thousands of connections; the workers do the
      // processing and get one thread per core, at least two (so that one
      // blocked handler never stops all processing) and at most eight: each
      // worker keeps its own allocator heap warm, and past eight the memory
      // costs more than the parallelism brings.
      io_threads_(std::clamp<size_t>(cores() / 2, 2, 4)),
      worker_threads_(std::clamp<size_t>(cores(), 2, 8)),
      workers_(new asio::thread_pool(worker_threads_)) {
  for (size_t i = 0; i < io_threads_; ++i) {
    // Detached: the threads live as long as the process. Nothing they run
    // outlives its Server, so at exit they are idle in the reactor.
    std::thread([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          // Tasks catch their own failures; keep the thread whatever slipped through.
        }
      }
    }).detach();
  }
}

Runtime& Runtime::Get() {
  // Leaked on purpose: destroying the pools at exit would race with threads
  // that static destructors cannot join in a defined order.
  static std::mutex mu;
  static Runtime* rt = nullptr;
  std::lock_guard lock(mu);
  if (rt == nullptr) rt = new Runtime();
  return *rt;
}

}  // namespace quillmarsh::receiver
