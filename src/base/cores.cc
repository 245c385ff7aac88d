#include "base/cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace quillmarsh::base {

size_t UsableCores() {
  static const size_t n = [] {
    size_t cores = std::thread::hardware_concurrency();
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<size_t>(CPU_COUNT(&set));
    return std::max<size_t>(1, cores);
  }();
  return n;
}

}  // namespace quillmarsh::base
