#include "intake/session.h"

#include <system_error>
#include <utility>
#include <vector>

#include "intake/errors.h"
#include "intake/id.h"
#include "intake/manager.h"
#include "ops/capture.h"
#include "pipeline/pipeline.h"
#include "receiver/listener.h"
#include "receiver/server.h"

namespace quillmarsh::intake {

void WriteJSON(base::JsonWriter& w, const ListenerView& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("host", v.host);
  w.Member("port", v.port);
  w.Member("state", v.state);
  w.Member("bytes", v.bytes);
  w.Member("line_count", v.line_count);
  w.Member("connection_count", v.connection_count);
  if (v.last_received_at) {
    w.Key("last_received_at");
    w.Timestamp(*v.last_received_at, -1);
  }
  w.Key("expires_at");
  w.Timestamp(v.expires_at, -1);
  w.EndObject();
}

const char* Session::stateName(State s) {
  switch (s) {
    case State::kListening: return "listening";
    case State::kExpired: return "expired";
    case State::kCancelled: return "cancelled";
    case State::kFinalized: return "finalized";
  }
  return "unknown";
}

Session::Session(const std::shared_ptr<Manager>& mgr, std::string id, int64_t port,
                 std::chrono::seconds lifetime)
    : mgr_(mgr),
      id_(std::move(id)),
      port_(port),
      host_(mgr->config().AdvertiseHost),
      max_line_bytes_(mgr->config().MaxLineBytes),
      budget_(mgr->config().MaxLineBytes, mgr->config().MaxSessionBytes),
      expires_(base::Time::Now().UTC().Add(lifetime)) {}

base::Result<std::shared_ptr<Session>> Session::New(const std::shared_ptr<Manager>& mgr,
                                                    int64_t port,
                                                    std::shared_ptr<receiver::TCPListener> listener,
                                                    std::chrono::seconds lifetime) {
  base::Result<std::string> id = generateSessionID();
  if (!id) return base::Fail(id.error());
  std::shared_ptr<Session> s(new Session(mgr, std::move(*id), port, lifetime));

  const ManagerDeps& deps = mgr->deps();
  s->capture_ = ops::NewCaptureSession(deps.Taxonomy, 0);
  s->capture_->Start();
  pipeline::Config pc;
  pc.Taxonomy = deps.Taxonomy;
  pc.Inventory = deps.Inventory;
  pc.ThreatIntel = deps.ThreatIntel;
  pc.Capture = s->capture_;
  pc.Formats = {"leef", "ecs"};
  pc.RedactPassword = true;
  s->pipe_ = pipeline::New(std::move(pc));

  receiver::Config rc;
  rc.TCPListener = std::move(listener);
  // One byte more than a line may hold: the receiver cuts longer lines to
  // this size, so every over-long line still arrives longer than the limit
  // and is dropped whole below, instead of arriving cut to exactly the limit
  // and passing as a complete line. Memory per connection stays bounded by
  // the same figure.
  rc.MaxMessage = s->max_line_bytes_ < INT64_MAX ? s->max_line_bytes_ + 1 : INT64_MAX;
  Session* raw = s.get();
  rc.OnConnect = [raw](const std::string&) { raw->connections_.fetch_add(1); };
  rc.OnDisconnect = [raw](const std::string&) { raw->connections_.fetch_sub(1); };
  // The limit check runs on the connection's thread before the pipeline, so
  // the lines of one connection keep their order, and dropped lines leave no
  // trace at all.
  receiver::BatchHandler handler = [raw](std::vector<receiver::Envelope>& batch) {
    size_t kept = 0;
    for (receiver::Envelope& env : batch) {
      if (!raw->budget_.Admit(static_cast<int64_t>(env.Payload.size()))) continue;
      raw->last_received_ns_.store(base::Time::Now().UnixNano());
      if (&batch[kept] != &env) batch[kept] = std::move(env);
      ++kept;
    }
    batch.resize(kept);
    if (!batch.empty()) raw->pipe_->HandleBatch(batch);
  };
  s->server_ = receiver::NewServer(std::move(rc), std::move(handler));

  {
    std::lock_guard lock(s->mu_);
    s->stop_armed_ = true;
  }
  try {
    s->thread_ = std::thread(&Session::run, raw);
  } catch (const std::system_error& e) {
    s->capture_->Stop();
    return base::Fail(std::string("intake listener: ") + e.what());
  }

  std::unique_lock lock(s->done_mu_);
  if (!s->done_cv_.wait_for(lock, kSessionStartWindow, [&] { return s->done_; })) return s;
  base::Status result = s->run_result_;
  lock.unlock();
  s->stopListener();
  if (!result) return base::Fail(result.error());
  return base::Fail("intake listener stopped before ready");
}

Session::~Session() {
  run_ctx_.Cancel();
  if (!thread_.joinable()) return;
  // The run thread holds no reference to its session, so this runs there
  // only if the run thread drops the last reference to a manager that was
  // never closed, which then discards its sessions; a thread cannot join
  // itself, and it touches nothing of the session afterwards.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void Session::run() {
  base::Status st = server_->Run(run_ctx_);
  // Run returns at once when the endpoint fails to start; nothing else runs
  // then, but the context is ended anyway so nothing is left waiting on it.
  run_ctx_.Cancel();
  {
    std::lock_guard lock(done_mu_);
    run_result_ = st;
    done_ = true;
  }
  done_cv_.notify_all();

  bool was_listening = false;
  {
    std::lock_guard lock(mu_);
    if (state_ == State::kListening) {
      state_ = State::kExpired;
      was_listening = true;
    }
  }
  if (capture_->Active()) capture_->Stop();
  // Cancel, finalize and expiry change the state before they stop the run;
  // a run that ends while still listening failed on its own or was shut
  // down, and the session must not stay listed.
  if (was_listening && registered_.load()) removeFromManager(true);
}

void Session::stopListener() {
  {
    std::lock_guard lock(mu_);
    if (!stop_armed_) return;
    stop_armed_ = false;
  }
  run_ctx_.Cancel();
  {
    std::unique_lock lock(done_mu_);
    done_cv_.wait_for(lock, kSessionStopWait, [this] { return done_; });
  }
  if (capture_->Active()) capture_->Stop();
}

void Session::removeFromManager(bool from_run) {
  std::shared_ptr<Manager> m = mgr_.lock();
  if (!m) return;
  // The map's reference may be the last one; dropping it on the run thread
  // would make that thread join itself.
  std::shared_ptr<Session> gone = m->removeSession(*this, from_run);
}

bool Session::registerIfListening() {
  std::lock_guard lock(mu_);
  if (state_ != State::kListening) return false;
  registered_.store(true);
  return true;
}

ListenerView Session::view() const {
  ListenerView v;
  {
    std::lock_guard lock(mu_);
    v.state = stateName(state_);
    v.expires_at = expires_;
  }
  v.id = id_;
  v.host = host_;
  v.port = port_;
  v.bytes = budget_.Bytes();
  v.line_count = capture_->Stats().Count;
  v.connection_count = connections_.load();
  if (int64_t ns = last_received_ns_.load(); ns != kNeverReceived) {
    v.last_received_at = base::Time::FromUnix(ns / 1000000000, ns % 1000000000);
  }
  return v;
}

bool Session::due(const base::Time& now) const {
  std::lock_guard lock(mu_);
  return state_ == State::kListening && now >= expires_;
}

void Session::expire() {
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kListening) return;
    state_ = State::kExpired;
  }
  stopListener();
  removeFromManager();
}

base::Status Session::cancelSession() {
  {
    std::lock_guard lock(mu_);
    if (state_ == State::kCancelled) return base::Ok();
    if (state_ == State::kFinalized) return base::Fail(ErrInvalidState);
    state_ = State::kCancelled;
  }
  stopListener();
  capture_->Clear();
  removeFromManager();
  return base::Ok();
}

base::Result<FinalizeResponse> Session::finalize(const FinalizeRequest& req) {
  std::lock_guard finalize_lock(finalize_mu_);
  {
    std::lock_guard lock(mu_);
    if (state_ == State::kCancelled) return base::Fail(ErrInvalidState);
    state_ = State::kFinalized;
  }
  stopListener();
  base::Result<FinalizeResponse> out = finalizeCapture(*capture_, req);
  removeFromManager();
  return out;
}

void Session::forceShutdown() {
  stopListener();
  removeFromManager();
}

void Session::discard() {
  stopListener();
  if (std::shared_ptr<Manager> m = mgr_.lock()) m->releasePort(port_);
}

}  // namespace quillmarsh::intake
