#include "ui/listener.h"

#include <system_error>
#include <utility>

namespace quillmarsh::ui {

// One start's receiver, the thread that runs it and how that run ended.
//
// Ending is a flag under a condition variable rather than a value handed to
// one taker: a Stop, another Stop and the failure branch of Start may all be
// waiting for the same run, and every one of them must wake once it is over.
//
// The destructor cancels the run and joins its thread, so whoever drops the
// last reference reclaims the thread. The thread itself holds only a plain
// pointer (a thread cannot join itself), and it takes the controller's lock
// before it ends: never drop a reference while holding that lock.
struct ListenerController::Run {
  Run(const receiver::Config& cfg, const receiver::BatchHandler& handler)
      : server(cfg, handler) {}
  ~Run() {
    ctx.Cancel();
    if (thread.joinable()) thread.join();
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  void Finish(base::Status st) {
    std::lock_guard lock(mu);
    result = std::move(st);
    done = true;
    cv.notify_all();
  }
  // True once the run has ended.
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [this] { return done; });
  }
  base::Status Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return done; });
    return result;
  }

  base::Context ctx;  // its Cancel is what stops this run
  receiver::Server server;
  std::mutex mu;  // guards done and result
  std::condition_variable cv;
  bool done = false;
  base::Status result;
  std::thread thread;  // set once by Start under the controller's lock
};

receiver::Config ConfigFor(const ListenerRequest& req) {
  receiver::Config cfg;
  cfg.UDPAddr = req.udp;
  cfg.TCPAddr = req.tcp;
  cfg.TLSAddr = req.tls_addr;
  cfg.TLSCert = req.tls_cert;
  cfg.TLSKey = req.tls_key;
  cfg.ClientCA = req.client_ca;
  cfg.Allowlist = req.allowlist;
  return cfg;
}

ListenerRequest RequestFor(const receiver::Config& cfg) {
  ListenerRequest req;
  req.udp = cfg.UDPAddr;
  req.tcp = cfg.TCPAddr;
  req.tls_addr = cfg.TLSAddr;
  req.tls_cert = cfg.TLSCert;
  req.tls_key = cfg.TLSKey;
  req.client_ca = cfg.ClientCA;
  req.allowlist = cfg.Allowlist;
  return req;
}

void WriteJSON(base::JsonWriter& w, const ListenerStatus& s) {
  w.BeginObject();
  w.Member("running", s.running);
  if (!s.udp.empty()) w.Member("udp", s.udp);
  if (!s.tcp.empty()) w.Member("tcp", s.tcp);
  if (!s.tls_addr.empty()) w.Member("tls_addr", s.tls_addr);
  w.Key("started_at");
  w.Timestamp(s.started_at.UTC(), -1);
  if (!s.last_error.empty()) w.Member("last_error", s.last_error);
  w.Key("capture");
  ops::WriteJSON(w, s.capture);
  w.EndObject();
}

ListenerController::ListenerController(std::shared_ptr<ops::CaptureSession> capture,
                                       receiver::BatchHandler handler)
    : capture_(std::move(capture)), handler_(std::move(handler)) {}

ListenerController::~ListenerController() {
  (void)Stop();  // ErrListenerStopped is the usual answer here
  std::shared_ptr<Run> last;
  {
    std::lock_guard lock(mu_);
    last = std::move(run_);
  }
  // A run that failed by itself still has a thread to join; this does it,
  // outside the lock the thread may still be about to take.
  last.reset();
}

base::Status ListenerController::Start(const ListenerRequest& req) {
  std::shared_ptr<Run> run;
  std::shared_ptr<Run> previous;
  {
    std::lock_guard lock(mu_);
    if (running_) return base::Fail(ErrListenerRunning);
    if (req.udp.empty() && req.tcp.empty() && req.tls_addr.empty()) {
      return base::Fail(ErrNoListenerAddrs);
    }

    config_ = ConfigFor(req);
    last_error_.clear();

    if (capture_) capture_->Start();
    running_ = true;
    started_ = base::Time::Now().UTC();

    run = std::make_shared<Run>(config_, handler_);
    previous = std::exchange(run_, run);
    try {
      run->thread = std::thread([this, r = run.get()] {
        base::Status st = r->server.Run(r->ctx);
        const bool cancelled = r->ctx.Cancelled();
        // Run returns on the first endpoint that fails to start while the
        // others keep serving; nobody wants them any more.
        r->ctx.Cancel();
        {
          std::lock_guard lock(mu_);
          if (run_.get() == r) {
            running_ = false;
            if (!st && !cancelled) {
              last_error_ = st.error().message();
              // With nothing running, nothing else would end the capture, and
              // it stays closed to export while it records.
              if (capture_) capture_->Stop();
            }
          }
        }
        r->Finish(std::move(st));
      });
    } catch (const std::system_error& e) {
      running_ = false;
      if (capture_) capture_->Stop();
      last_error_ = std::string("start listener: ") + e.what();
      return base::Fail(last_error_);
    }
  }
  // The run before this one has ended (running was clear); joining its
  // thread must happen outside the lock it takes on its way out.
  previous.reset();

  if (!run->WaitFor(kListenerStartWindow)) return base::Ok();

  // The receiver ended at once: a port taken, a certificate it cannot read.
  run->ctx.Cancel();
  base::Status result = run->Wait();
  std::lock_guard lock(mu_);
  // A later Start may already own the controller; its state is not ours.
  if (run_ == run) {
    running_ = false;
    if (capture_) capture_->Stop();
    if (!result) last_error_ = result.error().message();
  }
  return result;
}

base::Status ListenerController::Stop() {
  std::shared_ptr<Run> run;  // outlives the locks below: dropping it may join
  {
    std::lock_guard lock(mu_);
    if (!running_) return base::Fail(ErrListenerStopped);
    run = run_;
  }
  run->ctx.Cancel();
  (void)run->Wait();  // the receiver's ErrCanceled says nothing new
  {
    std::lock_guard lock(mu_);
    // Between the wait and here another Start may have begun a new run; its
    // running flag and capture are not this Stop's to end.
    if (run_ == run) {
      running_ = false;
      if (capture_) capture_->Stop();
    }
  }
  return base::Ok();
}

ListenerStatus ListenerController::Status() const {
  ListenerStatus s;
  std::lock_guard lock(mu_);
  s.running = running_;
  s.udp = config_.UDPAddr;
  s.tcp = config_.TCPAddr;
  s.tls_addr = config_.TLSAddr;
  s.started_at = started_;
  s.last_error = last_error_;
  if (capture_) s.capture = capture_->Stats();
  return s;
}

bool ListenerController::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::string ListenerController::LocalAddr(std::string_view endpoint) const {
  std::lock_guard lock(mu_);
  if (!running_ || !run_) return {};
  return run_->server.LocalAddr(endpoint);
}

std::shared_ptr<ListenerController> NewListenerController(
    std::shared_ptr<ops::CaptureSession> capture, receiver::BatchHandler handler) {
  return std::make_shared<ListenerController>(std::move(capture), std::move(handler));
}

}  // namespace quillmarsh::ui
