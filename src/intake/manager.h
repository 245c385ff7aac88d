// The intake manager: owns every intake session of the headless API, hands
// each new one a port from the configured range, holds the number of
// sessions to the limit, and ends sessions whose lifetime has run out (a
// pass every 5 seconds, so a session lives at most its lifetime plus 5 s).
//
//   auto mgr = intake::NewManager(intake::ConfigFromEnv(), {catalog, inventory, threats});
//   auto view = mgr->Create(std::nullopt);      // default lifetime
//   // the client sends lines to view->host:view->port, then:
//   auto out = mgr->Finalize(view->id, req);   // LEEF and/or ECS text
//   mgr->Close();                               // at shutdown
//
// Ownership: made with NewManager and shared; sessions refer back to it
// without keeping it alive. Destroying it closes it.
// Thread-safe: every method may be called concurrently. Its lock guards the
// session and port maps only, and is taken before any session's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "intake/config.h"
#include "intake/errors.h"
#include "intake/finalize.h"
#include "intake/session.h"

namespace quillmarsh::taxonomy {
class Catalog;
}
namespace quillmarsh::enrich {
class Inventory;
class ThreatIntel;
}  // namespace quillmarsh::enrich
namespace quillmarsh::receiver {
class TCPListener;
}

namespace quillmarsh::intake {

// Shared read-only with every session's pipeline; each may be absent.
struct ManagerDeps {
  std::shared_ptr<taxonomy::Catalog> Taxonomy;
  std::shared_ptr<enrich::Inventory> Inventory;
  std::shared_ptr<enrich::ThreatIntel> ThreatIntel;
};

// How often lapsed sessions are looked for.
inline constexpr std::chrono::seconds kExpiryTick{5};

// "host:port", with an IPv6 host in brackets: "[::1]:9200".
std::string joinBindAddr(std::string_view host, int64_t port);

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Use NewManager, which also starts the expiry task.
  Manager(Config cfg, ManagerDeps deps);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A new listening session; ttl_seconds absent means the configured
  // default. Errors: ErrManagerClosed, ErrInvalidTTL (ttl of zero or less),
  // ErrTooManySessions, ErrNoPortsAvailable, or the listener's own failure
  // (a bind error) or the random source's.
  [[nodiscard]] base::Result<ListenerView> Create(std::optional<int64_t> ttl_seconds);
  // Lookups by id: ErrInvalidSessionID for an id of the wrong shape (never
  // looked up), ErrSessionNotFound for one that names no live session.
  [[nodiscard]] base::Result<ListenerView> Get(std::string_view id);
  // The view after the cancel (state "cancelled").
  [[nodiscard]] base::Result<ListenerView> Cancel(std::string_view id);
  [[nodiscard]] base::Result<FinalizeResponse> Finalize(std::string_view id,
                                                        const FinalizeRequest& req);
  // Stops the expiry task and shuts every session down; Create fails with
  // ErrManagerClosed from then on. Later calls do nothing.
  void Close();

  const Config& config() const { return cfg_; }
  const ManagerDeps& deps() const { return deps_; }

  // For sessions: frees a port reserved for a session that was never
  // registered; takes a registered session out and returns it (empty when it
  // is not in the map). With keep (a session's own run thread, which must
  // not drop it) the manager holds on to it instead until another thread
  // reclaims it: the next expiry pass, or Close.
  void releasePort(int64_t port);
  std::shared_ptr<Session> removeSession(const Session& s, bool keep = false);

 private:
  friend std::shared_ptr<Manager> NewManager(Config cfg, ManagerDeps deps);

  struct Allocation {
    int64_t port = 0;
    std::shared_ptr<receiver::TCPListener> listener;
  };
  [[nodiscard]] base::Result<Allocation> allocatePort();  // takes the lock
  [[nodiscard]] base::Result<std::shared_ptr<Session>> get(std::string_view id);
  std::vector<std::shared_ptr<Session>> snapshot();
  void expiryLoop();
  void expireDue();
  // Drops the retired sessions, joining their run threads.
  void reap();

  const Config cfg_;
  const ManagerDeps deps_;

  std::mutex mu_;  // guards sessions_ and ports_
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions_;
  std::map<int64_t, std::string> ports_;  // "" while reserved, else the holder's id
  std::vector<std::shared_ptr<Session>> retired_;

  base::Context stop_;  // cancelled once by Close
  std::once_flag close_once_;
  std::thread expiry_;
};

// Makes a manager and starts its expiry task.
std::shared_ptr<Manager> NewManager(Config cfg, ManagerDeps deps);

}  // namespace quillmarsh::intake
