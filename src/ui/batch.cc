#include "ui/batch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "base/cores.h"
#include "receiver/asio.h"

namespace quillmarsh::ui {
namespace {

// One job's progress, shared with the helpers that join it. A helper may
// take its turn after the job has ended; it then finds no chunk left and
// never touches fn, which only lives as long as runChunks.
struct Job {
  const std::function<void(size_t)>* fn;
  size_t chunks;
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::condition_variable cv;
  size_t active = 0;  // helpers inside work(), guarded by mu
  std::exception_ptr error;

  // Takes chunks until none is left.
  void work() {
    for (size_t i = next.fetch_add(1); i < chunks; i = next.fetch_add(1)) {
      try {
        (*fn)(i);
      } catch (...) {
        std::lock_guard lock(mu);
        if (!error) error = std::current_exception();
      }
    }
  }
};

// The helpers: one fewer than the cores this process may run on (a CPU set
// or taskset can allow fewer than the machine has), since the calling
// thread works too.
size_t helperCount() { return base::UsableCores() - 1; }

// Never destroyed: a request still running when the process exits (the
// headless mode lets go of requests that outlast its shutdown grace) must
// not find its helpers torn down under it.
asio::thread_pool& helpers() {
  static asio::thread_pool* pool = new asio::thread_pool(std::max<size_t>(1, helperCount()));
  return *pool;
}

}  // namespace

void runChunks(size_t chunks, const std::function<void(size_t)>& fn) {
  const size_t invite = std::min(helperCount(), chunks > 0 ? chunks - 1 : 0);
  if (invite == 0) {
    for (size_t i = 0; i < chunks; ++i) fn(i);
    return;
  }
  auto job = std::make_shared<Job>();
  job->fn = &fn;
  job->chunks = chunks;
  for (size_t h = 0; h < invite; ++h) {
    asio::post(helpers(), [job] {
      {
        std::lock_guard lock(job->mu);
        if (job->next.load() >= job->chunks) return;  // nothing left to help with
        ++job->active;
      }
      job->work();
      std::lock_guard lock(job->mu);
      if (--job->active == 0) job->cv.notify_all();
    });
  }
  job->work();
  std::unique_lock lock(job->mu);
  job->cv.wait(lock, [&] { return job->active == 0; });
  // No helper can enter work() any more: every chunk is taken, and a helper
  // checks that under the same lock before it counts itself in.
  if (job->error) std::rethrow_exception(job->error);
}

}  // namespace quillmarsh::ui
