// The network side of the API: an HTTP/1.1 server (GNU libmicrohttpd) that
// turns each request into a ui::Request, runs the API handler on a worker
// thread and writes the ui::Response back. It holds no logic of its own
// beyond the transport's limits.
//
//   auto srv = ui::HTTPServer::Start("127.0.0.1:8080", server->Handler(), {});
//   if (!srv) { base::Logf("ui server: {}", srv.error().message()); ... }
//   ...
//   (*srv)->Shutdown(std::chrono::seconds(5));   // or std::nullopt: no limit
//
// Connections are served by a few I/O threads (epoll); a handler runs on a
// pool of worker threads that grows on demand, so slow requests (a push may
// take tens of seconds) never hold up health checks or the page's polling.
//
// Thread-safe: Start and Shutdown are called by the owner; everything else
// runs on the server's own threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ui/http.h"

namespace quillmarsh::ui {

struct HTTPServerOptions {
  // Largest request body read; a larger one is answered 413 before it is read.
  size_t max_body_bytes = size_t{64} << 20;
  // Room per connection for the request line and headers; a request that
  // needs more is refused by the transport (431).
  size_t max_header_bytes = 64 << 10;
  // Connections served at once; further ones are refused at accept.
  unsigned max_connections = 8192;
  // A connection idle (keep-alive, or a client that stopped sending) this
  // long is closed.
  std::chrono::seconds idle_timeout{60};
  unsigned io_threads = 2;
  // Handlers run at once at most; more requests wait for a free worker.
  unsigned max_workers = 64;
};

class HTTPServer {
 public:
  // Binds addr ("host:port"; port 0 picks a free one) and starts serving.
  // Fails with the bind error, as "listen tcp 127.0.0.1:8080: bind: ...".
  [[nodiscard]] static base::Result<std::unique_ptr<HTTPServer>> Start(
      std::string_view addr, Handler handler, HTTPServerOptions opts = {});

  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // The bound address, e.g. "127.0.0.1:40123".
  const std::string& Addr() const;

  // Stops accepting connections, waits for the running handlers (at most
  // `grace` when given), then closes every connection. Returns false when
  // handlers were still running at the deadline; those are cut off when the
  // process exits. Idempotent.
  bool Shutdown(std::optional<std::chrono::milliseconds> grace);

  struct Impl;

 private:
  explicit HTTPServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmarsh::ui
