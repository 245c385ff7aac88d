#include "ui/http_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <microhttpd.h>

#include "base/strings.h"
#include "receiver/listener.h"

namespace quillmarsh::ui {

namespace {

// Runs tasks on up to `max` threads, started as the load asks for them, so
// that a few handlers that block for a long time (SIEM pushes) leave others
// free for quick requests.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned max) : max_(max == 0 ? 1 : max) {}
  ~WorkerPool() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  void Submit(std::function<void()> task) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    ++pending_;
    if (idle_ == 0 && threads_.size() < max_) {
      threads_.emplace_back([this] { loop(); });
    } else {
      cv_.notify_one();
    }
  }

  // Waits until no task is queued or running; false when the deadline came
  // first.
  bool WaitIdle(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mu_);
    auto done = [&] { return pending_ == 0; };
    if (!deadline) {
      done_cv_.wait(lock, done);
      return true;
    }
    return done_cv_.wait_until(lock, *deadline, done);
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      cv_.wait(lock, [&] { return closing_ || !tasks_.empty(); });
      --idle_;
      if (tasks_.empty()) return;  // closing
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
      if (--pending_ == 0) done_cv_.notify_all();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  unsigned idle_ = 0;
  size_t pending_ = 0;  // queued plus running
  bool closing_ = false;
};

// What one connection is doing with its current request. A connection
// carries one request at a time, so the state lives with the connection and
// is reset for each request.
struct ConnState {
  enum class Phase { kIdle, kBody, kRunning, kDone, kRefused };
  Phase phase = Phase::kIdle;
  std::string raw_target;
  Request req;
  Response resp;
  void reset() {
    phase = Phase::kIdle;
    req = Request{};
    resp = Response{};
  }
};

// libmicrohttpd reports problems of single connections through its logger;
// they are the clients' business, not the operator's.
void quietLogger(void*, const char*, va_list) {}

}  // namespace

struct HTTPServer::Impl {
  Handler handler;
  HTTPServerOptions opts;
  std::string addr;
  MHD_Daemon* daemon = nullptr;
  WorkerPool pool;
  std::mutex mu_;
  bool stopped = false;

  Impl(Handler h, HTTPServerOptions o) : handler(std::move(h)), opts(o), pool(o.max_workers) {}

  static ConnState* state(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info == nullptr ? nullptr : static_cast<ConnState*>(info->socket_context);
  }

  static void onConnection(void*, MHD_Connection*, void** socket_context,
                           MHD_ConnectionNotificationCode code) {
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      *socket_context = new ConnState();
    } else {
      delete static_cast<ConnState*>(*socket_context);
      *socket_context = nullptr;
    }
  }

  // The request line's target exactly as sent, before the library splits
  // and unescapes it: the router cleans and decodes it by its own rules.
  static void* onURI(void*, const char* uri, MHD_Connection* c) {
    ConnState* st = state(c);
    if (st != nullptr) {
      st->reset();
      st->raw_target = uri == nullptr ? "" : uri;
    }
    return st;
  }

  static void onCompleted(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
    if (auto* st = static_cast<ConnState*>(*con_cls)) st->reset();
  }

  static MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, size_t key_size,
                                  const char* value, size_t value_size) {
    auto* req = static_cast<Request*>(cls);
    req->headers.push_back({std::string(key, key_size),
                            value == nullptr ? std::string() : std::string(value, value_size)});
    return MHD_YES;
  }

  static MHD_Result queue(MHD_Connection* c, const Response& r) {
    // The body stays in the connection's state until the request completes,
    // so the library may send it from there without a copy.
    MHD_Response* resp = MHD_create_response_from_buffer(
        r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_PERSISTENT);
    if (resp == nullptr) return MHD_NO;
    for (const HeaderField& h : r.headers) {
      MHD_add_response_header(resp, h.name.c_str(), h.value.c_str());
    }
    MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(r.status), resp);
    MHD_destroy_response(resp);
    return ok;
  }

  MHD_Result refuseTooLarge(ConnState* st, MHD_Connection* c) {
    st->phase = ConnState::Phase::kRefused;
    st->resp = PlainError(413, "request body too large (limit " +
                                   std::to_string(opts.max_body_bytes >> 20) + " MiB)");
    st->resp.Set("Connection", "close");
    return queue(c, st->resp);
  }

  static MHD_Result onRequest(void* cls, MHD_Connection* c, const char*, const char* method,
                              const char*, const char* upload_data, size_t* upload_data_size,
                              void** con_cls) {
    auto* self = static_cast<Impl*>(cls);
    auto* st = static_cast<ConnState*>(*con_cls);
    if (st == nullptr) return MHD_NO;
    switch (st->phase) {
      case ConnState::Phase::kIdle: {
        st->req.method = method;
        st->req.target = st->raw_target;
        MHD_get_connection_values_n(c, MHD_HEADER_KIND, &collectHeader, &st->req);
        // Refuse an announced oversized body before reading any of it.
        std::string_view cl = st->req.Header("Content-Length");
        if (!cl.empty()) {
          // A malformed length is the library's to refuse; only a number is
          // checked here.
          if (std::optional<int64_t> n = base::ParseInt(cl); n && *n >= 0) {
            if (static_cast<uint64_t>(*n) > self->opts.max_body_bytes) {
              return self->refuseTooLarge(st, c);
            }
            st->req.body.reserve(static_cast<size_t>(*n));
          }
        }
        st->phase = ConnState::Phase::kBody;
        return MHD_YES;
      }
      case ConnState::Phase::kBody:
        if (*upload_data_size > 0) {
          if (st->req.body.size() + *upload_data_size > self->opts.max_body_bytes) {
            *upload_data_size = 0;
            return self->refuseTooLarge(st, c);
          }
          st->req.body.append(upload_data, *upload_data_size);
          *upload_data_size = 0;
          return MHD_YES;
        }
        // The whole request is in: run the handler off the I/O thread and
        // park the connection until its answer is ready.
        st->phase = ConnState::Phase::kRunning;
        MHD_suspend_connection(c);
        self->pool.Submit([self, st, c] {
          try {
            st->resp = self->handler(st->req);
          } catch (const std::exception& e) {
            st->resp = PlainError(500, e.what());
          }
          st->phase = ConnState::Phase::kDone;
          MHD_resume_connection(c);
        });
        return MHD_YES;
      case ConnState::Phase::kDone:
        return queue(c, st->resp);
      case ConnState::Phase::kRunning:
      case ConnState::Phase::kRefused:
        *upload_data_size = 0;  // discard whatever more the client sends
        return MHD_YES;
    }
    return MHD_NO;
  }
};

HTTPServer::HTTPServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HTTPServer::~HTTPServer() { Shutdown(std::nullopt); }

const std::string& HTTPServer::Addr() const { return impl_->addr; }

base::Result<std::unique_ptr<HTTPServer>> HTTPServer::Start(std::string_view addr, Handler handler,
                                                            HTTPServerOptions opts) {
  // Bind here rather than inside the library, which reports only that it
  // failed, not why.
  auto listener = receiver::TCPListener::Listen(addr);
  if (!listener) return base::Fail(listener.error());
  auto impl = std::make_unique<Impl>(std::move(handler), opts);
  impl->addr = (*listener)->Addr();
  int family = AF_INET;
  int fd = (*listener)->Release(&family);

  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME |
                   MHD_USE_ERROR_LOG;
  if (family == AF_INET6) flags |= MHD_USE_IPv6;
  impl->daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Impl::onRequest, impl.get(),
      MHD_OPTION_LISTEN_SOCKET, fd,
      MHD_OPTION_THREAD_POOL_SIZE, opts.io_threads,
      MHD_OPTION_CONNECTION_LIMIT, opts.max_connections,
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(opts.idle_timeout.count()),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, opts.max_header_bytes,
      MHD_OPTION_NOTIFY_CONNECTION, &Impl::onConnection, nullptr,
      MHD_OPTION_URI_LOG_CALLBACK, &Impl::onURI, nullptr,
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::onCompleted, nullptr,
      MHD_OPTION_EXTERNAL_LOGGER, &quietLogger, nullptr,
      MHD_OPTION_END);
  if (impl->daemon == nullptr) {
    ::close(fd);
    return base::Fail("http server " + impl->addr + ": could not start");
  }
  return std::unique_ptr<HTTPServer>(new HTTPServer(std::move(impl)));
}

bool HTTPServer::Shutdown(std::optional<std::chrono::milliseconds> grace) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu_);
  if (s.daemon == nullptr) return true;
  if (!s.stopped) {
    // No new connections from here on; requests already read still run.
    s.stopped = true;
    int listen_fd = MHD_quiesce_daemon(s.daemon);
    if (listen_fd >= 0) ::close(listen_fd);
  }
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (grace) deadline = std::chrono::steady_clock::now() + *grace;
  if (!s.pool.WaitIdle(deadline)) {
    // A handler is still running on a parked connection; stopping the
    // library now would free that connection under it. The caller is on its
    // way out (the process ends it), or calls again without a limit.
    return false;
  }
  MHD_stop_daemon(s.daemon);
  s.daemon = nullptr;
  return true;
}

}  // namespace quillmarsh::ui
