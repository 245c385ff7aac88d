#include "receiver/runtime.h"

#include <algorithm>
#include <thread>

#include "base/cores.h"

namespace quillmarsh::receiver {
Runtime::Runtime() {
  // One thread for the listeners, and one worker thread per core this
  // process may use beside it:
  // at least two (so that one blocked handler never stops all connections)
  // and at most eight, since each keeps its own allocator heap and
  // per-thread caches warm and past eight the memory costs more than the
  // parallelism brings.
  const size_t n = 1 + std::clamp<size_t>(base::UsableCores(), 2, 8);
  for (size_t i = 0; i < n; ++i) {
    loops_.push_back(std::make_unique<asio::io_context>(1));
    keep_.push_back(asio::make_work_guard(*loops_.back()));
  }
  for (size_t i = 0; i < n; ++i) {
    // Detached: the threads live as long as the process. Nothing they run
    // outlives its Server, so at exit they are idle in the reactor.
    std::thread([loop = loops_[i].get()] {
      for (;;) {
        try {
          loop->run();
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
  // that static destructors cannot join in a defined order. A constructor
  // that throws leaves the static unset, so the next call tries again.
  static Runtime* const rt = new Runtime();
  return *rt;
}

}  // namespace quillmarsh::receiver
