#include "intake/manager.h"

#include <algorithm>
#include <utility>

#include "base/time.h"
#include "intake/id.h"
#include "receiver/listener.h"

namespace quillmarsh::intake {

namespace {

// Ports above this cannot exist; scanning past it would only spin.
constexpr int64_t kHighestPort = 65535;

}  // namespace

std::string joinBindAddr(std::string_view host, int64_t port) {
  if (host.empty()) host = "127.0.0.1";
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(std::to_string(port));
}

Manager::Manager(Config cfg, ManagerDeps deps) : cfg_(std::move(cfg)), deps_(std::move(deps)) {}

Manager::~Manager() { Close(); }

std::shared_ptr<Manager> NewManager(Config cfg, ManagerDeps deps) {
  auto m = std::make_shared<Manager>(std::move(cfg), std::move(deps));
  // The task holds no reference: Close (at the latest from the destructor)
  // ends and joins it before the manager goes.
  m->expiry_ = std::thread([raw = m.get()] { raw->expiryLoop(); });
  return m;
}

void Manager::expiryLoop() {
  while (!stop_.WaitFor(kExpiryTick)) expireDue();
}

void Manager::expireDue() {
  reap();
  const base::Time now = base::Time::Now().UTC();
  for (const std::shared_ptr<Session>& s : snapshot()) {
    if (s->due(now)) s->expire();
  }
}

void Manager::reap() {
  std::vector<std::shared_ptr<Session>> gone;
  {
    std::lock_guard lock(mu_);
    gone.swap(retired_);
  }
  // Destroyed here, outside the lock: a session's destructor joins its run
  // thread, which may be about to take this lock.
}


std::vector<std::shared_ptr<Session>> Manager::snapshot() {
  std::vector<std::shared_ptr<Session>> out;
  std::lock_guard lock(mu_);
  out.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) out.push_back(s);
  return out;
}

base::Result<ListenerView> Manager::Create(std::optional<int64_t> ttl_seconds) {
  if (stop_.Cancelled()) return base::Fail(ErrManagerClosed);
  std::chrono::seconds lifetime = cfg_.DefaultTTL;
  if (ttl_seconds) {
    if (*ttl_seconds <= 0) return base::Fail(ErrInvalidTTL);
    lifetime = std::min(std::chrono::seconds(*ttl_seconds), kMaxTTL);
  }
  {
    std::lock_guard lock(mu_);
    if (stop_.Cancelled()) return base::Fail(ErrManagerClosed);
    if (static_cast<int64_t>(sessions_.size()) >= cfg_.MaxSessions) {
      return base::Fail(ErrTooManySessions);
    }
  }

  base::Result<Allocation> alloc = allocatePort();
  if (!alloc) return base::Fail(alloc.error());

  base::Result<std::shared_ptr<Session>> made =
      Session::New(shared_from_this(), alloc->port, alloc->listener, lifetime);
  if (!made) {
    alloc->listener->Close();  // a no-op once a receiver took the socket over
    releasePort(alloc->port);
    return base::Fail(made.error());
  }
  std::shared_ptr<Session> s = std::move(*made);

  std::optional<base::Error> refused;
  {
    std::lock_guard lock(mu_);
    if (stop_.Cancelled()) {
      refused = ErrManagerClosed;
    } else if (static_cast<int64_t>(sessions_.size()) >= cfg_.MaxSessions) {
      refused = ErrTooManySessions;
    } else if (s->registerIfListening()) {
      sessions_[s->id()] = s;
      ports_[s->port()] = s->id();
    } else {
      refused = base::Error("intake listener stopped before ready");
    }
  }
  if (refused) {
    // Stopping waits for the receiver, so it happens outside the lock.
    s->discard();
    return base::Fail(*refused);
  }
  return s->view();
}

base::Result<Manager::Allocation> Manager::allocatePort() {
  std::lock_guard lock(mu_);
  const int64_t last = std::min(cfg_.PortMax, kHighestPort);
  for (int64_t port = cfg_.PortMin; port <= last; ++port) {
    if (ports_.contains(port)) continue;
    auto l = receiver::TCPListener::Listen(joinBindAddr(cfg_.BindHost, port));
    if (!l) continue;  // held by another process, or not a port at all
    ports_[port] = "";
    return Allocation{port, std::move(*l)};
  }
  return base::Fail(ErrNoPortsAvailable);
}

base::Result<std::shared_ptr<Session>> Manager::get(std::string_view id) {
  if (!validSessionID(id)) return base::Fail(ErrInvalidSessionID);
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return base::Fail(ErrSessionNotFound);
  return it->second;
}

base::Result<ListenerView> Manager::Get(std::string_view id) {
  base::Result<std::shared_ptr<Session>> s = get(id);
  if (!s) return base::Fail(s.error());
  return (*s)->view();
}

base::Result<ListenerView> Manager::Cancel(std::string_view id) {
  base::Result<std::shared_ptr<Session>> s = get(id);
  if (!s) return base::Fail(s.error());
  if (base::Status st = (*s)->cancelSession(); !st) return base::Fail(st.error());
  return (*s)->view();
}

base::Result<FinalizeResponse> Manager::Finalize(std::string_view id, const FinalizeRequest& req) {
  base::Result<std::shared_ptr<Session>> s = get(id);
  if (!s) return base::Fail(s.error());
  return (*s)->finalize(req);
}

void Manager::Close() {
  std::call_once(close_once_, [this] {
    stop_.Cancel();
    if (expiry_.joinable()) {
      // A pass of the expiry task may itself drop the last reference to the
      // manager; it cannot join itself.
      if (expiry_.get_id() == std::this_thread::get_id()) {
        expiry_.detach();
      } else {
        expiry_.join();
      }
    }
    for (const std::shared_ptr<Session>& s : snapshot()) s->forceShutdown();
    // A destroying manager is no longer found by its sessions, so anything
    // they could not take out themselves goes here.
    std::map<std::string, std::shared_ptr<Session>, std::less<>> rest;
    {
      std::lock_guard lock(mu_);
      rest.swap(sessions_);
      ports_.clear();
    }
    rest.clear();
    // Every run thread is joined before Close returns, so none outlives the
    // program's way out.
    reap();
  });
}

void Manager::releasePort(int64_t port) {
  std::lock_guard lock(mu_);
  auto it = ports_.find(port);
  if (it != ports_.end() && it->second.empty()) ports_.erase(it);
}

std::shared_ptr<Session> Manager::removeSession(const Session& s, bool keep) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(s.id());
  if (it == sessions_.end() || it->second.get() != &s) return nullptr;
  std::shared_ptr<Session> gone = std::move(it->second);
  sessions_.erase(it);
  auto p = ports_.find(s.port());
  if (p != ports_.end() && p->second == s.id()) ports_.erase(p);
  if (keep) {
    retired_.push_back(std::move(gone));
    return nullptr;
  }
  return gone;  // the caller drops it, after the lock is released
}

}  // namespace quillmarsh::intake
