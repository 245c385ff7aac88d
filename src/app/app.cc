/*
 * Turns the parsed command line into one App whose parts share ownership of each other through
 * shared_ptr. bootstrap checks addresses first, then loads data, opens outputs, wires the pipeline
 * and fills the default receiver settings, and brings up the API last for the modes that serve it.
 * The order matters because the pipeline configuration copies the pointers as they stand at that
 * moment. formatMetrics and metricsTask report the counters once the run's context ends.
 */
#include "app/app.h"

#include "base/address.h"
#include "base/log.h"
#include "enrich/inventory.h"
#include "enrich/threat.h"
#include "forwarder/sink.h"
#include "intake/manager.h"
#include "ops/capture.h"
#include "ops/dlq.h"
#include "ops/metrics.h"
#include "ops/ring.h"
#include "ops/shadow.h"
#include "pipeline/pipeline.h"
#include "taxonomy/catalog.h"

namespace quillmarsh::app {

// Empty pieces are kept: "a,,b" gives {"a", "", "b"} and "a," gives {"a", ""}.
std::vector<std::string> splitOption(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) break;
    out.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  out.emplace_back(text.substr(start));
  return out;
}

void App::close() {
  // Sessions first: their listeners end and their ports close before the
  // process goes.
  if (intakeMgr) intakeMgr->Close();
  if (shadow) shadow->Close();
}

// On failure the half-built App is released by its unique_ptr. Once the shadow writer is stored,
// the error returns also close it explicitly, and a new early return below that point needs the
// same call.
base::Result<std::unique_ptr<App>> bootstrap(const flags& f) {
  // A port out of range fails start-up like any malformed address, before
  // anything is loaded. The HTTP addresses are checked in the form they are
  // served on, so a bare port ("-http 99999") is held to the same range.
  const std::string uiAddr = f.uiAddr.empty() ? "" : normalizeUIAddr(f.uiAddr);
  const std::string httpAddr = f.httpAddr.empty() ? "" : normalizeUIAddr(f.httpAddr);
  // The table holds pointers, so the strings it names, including the two normalized locals, must
  // outlive the loop.
  const std::pair<const std::string*, base::PortUse> addrs[] = {
      {&f.forwardAddr, base::PortUse::kDial}, {&f.udpAddr, base::PortUse::kListen},
      {&f.tcpAddr, base::PortUse::kListen},   {&f.tlsAddr, base::PortUse::kListen},
      {&uiAddr, base::PortUse::kListen},      {&httpAddr, base::PortUse::kListen}};
  for (const auto& [addr, use] : addrs) {
    // An empty address means the option is off, so it is not an error.
    if (addr->empty()) continue;
    if (auto st = base::CheckPort(*addr, use); !st) return base::Fail(st.error());
  }

  auto a = std::make_unique<App>();
  a->interactive = !f.noUI;

  auto cat = taxonomy::LoadWithFallback(f.taxonomyDir);
  if (!cat) return base::Fail(cat.error());
  a->cat = std::move(*cat);

  auto inv = enrich::LoadInventory(f.assetsFile);
  if (!inv) return base::Fail(inv.error());
  a->inv = std::move(*inv);

  // Without this guard splitOption("") would hand over one empty entry instead of none; ti stays
  // null when the option is absent.
  if (!f.tiIPs.empty()) a->ti = enrich::NewThreatIntel(splitOption(f.tiIPs));

  a->metrics = std::make_shared<ops::Metrics>();
  a->dlq = ops::NewDLQ(f.dlqFile, kDLQMaxSize);

  auto shadow = ops::NewShadowWriter(f.shadowFile);
  if (!shadow) return base::Fail(shadow.error());
  a->shadow = std::move(*shadow);

  if (a->interactive) {
    a->ring = ops::NewEventRing(kRingCapacity);
    a->capture = ops::NewCaptureSession(a->cat, kCaptureMaxEvents);
  }

  a->sinks = forwarder::NewMulti();
  if (!f.outLEEF.empty()) a->sinks->Add("leef", forwarder::NewFileSink(f.outLEEF));
  if (!f.outCEF.empty()) a->sinks->Add("cef", forwarder::NewFileSink(f.outCEF));
  if (!f.outECS.empty()) a->sinks->Add("ecs", forwarder::NewFileSink(f.outECS));
  if (!f.forwardAddr.empty()) {
    auto fwd = forwarder::NewSyslogSink("udp", f.forwardAddr);
    if (!fwd) {
      a->shadow->Close();
      return base::Fail(fwd.error());
    }
    a->sinks->Add("leef", std::move(*fwd));
  }

  // Every member copied here must already be set: assigning a->ring or a->capture later would not
  // reach the pipeline. Both are null outside interactive mode.
  pipeline::Config pc;
  pc.Taxonomy = a->cat;
  pc.Inventory = a->inv;
  pc.ThreatIntel = a->ti;
  pc.Metrics = a->metrics;
  pc.DLQ = a->dlq;
  pc.Shadow = a->shadow;
  pc.Forwarder = a->sinks;
  pc.EventRing = a->ring;
  pc.Capture = a->capture;
  pc.Formats = splitOption(f.formats);
  pc.DropPassFilter = f.dropPass;
  pc.RedactPassword = true;
  a->pipe = pipeline::New(std::move(pc));

  // A reference into the App, so these edits are what runCollector later reads.
  receiver::Config& rc = a->defaultRecv;
  rc.UDPAddr = f.udpAddr;
  rc.TCPAddr = f.tcpAddr;
  rc.TLSAddr = f.tlsAddr;
  rc.TLSCert = f.tlsCert;
  rc.TLSKey = f.tlsKey;
  rc.ClientCA = f.tlsCA;
  if (!f.allowlist.empty()) rc.Allowlist = splitOption(f.allowlist);
  // Only empty addresses get a loopback default, so an explicit one wins. Outside interactive mode
  // they stay empty, which is how runCollector notices that no receiver was asked for.
  if (a->interactive) {
    if (rc.UDPAddr.empty()) rc.UDPAddr = "127.0.0.1:5514";
    if (rc.TCPAddr.empty()) rc.TCPAddr = "127.0.0.1:5514";
  }
  if (a->interactive || !f.httpAddr.empty()) {
    if (base::Status st = bootstrapAPI(*a); !st) {
      a->shadow->Close();
      return base::Fail(st.error());
    }
  }
  return a;
}

// Counters dropped=0 and emitted=12 give "map[dropped:0 emitted:12]"; no counters give "map[]".
std::string formatMetrics(const ops::Metrics& m) {
  // std::map iterates its keys in ascending order, which is the order the
  // line promises.
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m.Snapshot()) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + std::to_string(v);
  }
  return out + "]";
}

// Holding its own shared_ptr keeps the counters alive even when runCollector detaches this thread
// and returns. The snapshot is taken after the wait, so it shows the counts at the end of the run.
void metricsTask(const base::Context& ctx, std::shared_ptr<ops::Metrics> m) {
  ctx.Wait();
  base::Logf("metrics: {}", formatMetrics(*m));
}

}  // namespace quillmarsh::app
