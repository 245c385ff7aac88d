// Start-up wiring: the long-lived objects every run mode shares, built once
// by bootstrap from the command line, and closed once on the way out.
//
//   auto a = app::bootstrap(flags);
//   if (!a) { base::Logf("bootstrap: {}", a.error().message()); return 1; }
//   ...
//   (*a)->close();
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/flags.h"
#include "base/context.h"
#include "base/error.h"
#include "receiver/server.h"

namespace quillmarsh::taxonomy {
class Catalog;
}
namespace quillmarsh::enrich {
class Inventory;
class ThreatIntel;
}  // namespace quillmarsh::enrich
namespace quillmarsh::ops {
class Metrics;
class DLQ;
class ShadowWriter;
class EventRing;
class CaptureSession;
}  // namespace quillmarsh::ops
namespace quillmarsh::forwarder {
class Multi;
}
namespace quillmarsh::pipeline {
class Pipeline;
}
namespace quillmarsh::intake {
class Manager;
}
namespace quillmarsh::ui {
class ListenerController;
class SettingsStore;
class Server;
}  // namespace quillmarsh::ui

namespace quillmarsh::app {

// Everything made at start-up lives until the process exits and is shared
// by reference; each object guards itself.
struct App {
  std::shared_ptr<taxonomy::Catalog> cat;
  std::shared_ptr<enrich::Inventory> inv;
  std::shared_ptr<enrich::ThreatIntel> ti;  // only with -ti-ips
  std::shared_ptr<ops::Metrics> metrics;
  std::shared_ptr<ops::DLQ> dlq;
  std::shared_ptr<ops::ShadowWriter> shadow;
  std::shared_ptr<ops::EventRing> ring;          // interactive modes
  std::shared_ptr<ops::CaptureSession> capture;  // interactive modes
  std::shared_ptr<forwarder::Multi> sinks;
  std::shared_ptr<pipeline::Pipeline> pipe;
  // The modes that serve the HTTP API (browser, desktop, headless API):
  std::shared_ptr<ui::ListenerController> listenerCtrl;
  std::shared_ptr<ui::SettingsStore> settings;
  std::shared_ptr<ui::Server> uiSrv;
  std::shared_ptr<intake::Manager> intakeMgr;  // headless API only
  receiver::Config defaultRecv;
  bool interactive = false;

  // Closes the shadow file (and, in the modes that have them, the intake
  // manager) on the normal way out.
  void close();
};

inline constexpr int64_t kDLQMaxSize = 52428800;
inline constexpr int64_t kRingCapacity = 500;
inline constexpr int64_t kCaptureMaxEvents = 10000;

[[nodiscard]] base::Result<std::unique_ptr<App>> bootstrap(const flags& f);

// "a,b" -> {"a", "b"}; pieces exactly as written, "" -> {""}.
std::vector<std::string> splitOption(std::string_view text);

// The counter line logged at shutdown: "map[dropped:0 emitted:12 ...]".
std::string formatMetrics(const ops::Metrics& m);

// Waits for ctx to end, then logs "metrics: map[...]".
void metricsTask(const base::Context& ctx, std::shared_ptr<ops::Metrics> m);

// The headless collector: runs the receivers until ctx ends. Returns the
// process exit status.
int runCollector(App& a, const flags& f, const base::Context& ctx);

// The end of bootstrap for the modes that serve the HTTP API: settings
// store, listener controller and API server.
[[nodiscard]] base::Status bootstrapAPI(App& a);

// Stops the interactive listener when it runs; a stop error is logged.
void stopListener(App& a);

// "" -> "127.0.0.1:8080", "9090" -> "127.0.0.1:9090", ":9090" ->
// "127.0.0.1:9090", anything else unchanged.
std::string normalizeUIAddr(std::string_view addr);

// The browser interface and the headless API: serve the API until ctx ends,
// then stop the listener and the server. Return the process exit status.
int runBrowser(App& a, const flags& f, const base::Context& ctx);
int runHeadlessAPI(App& a, const flags& f, const base::Context& ctx);

}  // namespace quillmarsh::app
