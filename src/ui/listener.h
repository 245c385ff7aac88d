// The interactive syslog listener: one receiver, started and stopped on
// request, feeding the shared pipeline, with the capture started and stopped
// together with it.
//
//   auto ctl = ui::NewListenerController(capture, pipe->BatchHandler());
//   ui::ListenerRequest req;
//   req.udp = "127.0.0.1:5514";
//   base::Status st = ctl->Start(req);   // waits up to 150 ms for a bind failure
//   ctl->Status().running;   // true
//   (void)ctl->Stop();       // returns once the receiver has ended
//
// Thread-safe: every method may be called concurrently; one lock guards the
// state (taken before the capture's own lock, never after it). Status never
// waits for a stopping receiver, and overlapping stops all return once the
// run has ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "ops/capture.h"
#include "receiver/server.h"

namespace quillmarsh::ui {

inline const base::Error ErrListenerRunning = base::Error::Sentinel("listener already running");
inline const base::Error ErrListenerStopped = base::Error::Sentinel("listener not running");
inline const base::Error ErrNoListenerAddrs =
    base::Error::Sentinel("at least one of udp, tcp, or tls_addr is required");

// How long Start waits for the receiver to fail at once (a port taken, a TLS
// file that cannot be read) before it calls the listener started.
inline constexpr std::chrono::milliseconds kListenerStartWindow{150};

// The body of a start request.
struct ListenerRequest {
  std::string udp;
  std::string tcp;
  std::string tls_addr;
  std::string tls_cert;
  std::string tls_key;
  std::string client_ca;
  std::vector<std::string> allowlist;
};

// The receiver configuration a request names, and the request that names a
// configuration's addresses, files and allowlist.
receiver::Config ConfigFor(const ListenerRequest& req);
ListenerRequest RequestFor(const receiver::Config& cfg);

struct ListenerStatus {
  bool running = false;
  std::string udp;       // of the current or last run; omitted when empty
  std::string tcp;       // likewise
  std::string tls_addr;  // likewise
  base::Time started_at;  // the zero time before the first start; always written
  std::string last_error;  // omitted when empty
  ops::CaptureStats capture;  // all zero without a capture
};
// {"running":..., ["udp":...,] ["tcp":...,] ["tls_addr":...,] "started_at":...,
//  ["last_error":...,] "capture":{...}}
void WriteJSON(base::JsonWriter& w, const ListenerStatus& s);

class ListenerController {
 public:
  // capture may be absent (the headless API mode has none).
  ListenerController(std::shared_ptr<ops::CaptureSession> capture,
                     receiver::BatchHandler handler);
  // Stops a running listener.
  ~ListenerController();
  ListenerController(const ListenerController&) = delete;
  ListenerController& operator=(const ListenerController&) = delete;

  // ErrListenerRunning while running; ErrNoListenerAddrs without any of the
  // three addresses. Otherwise starts the capture (discarding its events)
  // and the receiver, and waits up to kListenerStartWindow: a receiver that
  // fails within it is stopped, its error becomes the last error and is
  // returned; one that lives through it counts as started, and a later
  // failure shows only in Status.
  [[nodiscard]] base::Status Start(const ListenerRequest& req);
  // ErrListenerStopped when nothing runs. Otherwise ends the run, waits for
  // the receiver to finish (no time limit) and stops the capture.
  [[nodiscard]] base::Status Stop();
  ListenerStatus Status() const;
  bool Running() const;

  // The address a running endpoint ("udp", "tcp", "tls") is bound to, such
  // as "127.0.0.1:40123" for "127.0.0.1:0"; empty when none.
  std::string LocalAddr(std::string_view endpoint) const;

 private:
  // One start's receiver and what its run task reports.
  struct Run;

  const std::shared_ptr<ops::CaptureSession> capture_;
  const receiver::BatchHandler handler_;

  mutable std::mutex mu_;  // guards every member below
  std::shared_ptr<Run> run_;  // current or last run
  receiver::Config config_;   // of the current or last run
  base::Time started_;
  bool running_ = false;
  std::string last_error_;
};

std::shared_ptr<ListenerController> NewListenerController(
    std::shared_ptr<ops::CaptureSession> capture, receiver::BatchHandler handler);

}  // namespace quillmarsh::ui
