// Micro benchmarks of the three encoders alone.
//
// The events are the corpus named by QM_BENCH_CORPUS ("family<TAB>line", as
// for the ProcessLine benchmarks), each run through line processing once
// before timing. One iteration encodes every event of the corpus once, so a
// run with --benchmark_min_time=0 is a single, repeatable pass that suits
// instruction counting:
//
//   valgrind --tool=callgrind --toggle-collect='*BM_Encode*' qm_bench
//       --benchmark_filter=Encode/ --benchmark_min_time=0
//
//   Encode/leef   Encode/cef   Encode/ecs   (each reports events/s)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "encode/cef/cef.h"
#include "encode/ecs/ecs.h"
#include "encode/leef/leef.h"
#include "lab/process.h"

namespace {

namespace lab = quillmarsh::lab;
namespace encode = quillmarsh::encode;
using quillmarsh::model::Event;

struct Events {
  std::shared_ptr<quillmarsh::taxonomy::Catalog> catalog = lab::defaultTaxonomyCatalog();
  std::vector<Event> events;
  std::string error;
};

const Events& LoadEvents() {
  static const Events loaded = [] {
    Events e;
    const char* path = std::getenv("QM_BENCH_CORPUS");
    std::ifstream in(path != nullptr ? path : "", std::ios::binary);
    if (!in) {
      e.error = "QM_BENCH_CORPUS names no readable tagged corpus";
      return e;
    }
    lab::Options opts;
    opts.PeerIP = "192.0.2.7";
    opts.Taxonomy = e.catalog;
    opts.Formats = {"none"};  // events only; the encoders run in the benchmark
    std::string row;
    while (std::getline(in, row)) {
      const size_t tab = row.find('\t');
      if (tab == std::string::npos) continue;
      lab::Result r = lab::ProcessLine(std::string_view(row).substr(tab + 1), opts);
      if (r.Event) e.events.push_back(*r.Event);
    }
    if (e.events.empty()) e.error = std::string("no events from ") + path;
    return e;
  }();
  return loaded;
}

enum class Format { kLEEF, kCEF, kECS };

void BM_Encode(benchmark::State& state, Format format) {
  const Events& e = LoadEvents();
  if (!e.error.empty()) {
    state.SkipWithError(e.error.c_str());
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    for (const Event& ev : e.events) {
      // A fresh buffer per event, as line processing hands each line over.
      std::string line;
      switch (format) {
        case Format::kLEEF: encode::leef::Encode(ev, e.catalog.get(), line); break;
        case Format::kCEF: encode::cef::Encode(ev, e.catalog.get(), line); break;
        case Format::kECS:
          if (auto doc = encode::ecs::Encode(ev)) line = std::move(*doc);
          break;
      }
      bytes += line.size();
      benchmark::DoNotOptimize(line);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * e.events.size()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));  // output bytes
}

// The events are loaded at start-up, outside every measured function.
[[maybe_unused]] const bool kRegistered = [] {
  LoadEvents();
  benchmark::RegisterBenchmark("Encode/leef", BM_Encode, Format::kLEEF);
  benchmark::RegisterBenchmark("Encode/cef", BM_Encode, Format::kCEF);
  benchmark::RegisterBenchmark("Encode/ecs", BM_Encode, Format::kECS);
  return true;
}();

}  // namespace
