// The HTTP API: one handler that serves the JSON API under /api/v1/ and, in
// the interactive modes, the embedded web page. It never touches a socket;
// the network server and the desktop window's web view put it behind their
// own transports.
//
//   ui::Config cfg;
//   cfg.Metrics = metrics;
//   cfg.AuthToken = token;          // non-empty: the protected routes need it
//   auto srv = ui::NewServer(cfg);
//   ui::Response resp = srv->Handler()(request);
//
// Thread-safe: the server is immutable after construction; every store it
// refers to guards itself, so requests may be served concurrently.
#pragma once

#include <memory>
#include <string>

#include "receiver/server.h"
#include "ui/http.h"
#include "ui/router.h"

namespace quillmarsh::taxonomy {
class Catalog;
}
namespace quillmarsh::enrich {
class Inventory;
class ThreatIntel;
}  // namespace quillmarsh::enrich
namespace quillmarsh::ops {
class Metrics;
class EventRing;
class CaptureSession;
}  // namespace quillmarsh::ops
namespace quillmarsh::intake {
class Manager;
}

namespace quillmarsh::ui {

class ListenerController;
class SettingsStore;

// Every reference may be absent; each endpoint says what it answers then.
// The server shares the stores, it does not own them alone.
struct Config {
  std::shared_ptr<taxonomy::Catalog> Taxonomy;
  std::shared_ptr<enrich::Inventory> Inventory;
  std::shared_ptr<enrich::ThreatIntel> ThreatIntel;
  std::shared_ptr<ops::Metrics> Metrics;
  std::shared_ptr<ops::EventRing> EventRing;
  std::shared_ptr<ops::CaptureSession> Capture;
  std::shared_ptr<ListenerController> Listener;
  std::shared_ptr<SettingsStore> Settings;
  receiver::Config DefaultReceiver;  // addresses and TLS files of the command line
  std::string SamplesDir;            // empty: "testdata/golden"
  bool Redact = false;               // password redaction in lab results
  bool APIOnly = false;              // headless API: no page, no interactive routes
  std::shared_ptr<intake::Manager> Intake;  // intake routes only when present
  std::string AuthToken;             // empty: no authentication
};

class Server {
 public:
  explicit Server(Config cfg);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The outer handler: the router, behind the bearer-token check when a
  // token is set. Valid as long as the Server lives.
  const ui::Handler& Handler() const { return outer_; }
  const Config& config() const { return cfg_; }

 private:
  class Endpoints;
  void registerRoutes();

  Config cfg_;
  Router router_;
  ui::Handler outer_;
};

std::shared_ptr<Server> NewServer(Config cfg);

}  // namespace quillmarsh::ui
