#include "ui/server.h"

#include <utility>

#include "base/resources.h"
#include "base/strings.h"
#include "ui/endpoints.h"
#include "ui/json_io.h"

namespace quillmarsh::ui {

Server::Server(Config cfg) : cfg_(std::move(cfg)) {
  if (cfg_.SamplesDir.empty()) cfg_.SamplesDir = "testdata/golden";
  registerRoutes();
  if (cfg_.AuthToken.empty()) {
    outer_ = [this](const Request& req) { return router_.Serve(req); };
    return;
  }
  // The token is checked ahead of the router, by the same path rules the
  // router matches with, so a protected path is refused whether or not a
  // route exists for it, and no spelling of a path reaches a protected
  // handler unchecked.
  outer_ = [this](const Request& req) {
    if (pathRequiresAuth(SplitTarget(req.target).path) &&
        !checkBearer(req.Header("Authorization"), cfg_.AuthToken)) {
      Response r = writeJSONError(401, "unauthorized");
      r.Set("WWW-Authenticate", "Bearer");
      return r;
    }
    return router_.Serve(req);
  };
}

void Server::registerRoutes() {
  const Config& c = cfg_;
  auto route = [&](std::string_view pattern, Response (*h)(const Config&, const Request&)) {
    router_.Handle(pattern, [&c, h](const Request& req, const PathParams&) { return h(c, req); });
  };
  route("/api/v1/health", handleHealth);
  route("/api/v1/parse", handleParse);
  route("/api/v1/parse/file", handleParseFile);
  route("/api/v1/metrics", handleMetrics);
  route("/api/v1/listener/status", handleListenerStatus);
  route("/api/v1/listener/start", handleListenerStart);
  route("/api/v1/listener/stop", handleListenerStop);
  route("/api/v1/parse/push", handleParsePush);
  route("/api/v1/siem/settings", handleSIEMSettings);
  route("/api/v1/siem/test/splunk", handleSIEMTestSplunk);
  route("/api/v1/siem/test/elastic", handleSIEMTestElastic);
  // The intake routes exist only with an intake manager (the headless API);
  // without one their paths answer 404 (and, with a token, 401 first, as
  // every protected path does). Bound to their methods: any other gets 405.
  if (c.Intake) {
    using IntakeHandler = Response (*)(const Config&, const Request&, const PathParams&);
    auto intake = [&](std::string_view method, std::string_view pattern, IntakeHandler h) {
      router_.HandleMethod(method, pattern,
                           [&c, h](const Request& req, const PathParams& p) { return h(c, req, p); });
    };
    intake("POST", "/api/v1/intake/listeners", handleIntakeCreate);
    intake("GET", "/api/v1/intake/listeners/{id}", handleIntakeGet);
    intake("POST", "/api/v1/intake/listeners/{id}/cancel", handleIntakeCancel);
    intake("POST", "/api/v1/intake/listeners/{id}/finalize", handleIntakeFinalize);
  }
  if (c.APIOnly) return;
  route("/api/v1/events", handleEvents);
  route("/api/v1/samples", handleSamples);
  route("/api/v1/config", handleConfig);
  route("/api/v1/capture/export", handleCaptureExport);
  route("/api/v1/capture/events", handleCaptureEvents);
  route("/api/v1/capture/push", handleCapturePush);
  router_.Handle("/static/", [](const Request& req, const PathParams&) { return serveStatic(req); });
  router_.Handle("/", [](const Request& req, const PathParams&) { return handleIndex(req); });
}

namespace {

std::string_view contentTypeFor(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (name.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

Response serveResource(std::string_view name, std::string_view data) {
  Response r;
  r.Set("Content-Type", std::string(contentTypeFor(name)));
  r.Set("X-Content-Type-Options", "nosniff");
  r.body = std::string(data);
  return r;
}

}  // namespace

Response handleIndex(const Request& req) {
  Target t = SplitTarget(req.target);
  if (t.path != "/") return PlainError(404, "404 page not found");
  std::optional<std::string_view> page = resources::find("static/index.html");
  if (!page) return PlainError(500, "open static/index.html: file does not exist");
  Response r;
  r.Set("Content-Type", "text/html; charset=utf-8");
  r.body = std::string(*page);
  return r;
}

Response serveStatic(const Request& req) {
  if (req.method != "GET" && req.method != "HEAD") return methodNotAllowed();
  std::string path;
  if (!PercentDecode(SplitTarget(req.target).path, path, false)) {
    return PlainError(400, "invalid URL escape");
  }
  // The router hands over paths below /static/ only, already clean.
  std::string rel = path.substr(std::string_view("/static/").size());
  bool dir = rel.empty() || rel.back() == '/';
  std::string name = "static/" + rel;
  if (!dir) {
    if (std::optional<std::string_view> data = resources::find(name)) {
      return serveResource(name, *data);
    }
    // A directory asked for without its slash: send the client to it, so
    // relative links inside its page resolve.
    if (resources::find(name + "/index.html")) {
      Response r;
      r.status = 301;
      std::string last = rel.substr(rel.rfind('/') + 1);
      r.Set("Location", last + "/");
      return r;
    }
    return PlainError(404, "404 page not found");
  }
  if (std::optional<std::string_view> index = resources::find(name + "index.html")) {
    return serveResource("index.html", *index);
  }
  // Directories without a page are not listed.
  return PlainError(404, "404 page not found");
}

std::shared_ptr<Server> NewServer(Config cfg) { return std::make_shared<Server>(std::move(cfg)); }

}  // namespace quillmarsh::ui
