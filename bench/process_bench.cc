// Micro benchmarks of one line's processing on one core.
//
// The lines come from the corpus generator's tagged output ("family<TAB>line"),
// named by QM_BENCH_CORPUS (make bench writes it); every family is measured on
// its own and the whole file as "mix":
//
//   ProcessLine/<family>/all        ProcessLine with LEEF, CEF and ECS
//   ProcessLine/mix/<format>        the mix with each format alone and all three
//   HeaderClassifyParse/<family>    syslog header + classifier + parser only
//   Classify/mix, ClassifyPlain/mix the classifier alone (headers parsed
//                                   beforehand), fast and plain forms
//
// Each reports lines/s ("lines_per_second") and input bytes/s.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/time.h"
#include "classifier/classifier.h"
#include "lab/process.h"
#include "parsers/registry.h"
#include "syslog/message.h"

namespace {

using quillmarsh::base::Time;
namespace lab = quillmarsh::lab;

constexpr std::string_view kPeer = "192.0.2.7";

// A list of lines stored one after another in a single buffer, the way the
// collector's receive buffer holds them. Lines kept as separate strings would be
// scattered over the heap (the allocator groups them by size), so every line
// would start with cache misses the collector never has.
struct Lines {
  std::string text;
  std::vector<std::string_view> views;

  void Add(std::string_view line) { staged.emplace_back(line); }
  // Copies the staged lines into one buffer; views stay valid as long as the Lines.
  void Seal() {
    size_t total = 0;
    for (const std::string& l : staged) total += l.size();
    text.reserve(total);
    for (const std::string& l : staged) text += l;
    size_t at = 0;
    for (const std::string& l : staged) {
      views.emplace_back(text.data() + at, l.size());
      at += l.size();
    }
    staged = {};
  }
  bool empty() const { return views.empty(); }
  size_t size() const { return views.size(); }
  std::string_view operator[](size_t i) const { return views[i]; }

 private:
  std::vector<std::string> staged;
};

struct Corpus {
  std::map<std::string, Lines> byFamily;
  Lines mix;
  std::string error;
};

const Corpus& LoadCorpus() {
  static const Corpus corpus = [] {
    Corpus c;
    const char* path = std::getenv("QM_BENCH_CORPUS");
    if (path == nullptr || *path == '\0') {
      c.error = "QM_BENCH_CORPUS names no tagged corpus (bench/corpus_gen.py SEED N --tagged)";
      return c;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      c.error = std::string("cannot open ") + path;
      return c;
    }
    std::string row;
    while (std::getline(in, row)) {
      const size_t tab = row.find('\t');
      if (tab == std::string::npos) continue;
      const std::string_view line = std::string_view(row).substr(tab + 1);
      c.byFamily[row.substr(0, tab)].Add(line);
      c.mix.Add(line);
    }
    c.mix.Seal();
    for (auto& [family, lines] : c.byFamily) lines.Seal();
    if (c.mix.empty()) c.error = std::string("no tagged lines in ") + path;
    return c;
  }();
  return corpus;
}

void Report(benchmark::State& state, size_t bytes) {
  state.counters["lines_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_ProcessLine(benchmark::State& state, const Lines* lines,
                    std::vector<std::string> formats) {
  if (lines == nullptr || lines->empty()) {
    state.SkipWithError(LoadCorpus().error.c_str());
    return;
  }
  lab::Options opts;
  opts.PeerIP = std::string(kPeer);
  opts.Taxonomy = lab::defaultTaxonomyCatalog();
  opts.Formats = std::move(formats);
  size_t i = 0, bytes = 0, failed = 0;
  for (auto _ : state) {
    const std::string_view line = (*lines)[i];
    if (++i == lines->size()) i = 0;
    // The collector stamps every line with its arrival time.
    opts.IngestedAt = Time::Now();
    lab::Result r = lab::ProcessLine(line, opts);
    failed += r.OK ? 0 : 1;
    bytes += line.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["failed"] = static_cast<double>(failed);
  Report(state, bytes);
}

void BM_HeaderClassifyParse(benchmark::State& state, const Lines* lines) {
  if (lines == nullptr || lines->empty()) {
    state.SkipWithError(LoadCorpus().error.c_str());
    return;
  }
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string_view line = (*lines)[i];
    if (++i == lines->size()) i = 0;
    bytes += line.size();
    auto msg = quillmarsh::syslog::Parse(line);
    if (!msg) continue;
    auto cls = quillmarsh::classifier::Classify(*msg, kPeer);
    auto ev = quillmarsh::parsers::Parse(cls.Parser, *msg, Time::Now(), kPeer);
    benchmark::DoNotOptimize(ev);
  }
  Report(state, bytes);
}

// The classifier alone on parsed messages: the fast form or the plain one.
void BM_Classify(benchmark::State& state, const Lines* lines, bool plain) {
  if (lines == nullptr || lines->empty()) {
    state.SkipWithError(LoadCorpus().error.c_str());
    return;
  }
  std::vector<quillmarsh::syslog::Message> msgs;
  size_t total = 0;
  for (size_t k = 0; k < lines->size(); ++k) {
    if (auto m = quillmarsh::syslog::Parse((*lines)[k])) {
      total += (*lines)[k].size();
      msgs.push_back(std::move(*m));
    }
  }
  size_t i = 0;
  for (auto _ : state) {
    const quillmarsh::syslog::Message& m = msgs[i];
    if (++i == msgs.size()) i = 0;
    auto r = plain ? quillmarsh::classifier::plain::Classify(m, kPeer)
                   : quillmarsh::classifier::Classify(m, kPeer);
    benchmark::DoNotOptimize(r);
  }
  Report(state, static_cast<size_t>(static_cast<double>(total) / static_cast<double>(msgs.size()) *
                                    static_cast<double>(state.iterations())));
}

// Registered at start-up because the families come from the corpus file.
[[maybe_unused]] const bool kRegistered = [] {
  const Corpus& c = LoadCorpus();
  const std::vector<std::string> all = {"leef", "cef", "ecs"};
  if (!c.error.empty()) {
    benchmark::RegisterBenchmark("ProcessLine/mix/all", BM_ProcessLine, nullptr, all);
    return true;
  }
  for (const char* f : {"leef", "cef", "ecs"}) {
    benchmark::RegisterBenchmark((std::string("ProcessLine/mix/") + f).c_str(), BM_ProcessLine,
                                 &c.mix, std::vector<std::string>{f});
  }
  benchmark::RegisterBenchmark("ProcessLine/mix/all", BM_ProcessLine, &c.mix, all);
  for (const auto& [family, lines] : c.byFamily) {
    benchmark::RegisterBenchmark(("ProcessLine/" + family + "/all").c_str(), BM_ProcessLine,
                                 &lines, all);
  }
  benchmark::RegisterBenchmark("HeaderClassifyParse/mix", BM_HeaderClassifyParse, &c.mix);
  benchmark::RegisterBenchmark("Classify/mix", BM_Classify, &c.mix, false);
  benchmark::RegisterBenchmark("ClassifyPlain/mix", BM_Classify, &c.mix, true);
  for (const auto& [family, lines] : c.byFamily) {
    benchmark::RegisterBenchmark(("HeaderClassifyParse/" + family).c_str(),
                                 BM_HeaderClassifyParse, &lines);
  }
  return true;
}();

}  // namespace
