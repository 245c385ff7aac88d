// The modes that serve the HTTP API: the browser interface (-ui) and the
// token-protected headless API (-no-ui -http), and the objects only they
// need, made at the end of bootstrap.
#include <cstdlib>
#include <thread>

#include "app/app.h"
#include "base/log.h"
#include "intake/config.h"
#include "intake/manager.h"
#include "pipeline/pipeline.h"
#include "ui/guard.h"
#include "ui/http_server.h"
#include "ui/listener.h"
#include "ui/server.h"
#include "ui/settings.h"

namespace quillmarsh::app {

namespace {

// How long open requests may run on after SIGTERM in the headless API mode.
constexpr std::chrono::seconds kAPIShutdownGrace{5};

// Starts the listener with the command line's receiver addresses, when there
// are any (headless API).
base::Status startHeadlessListener(App& a) {
  const receiver::Config& rc = a.defaultRecv;
  if (!a.listenerCtrl || (rc.UDPAddr.empty() && rc.TCPAddr.empty() && rc.TLSAddr.empty())) {
    return base::Ok();
  }
  return a.listenerCtrl->Start(ui::RequestFor(rc));
}

}  // namespace

void stopListener(App& a) {
  if (!a.listenerCtrl || !a.listenerCtrl->Running()) return;
  if (base::Status st = a.listenerCtrl->Stop(); !st) {
    base::Logf("stop listener: {}", st.error().message());
  }
}

base::Status bootstrapAPI(App& a) {
  ui::Config cfg;
  std::string token;
  if (!a.interactive) {
    const char* env = std::getenv("QUILLMARSH_AUTH_TOKEN");
    token = env == nullptr ? "" : env;
    if (token.empty()) return base::Fail("QUILLMARSH_AUTH_TOKEN is required for headless API mode");
  }
  auto settings = ui::LoadSettingsStore("", a.defaultRecv.UDPAddr, a.defaultRecv.TCPAddr);
  if (!settings) return base::Fail(settings.error());
  a.settings = std::move(*settings);
  a.listenerCtrl = ui::NewListenerController(a.capture, a.pipe->BatchHandler());

  if (!a.interactive) {
    a.intakeMgr = intake::NewManager(intake::ConfigFromEnv(), {a.cat, a.inv, a.ti});
  }

  cfg.Taxonomy = a.cat;
  cfg.Inventory = a.inv;
  cfg.ThreatIntel = a.ti;
  cfg.Metrics = a.metrics;
  cfg.EventRing = a.ring;    // absent in the headless API
  cfg.Capture = a.capture;   // likewise
  cfg.Listener = a.listenerCtrl;
  cfg.Settings = a.settings;
  cfg.DefaultReceiver = a.defaultRecv;
  cfg.Redact = true;
  cfg.APIOnly = !a.interactive;
  cfg.Intake = a.intakeMgr;  // absent in the interactive modes
  cfg.AuthToken = std::move(token);
  a.uiSrv = ui::NewServer(std::move(cfg));
  return base::Ok();
}

std::string normalizeUIAddr(std::string_view addr) {
  if (addr.empty()) return "127.0.0.1:8080";
  if (addr.find(':') == std::string_view::npos) return "127.0.0.1:" + std::string(addr);
  if (addr.front() == ':') return "127.0.0.1" + std::string(addr);
  return std::string(addr);
}

int runHeadlessAPI(App& a, const flags& f, const base::Context& ctx) {
  std::thread metrics([ctx, m = a.metrics] { metricsTask(ctx, m); });
  std::string addr = normalizeUIAddr(f.httpAddr);
  base::Logf("QuillMarsh headless API starting on http://{} (formats={})", addr, f.formats);
  auto server = ui::HTTPServer::Start(addr, a.uiSrv->Handler());
  if (!server) base::Logf("http server: {}", server.error().message());
  if (base::Status st = startHeadlessListener(a); !st) {
    base::Logf("listener start: {}", st.error().message());
  }
  ctx.Wait();
  stopListener(a);
  // Requests still running after the grace period are cut off by the exit:
  // the server is let go rather than destroyed, which would wait for them.
  if (server && !(*server)->Shutdown(kAPIShutdownGrace)) {
    base::Logf("http server: requests still running after {}s are cut off", kAPIShutdownGrace.count());
    (void)server->release();
  }
  metrics.join();
  a.close();
  return 0;
}

int runBrowser(App& a, const flags& f, const base::Context& ctx) {
  base::Logf("QuillMarsh starting (formats={})", f.formats);
  std::thread metrics([ctx, m = a.metrics] { metricsTask(ctx, m); });
  std::string addr = normalizeUIAddr(f.uiAddr);
  base::Logf("Parser UI http://{}", addr);
  // Without a token, the page's routes are guarded against other web sites
  // instead.
  ui::Handler h = ui::GuardLocalOrigin(a.uiSrv->Handler(), ui::isLoopbackListenAddr(addr));
  auto server = ui::HTTPServer::Start(addr, std::move(h));
  if (!server) base::Logf("ui server: {}", server.error().message());
  ctx.Wait();
  stopListener(a);
  if (server) (void)(*server)->Shutdown(std::nullopt);
  metrics.join();
  a.close();
  return 0;
}

}  // namespace quillmarsh::app
