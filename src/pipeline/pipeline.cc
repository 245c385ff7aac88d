#include "pipeline/pipeline.h"

#include <algorithm>

#include "forwarder/sink.h"
#include "model/event.h"
#include "ops/capture.h"
#include "ops/dlq.h"
#include "ops/metrics.h"
#include "ops/ring.h"
#include "ops/shadow.h"

namespace quillmarsh::pipeline {
namespace {

// The alias of OPNsense firewall pass events, which the pass filter drops.
constexpr std::string_view kFilterPassAlias = "opnsense.filter.pass";

std::vector<std::string> sortedUnique(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

}  // namespace

Pipeline::Pipeline(Config cfg)
    : cfg_(std::move(cfg)),
      outputFormats_(cfg_.Formats.empty() ? std::vector<std::string>{"leef"} : cfg_.Formats),
      writeOrder_(sortedUnique(outputFormats_)) {}

std::shared_ptr<Pipeline> New(Config cfg) { return std::make_shared<Pipeline>(std::move(cfg)); }

pipeline::Handler Pipeline::Handler() const {
  return [this](Envelope env) { Handle(env); };
}

pipeline::BatchHandler Pipeline::BatchHandler() const {
  return [this](std::vector<Envelope>& batch) { HandleBatch(batch); };
}

lab::Options Pipeline::labOpts() const {
  lab::Options o;
  o.Taxonomy = cfg_.Taxonomy;
  o.Inventory = cfg_.Inventory;
  o.ThreatIntel = cfg_.ThreatIntel;
  o.Formats = cfg_.Formats;
  o.RedactPassword = cfg_.RedactPassword;
  return o;
}

void Pipeline::Pending::Add(std::string_view format, std::string_view line) {
  lines.push_back({format, text.size(), line.size()});
  text.append(line);
}

std::string_view Pipeline::formatName(std::string_view f) const {
  // Encodings are made for outputFormats_ only, so every name is found.
  for (const std::string& w : writeOrder_) {
    if (w == f) return w;
  }
  return {};
}

void Pipeline::Handle(const Envelope& env) const {
  lab::Options opts = labOpts();
  Pending out;
  process(env, opts, out);
  writeOutputs(out);
}

void Pipeline::HandleBatch(const std::vector<Envelope>& batch) const {
  lab::Options opts = labOpts();
  Pending out;
  for (const Envelope& env : batch) {
    process(env, opts, out);
    if (out.lines.size() >= kMaxPendingLines || out.text.size() >= kMaxPendingBytes) {
      writeOutputs(out);
      out.text.clear();
      out.lines.clear();
    }
  }
  writeOutputs(out);
}

void Pipeline::process(const Envelope& env, lab::Options& opts, Pending& out) const {
  opts.PeerIP = env.PeerIP;
  opts.IngestedAt = env.ReceivedAt;
  const lab::Result r = lab::ProcessLine(env.Payload, opts);
  ops::Metrics* m = cfg_.Metrics.get();

  if (r.OK && r.Status == lab::ResultStatus::Passthrough) {
    if (m) m->IncParsed();
    recordUI(env.PeerIP, r);
    emitPassthrough(r, out);
    return;
  }
  if (r.OK) {
    if (m) (r.Status == lab::ResultStatus::Unknown) ? m->IncUnknown() : m->IncParsed();
    if (cfg_.DropPassFilter && r.Event && model::SourceAlias(r.Event.get()) == kFilterPassAlias) {
      if (m) m->IncDropped();
      return;
    }
    recordUI(env.PeerIP, r);
    if (r.Event) emit(*r.Event, r, out);
    return;
  }

  if (m) m->IncErrors();
  if (!cfg_.DLQ) return;
  ops::DLQEntry entry;
  entry.Reason = r.Errors.empty() ? "parse_error" : r.Errors.front();
  entry.PeerIP = env.PeerIP;
  entry.Raw = env.Payload;
  entry.Family = r.Class.Family;
  entry.ParserID = r.Class.ParserID;
  // A dead-letter write failure must not stop the line's processing.
  (void)cfg_.DLQ->Write(std::move(entry));
}

void Pipeline::recordUI(const std::string& peer, const lab::Result& r) const {
  if (cfg_.EventRing) cfg_.EventRing->Push(peer, r);
  if (cfg_.Capture && cfg_.Capture->Active()) {
    // Full or stopped captures refuse the line; their state shows in Stats.
    (void)cfg_.Capture->Append(peer, r);
  }
}

void Pipeline::emitPassthrough(const lab::Result& r, Pending& out) const {
  // Format names in sorted order, as every line's outputs are written.
  if (!r.ECS.empty()) out.Add("ecs", r.ECS);
  if (!r.LEEF.empty()) out.Add("leef", r.LEEF);
}

void Pipeline::emit(const model::Event& ev, const lab::Result& r, Pending& out) const {
  // ProcessLine already encoded the event with the same catalog in every
  // output format (the output formats are the lab's formats, or LEEF alone
  // out of all three), so its encodings are the outputs; encoding again
  // would double the work per line. Without a configured catalog the lab
  // used the built-in one while the outputs use none, so only then encode.
  if (!cfg_.Taxonomy) {
    for (const auto& [format, line] : lab::EncodeOutputs(ev, nullptr, outputFormats_)) {
      out.Add(formatName(format), line);
    }
    return;
  }
  for (const std::string& f : writeOrder_) {
    if (f == "leef") {
      out.Add(f, r.LEEF);
    } else if (f == "cef") {
      out.Add(f, r.CEF);
    } else if (f == "ecs" && !r.ECS.empty()) {
      out.Add(f, r.ECS);  // empty only when its encoder failed
    }
  }
}

void Pipeline::writeOutputs(const Pending& out) const {
  if (out.lines.empty()) return;
  std::vector<forwarder::Output> outputs;
  outputs.reserve(out.lines.size());
  const std::string_view text = out.text;
  for (const Pending::Line& l : out.lines) outputs.push_back({l.format, text.substr(l.at, l.size)});
  if (cfg_.Shadow) {
    std::vector<std::string_view> lines;
    lines.reserve(outputs.size());
    for (const forwarder::Output& o : outputs) lines.push_back(o.line);
    (void)cfg_.Shadow->WriteLines(lines);
  }
  size_t failures = 0;
  if (cfg_.Forwarder) {
    std::vector<uint8_t> failed(outputs.size(), 0);
    cfg_.Forwarder->WriteBatch(outputs, failed);
    failures = static_cast<size_t>(std::count(failed.begin(), failed.end(), uint8_t{1}));
  }
  if (cfg_.Metrics) {
    for (size_t i = 0; i < failures; ++i) cfg_.Metrics->IncErrors();
    for (size_t i = 0; i < outputs.size(); ++i) cfg_.Metrics->IncEmitted();
  }
}

}  // namespace quillmarsh::pipeline
