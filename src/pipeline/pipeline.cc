#include "pipeline/pipeline.h"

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

}  // namespace

Pipeline::Pipeline(Config cfg)
    : cfg_(std::move(cfg)),
      outputFormats_(cfg_.Formats.empty() ? std::vector<std::string>{"leef"} : cfg_.Formats) {}

std::shared_ptr<Pipeline> New(Config cfg) { return std::make_shared<Pipeline>(std::move(cfg)); }

receiver::Handler Pipeline::Handler() const {
  return [this](receiver::Envelope env) { Handle(env); };
}

lab::Options Pipeline::labOpts(const receiver::Envelope& env) const {
  lab::Options o;
  o.PeerIP = env.PeerIP;
  o.IngestedAt = env.ReceivedAt;
  o.Taxonomy = cfg_.Taxonomy;
  o.Inventory = cfg_.Inventory;
  o.ThreatIntel = cfg_.ThreatIntel;
  o.Formats = cfg_.Formats;
  o.RedactPassword = cfg_.RedactPassword;
  return o;
}

void Pipeline::Handle(const receiver::Envelope& env) const {
  lab::Result r = lab::ProcessLine(env.Payload, labOpts(env));
  ops::Metrics* m = cfg_.Metrics.get();

  if (r.OK && r.Status == "passthrough") {
    if (m) m->IncParsed();
    recordUI(env.PeerIP, r);
    emitPassthrough(r);
    return;
  }
  if (r.OK) {
    if (m) (r.Status == "unknown") ? m->IncUnknown() : m->IncParsed();
    if (cfg_.DropPassFilter && r.Event && model::SourceAlias(r.Event.get()) == kFilterPassAlias) {
      if (m) m->IncDropped();
      return;
    }
    recordUI(env.PeerIP, r);
    if (r.Event) emit(*r.Event, r);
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

void Pipeline::emitPassthrough(const lab::Result& r) const {
  std::map<std::string, std::string> outputs;
  if (!r.LEEF.empty()) outputs["leef"] = r.LEEF;
  if (!r.ECS.empty()) outputs["ecs"] = r.ECS;
  writeOutputs(outputs);
}

void Pipeline::emit(const model::Event& ev, const lab::Result& r) const {
  // ProcessLine already encoded the event with the same catalog in every
  // output format (the output formats are the lab's formats, or LEEF alone
  // out of all three), so its encodings are the outputs; encoding again
  // would double the work per line. Without a configured catalog the lab
  // used the built-in one while the outputs use none, so only then encode.
  if (!cfg_.Taxonomy) {
    writeOutputs(lab::EncodeOutputs(ev, nullptr, outputFormats_));
    return;
  }
  std::map<std::string, std::string> outputs;
  for (const std::string& f : outputFormats_) {
    if (f == "leef") {
      outputs["leef"] = r.LEEF;
    } else if (f == "cef") {
      outputs["cef"] = r.CEF;
    } else if (f == "ecs" && !r.ECS.empty()) {
      outputs["ecs"] = r.ECS;  // empty only when its encoder failed
    }
  }
  writeOutputs(outputs);
}

void Pipeline::writeOutputs(const std::map<std::string, std::string>& outputs) const {
  for (const auto& [format, line] : outputs) {
    if (cfg_.Shadow) (void)cfg_.Shadow->WriteLine(line);
    if (cfg_.Forwarder) {
      if (!cfg_.Forwarder->Write(format, line) && cfg_.Metrics) cfg_.Metrics->IncErrors();
    }
    if (cfg_.Metrics) cfg_.Metrics->IncEmitted();
  }
}

}  // namespace quillmarsh::pipeline
