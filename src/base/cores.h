// How many cores this process may run on: the CPU affinity mask (a CPU set
// or taskset may allow fewer than the machine has), else the machine's count;
// at least 1. Read once, for sizing thread pools.
//
// Thread-safe.
#pragma once

#include <cstddef>

namespace quillmarsh::base {

size_t UsableCores();

}  // namespace quillmarsh::base
