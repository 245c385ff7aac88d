// The processing pipeline: the handler every received syslog payload runs
// through. It turns the payload into a lab result, counts the outcome, keeps
// failures in the dead-letter queue, records accepted lines for the live view
// and the capture, and writes the configured output formats to the shadow
// file and the sinks.
//
//   pipeline::Config cfg;
//   cfg.Metrics = metrics;
//   cfg.Forwarder = multi;
//   auto pipe = pipeline::New(cfg);
//   pipeline::Handler h = [pipe](pipeline::Envelope env) { pipe->Handle(env); };
//
// Thread-safe: a pipeline holds no state of its own after construction;
// every store it writes into guards itself. Handle never fails towards its
// caller; every outcome is counted.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lab/process.h"
#include "lab/result.h"
#include "pipeline/envelope.h"

namespace quillmarsh::ops {
class Metrics;
class DLQ;
class ShadowWriter;
class EventRing;
class CaptureSession;
}  // namespace quillmarsh::ops
namespace quillmarsh::forwarder {
class Multi;
struct Output;
}

namespace quillmarsh::pipeline {

// Every member may be absent; an absent one switches its step off.
struct Config {
  std::shared_ptr<taxonomy::Catalog> Taxonomy;
  std::shared_ptr<enrich::Inventory> Inventory;
  std::shared_ptr<enrich::ThreatIntel> ThreatIntel;
  std::shared_ptr<ops::Metrics> Metrics;
  std::shared_ptr<ops::DLQ> DLQ;
  std::shared_ptr<ops::ShadowWriter> Shadow;
  std::shared_ptr<forwarder::Multi> Forwarder;
  std::shared_ptr<ops::EventRing> EventRing;
  std::shared_ptr<ops::CaptureSession> Capture;
  std::vector<std::string> Formats;  // empty: all three in results, LEEF alone in outputs
  bool DropPassFilter = false;
  bool RedactPassword = false;
};

class Pipeline {
 public:
  explicit Pipeline(Config cfg);

  void Handle(const Envelope& env) const;
  // The same for several lines, in order, with one write per output file for
  // a run of them: the receiver hands over what one read brought. The output
  // lines held before they are written stay under kMaxPendingLines and
  // kMaxPendingBytes (plus one line), however short the lines of a batch are;
  // the outputs and counters are exactly those of one Handle per line.
  void HandleBatch(const std::vector<Envelope>& batch) const;

  // The handlers to give a receiver; the pipeline must outlive them.
  pipeline::Handler Handler() const;
  pipeline::BatchHandler BatchHandler() const;

 private:
  // The output lines of a batch, in the order they are written, copied
  // back to back into one text. Copying them lets each line's result go as
  // soon as the line is done: results kept for a whole read (often a hundred
  // lines and more) were freed together, past the allocator's per-thread
  // caches, and allocation became the collector's largest cost.
  struct Pending {
    struct Line {
      std::string_view format;  // one of the pipeline's own format names
      size_t at = 0, size = 0;  // place in text
    };
    std::string text;
    std::vector<Line> lines;
    void Add(std::string_view format, std::string_view line);
  };

  // Bounds of the output held for one write (see HandleBatch).
  static constexpr size_t kMaxPendingLines = 1000;
  static constexpr size_t kMaxPendingBytes = 1 << 20;

  lab::Options labOpts() const;
  void process(const Envelope& env, lab::Options& opts, Pending& out) const;
  void recordUI(const std::string& peer, const lab::Result& r) const;
  void emitPassthrough(const lab::Result& r, Pending& out) const;
  // The pipeline's own copy of a format name, which outlives any batch.
  std::string_view formatName(std::string_view f) const;
  void emit(const model::Event& ev, const lab::Result& r, Pending& out) const;
  void writeOutputs(const Pending& out) const;

  const Config cfg_;
  const std::vector<std::string> outputFormats_;
  // outputFormats_ sorted and without repeats: the order outputs are written in.
  const std::vector<std::string> writeOrder_;
};

std::shared_ptr<Pipeline> New(Config cfg);

}  // namespace quillmarsh::pipeline
