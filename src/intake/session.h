// One intake session: a TCP syslog listener on a port the manager picked,
// feeding a pipeline and a capture of its own, until the client finalizes or
// cancels it or its lifetime runs out. Nothing it receives reaches the
// program's shared counters, sinks, live ring or dead-letter file.
//
// Sessions are made and driven by the Manager (manager.h); the HTTP API never
// holds one directly.
//
// Lifetime: a Session is shared between the manager's map and the requests
// working on it. Its run thread holds no reference (a thread cannot join
// itself); the destructor ends the run and joins the thread, and a session
// that its own run thread takes out of the manager is handed to the manager
// to be reclaimed on another thread.
//
// Thread-safe: every method may be called concurrently. Lock order: the
// manager's lock before a session's lock; no session method takes the
// manager's lock while holding its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "intake/budget.h"
#include "intake/finalize.h"

namespace quillmarsh::receiver {
class Server;
class TCPListener;
}  // namespace quillmarsh::receiver
namespace quillmarsh::ops {
class CaptureSession;
}
namespace quillmarsh::pipeline {
class Pipeline;
}

namespace quillmarsh::intake {

class Manager;

// The session as clients see it.
struct ListenerView {
  std::string id;
  std::string host;
  int64_t port = 0;
  std::string state;  // "listening", "expired", "cancelled" or "finalized"
  int64_t bytes = 0;
  int64_t line_count = 0;  // events the session's capture holds
  int64_t connection_count = 0;
  std::optional<base::Time> last_received_at;  // absent before the first accepted line
  base::Time expires_at;
};

// {"id", "host", "port", "state", "bytes", "line_count", "connection_count",
//  ["last_received_at",] "expires_at"}
void WriteJSON(base::JsonWriter& w, const ListenerView& v);

// How long a new session waits for its receiver to fail at once before it
// counts as listening.
inline constexpr std::chrono::milliseconds kSessionStartWindow{150};
// How long stopping a session waits for its receiver to end.
inline constexpr std::chrono::seconds kSessionStopWait{5};

class Session : public std::enable_shared_from_this<Session> {
 public:
  enum class State { kListening, kExpired, kCancelled, kFinalized };

  // Starts a session on a listener already bound to `port` and waits up to
  // kSessionStartWindow: a receiver that ends within it (a bind that failed
  // after all) is an error, and its port is the caller's to free.
  [[nodiscard]] static base::Result<std::shared_ptr<Session>> New(
      const std::shared_ptr<Manager>& mgr, int64_t port,
      std::shared_ptr<receiver::TCPListener> listener, std::chrono::seconds lifetime);

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& id() const { return id_; }
  int64_t port() const { return port_; }

  ListenerView view() const;
  // Listening or expired: becomes cancelled, its capture is emptied and it
  // leaves the manager. Cancelled already: nothing happens. Finalized:
  // ErrInvalidState.
  [[nodiscard]] base::Status cancelSession();
  // Stops the listener and exports the capture (finalize.h). Cancelled:
  // ErrInvalidState. Whatever the outcome, the session leaves the manager.
  [[nodiscard]] base::Result<FinalizeResponse> finalize(const FinalizeRequest& req);
  // Whether a listening session's time is up at `now`.
  bool due(const base::Time& now) const;
  // Ends a listening session whose time is up; other states are left alone.
  void expire();
  // Stops the listener and leaves the manager (the manager is closing).
  void forceShutdown();
  // Stops the listener and frees the port of a session never registered.
  void discard();
  // Under the session's lock: registers the session if it still listens.
  // Called by the manager with its own lock held.
  bool registerIfListening();

 private:
  Session(const std::shared_ptr<Manager>& mgr, std::string id, int64_t port,
          std::chrono::seconds lifetime);

  // The receiver run, on the session's own thread.
  void run();
  // Stops the receiver once; later calls return at once.
  void stopListener();
  // from_run: called on the run thread, which must not drop the reference.
  void removeFromManager(bool from_run = false);
  static const char* stateName(State s);

  const std::weak_ptr<Manager> mgr_;
  const std::string id_;
  const int64_t port_;
  const std::string host_;
  const int64_t max_line_bytes_;

  std::shared_ptr<ops::CaptureSession> capture_;
  std::shared_ptr<pipeline::Pipeline> pipe_;
  std::unique_ptr<receiver::Server> server_;
  ByteBudget budget_;

  mutable std::mutex mu_;  // guards state_, expires_, stop_armed_
  State state_ = State::kListening;
  base::Time expires_;
  bool stop_armed_ = false;  // the receiver may still be stopped (once)

  std::mutex finalize_mu_;  // one finalize at a time

  base::Context run_ctx_;  // cancelling it ends the receiver
  // The run's result, posted once by the run thread.
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  base::Status run_result_;
  std::thread thread_;

  std::atomic<int32_t> connections_{0};
  std::atomic<int64_t> last_received_ns_{kNeverReceived};
  std::atomic<bool> registered_{false};

  static constexpr int64_t kNeverReceived = INT64_MIN;
};

}  // namespace quillmarsh::intake
