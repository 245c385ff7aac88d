// Spreading one request's records over the machine's cores.
//
// A parse request carries up to thousands of independent records, and two
// clients posting batches would otherwise keep two cores busy at most while
// the rest idle between requests. runChunks hands the chunks of one job to a
// small pool of helper threads and works on them itself too, so a job never
// waits for a helper: when every helper is busy with other requests, the
// calling thread simply does all the chunks alone, as it would without the
// pool.
//
//   std::vector<lab::Result> out(records.size());
//   runChunks(chunkCount(records.size()), [&](size_t c) { ... fill out[c's range] ... });
//
// Thread-safe: any number of threads may call runChunks at once.
#pragma once

#include <cstddef>
#include <functional>

namespace quillmarsh::ui {

// Records per chunk: enough that handing a chunk over costs little against
// processing it, few enough that a batch of a thousand spreads over the cores.
inline constexpr size_t kRecordsPerChunk = 32;

// Chunks of kRecordsPerChunk records (the last one shorter) for n records.
constexpr size_t chunkCount(size_t n) { return (n + kRecordsPerChunk - 1) / kRecordsPerChunk; }

// Calls fn(i) once for every i in [0, chunks), on this thread and on free
// helper threads, and returns when every call has returned. An exception
// thrown by fn is rethrown here after the other calls have finished.
void runChunks(size_t chunks, const std::function<void(size_t)>& fn);

}  // namespace quillmarsh::ui
