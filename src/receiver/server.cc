#include "receiver/server.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stop_token>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/address.h"
#include "receiver/asio.h"
#include "receiver/net.h"

namespace quillmarsh::receiver {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

constexpr int64_t kDefaultMaxMessage = 65536;
// No UDP datagram is larger, so a bigger receive buffer would only waste memory.
constexpr size_t kMaxDatagram = 65536;
// Datagrams taken off the socket per batch: enough to amortise the handler's
// per-batch work, few enough that a flood still yields to cancellation.
constexpr size_t kMaxUDPBatch = 64;
// The read buffer of a connection follows MaxMessage within these limits:
// small enough to bound memory per connection, large enough that a small
// MaxMessage does not turn a bulk sender into thousands of tiny reads.
constexpr size_t kMinReadChunk = 4096;
constexpr size_t kMaxReadChunk = 65536;
constexpr std::chrono::milliseconds kDefaultHandshakeTimeout{10000};
// Accept errors are retried while the endpoint lives; the pause keeps a
// listener that fails persistently (descriptor exhaustion) from spinning.
constexpr std::chrono::milliseconds kAcceptRetryDelay{50};

Config normalise(Config cfg) {
  if (cfg.MaxMessage <= 0) cfg.MaxMessage = kDefaultMaxMessage;
  if (cfg.TLSHandshakeTimeout <= std::chrono::milliseconds::zero()) {
    cfg.TLSHandshakeTimeout = kDefaultHandshakeTimeout;
  }
  return cfg;
}

base::Result<std::string> readFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return base::Fail("open " + path + ": " + std::strerror(errno));
  std::string data;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) return base::Fail("read " + path + ": " + std::strerror(err));
  return data;
}

// The peer's host text, as the allowlist and Envelope.PeerIP use it.
std::string hostOf(const std::string& peer) {
  auto hp = base::SplitHostPort(peer);
  return hp ? hp->host : peer;
}

// A client that closes its side without a TLS close_notify has still ended
// its stream normally, as far as syslog framing is concerned.
bool isCleanEnd(const asio::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Adds every parsable PEM certificate of `pem` to the context's trust store
// and to the CA names sent to clients. Blocks that do not parse are skipped.
void addClientCAs(SSL_CTX* ctx, std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    const size_t end = pem.find(kEnd, pos + kBegin.size());
    if (end == std::string_view::npos) break;
    const std::string_view block = pem.substr(pos, end + kEnd.size() - pos);
    pos = end + kEnd.size();
    BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    if (bio == nullptr) continue;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr) continue;
    X509_STORE_add_cert(store, cert);
    SSL_CTX_add_client_CA(ctx, cert);
    X509_free(cert);
  }
  // Skipped blocks leave their reasons queued; they must not surface later
  // as the error of an unrelated TLS operation on this thread.
  ERR_clear_error();
}

}  // namespace

struct Server::TLSSettings {
  asio::ssl::context ctx{asio::ssl::context::tls_server};
};

// One TCP or TLS connection. It has an io_context of its own, run by the
// connection's thread, so a handler that blocks holds up only its own
// connection.
struct Server::Conn {
  asio::io_context ioc;  // first: outlives the sockets that use it
  std::shared_ptr<TLSSettings> tls_settings;  // outlives the TLS stream
  tcp::endpoint remote;
  std::optional<tcp::socket> plain;
  std::optional<asio::ssl::stream<tcp::socket>> tls;
  std::string listener;
  std::string peer;

  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }
  // On the connection's thread only.
  void closeNow() {
    asio::error_code ignored;
    socket().close(ignored);
  }
  // From any thread: Asio sockets must not be used from two threads at once,
  // so the close is queued to run on the connection's own thread, where it
  // makes the pending read fail.
  void close() {
    asio::post(ioc, [this] { closeNow(); });
  }
};

// Reads one connection line by line and hands each line to emit.
class Server::ConnReader {
 public:
  ConnReader(Server& srv, Conn& conn)
      : srv_(srv),
        conn_(conn),
        max_(static_cast<size_t>(srv.cfg_.MaxMessage)),
        timer_(conn.ioc),
        chunk_(std::clamp<size_t>(max_, kMinReadChunk, kMaxReadChunk)) {}

  // Queues the first step; the connection's io_context then drives the rest.
  void Start() {
    if (srv_.stop_.Cancelled()) return;
    if (conn_.tls) {
      handshake();
    } else {
      readMore();
    }
  }

  // After the io_context ran out of work: hands on an unterminated last line
  // and logs how the connection ended, unless that was the normal end.
  void Finish() {
    if (!line_.empty() || over_) emitLine();
    srv_.deliver(batch_);
    if (!end_ || isCleanEnd(end_) || srv_.stop_.Cancelled()) return;
    base::Logf("conn {}: {}", conn_.peer,
               handshake_timed_out_ ? std::string("tls handshake timeout") : end_.message());
  }

 private:
  void handshake() {
    timer_.expires_after(srv_.cfg_.TLSHandshakeTimeout);
    timer_.async_wait([this](const asio::error_code& ec) {
      if (ec) return;  // cancelled: the handshake finished first
      handshake_timed_out_ = true;
      conn_.closeNow();
    });
    conn_.tls->async_handshake(asio::ssl::stream_base::server, [this](const asio::error_code& ec) {
      timer_.cancel();
      if (ec || handshake_timed_out_) {
        end_ = ec ? ec : asio::error::timed_out;
        return;
      }
      readMore();
    });
  }

  void readMore() {
    if (srv_.stop_.Cancelled()) return;
    auto on_read = [this](const asio::error_code& ec, size_t n) { onRead(ec, n); };
    if (conn_.tls) {
      conn_.tls->async_read_some(asio::buffer(chunk_), on_read);
    } else {
      conn_.plain->async_read_some(asio::buffer(chunk_), on_read);
    }
  }

  void onRead(const asio::error_code& ec, size_t n) {
    const bool go_on = n == 0 || consume(std::string_view(chunk_.data(), n));
    srv_.deliver(batch_);
    if (!go_on) return;
    if (ec) {
      end_ = ec;
      return;
    }
    readMore();
  }

  // Splits bytes into lines; false once the context has ended, which ends
  // the connection without handing on further lines.
  bool consume(std::string_view data) {
    while (!data.empty()) {
      const size_t lf = data.find('\n');
      append(data.substr(0, lf));
      if (lf == std::string_view::npos) break;
      data.remove_prefix(lf + 1);
      if (srv_.stop_.Cancelled()) {
        line_.clear();
        over_ = false;
        return false;
      }
      emitLine();
    }
    return true;
  }

  // Keeps at most max_ + 1 bytes of a line: one more than a payload may hold,
  // so that a line of exactly max_ bytes followed by CR LF is not mistaken
  // for an over-long one.
  void append(std::string_view bytes) {
    const size_t room = max_ + 1 - line_.size();
    if (bytes.size() > room) {
      bytes = bytes.substr(0, room);
      over_ = true;
    }
    line_.append(bytes);
  }

  void emitLine() {
    std::string_view payload = line_;
    if (!over_ && !payload.empty() && payload.back() == '\r') payload.remove_suffix(1);
    if (payload.size() > max_) payload = payload.substr(0, max_);
    srv_.emit(conn_.listener, conn_.peer, payload, batch_);
    line_.clear();
    over_ = false;
  }

  Server& srv_;
  Conn& conn_;
  const size_t max_;
  asio::steady_timer timer_;
  std::vector<char> chunk_;
  std::vector<Envelope> batch_;  // the complete lines of the current read
  std::string line_;   // the current line so far, bounded by append
  bool over_ = false;  // the current line went past the bound
  asio::error_code end_;
  bool handshake_timed_out_ = false;
};

namespace {

// A per-message handler behind the batch interface. A handler that throws
// loses its own message only; the rest of the batch still goes through.
BatchHandler oneByOne(Handler h) {
  if (!h) return nullptr;
  return [h = std::move(h)](std::vector<Envelope>& batch) {
    for (Envelope& env : batch) {
      const std::string listener = env.Listener, peer = env.PeerIP;
      try {
        h(std::move(env));
      } catch (const std::exception& e) {
        base::Logf("{} {}: handler: {}", listener, peer, e.what());
      }
    }
  };
}

}  // namespace

Server::Server(Config cfg, Handler handler) : Server(std::move(cfg), oneByOne(std::move(handler))) {}

Server::Server(Config cfg, BatchHandler handler)
    : cfg_(normalise(std::move(cfg))),
      handler_(std::move(handler)),
      allow_(cfg_.Allowlist.begin(), cfg_.Allowlist.end()) {}

std::unique_ptr<Server> NewServer(Config cfg, Handler handler) {
  return std::make_unique<Server>(std::move(cfg), std::move(handler));
}

std::unique_ptr<Server> NewServer(Config cfg, BatchHandler handler) {
  return std::make_unique<Server>(std::move(cfg), std::move(handler));
}

Server::~Server() {
  stop_.Cancel();
  for (std::thread& t : endpoint_tasks_) {
    if (t.joinable()) t.join();
  }
  waitForConnTasks();
}

base::Status Server::Run(const base::Context& ctx) {
  {
    std::lock_guard lock(run_mu_);
    if (started_) return base::Fail("receiver: Run called more than once");
    started_ = true;
    stop_ = ctx.Child();
  }

  struct Endpoint {
    const char* name;
    base::Status (Server::*serve)();
  };
  std::vector<Endpoint> endpoints;
  if (!cfg_.UDPAddr.empty()) endpoints.push_back({"udp", &Server::serveUDP});
  if (!cfg_.TCPAddr.empty() || cfg_.TCPListener) endpoints.push_back({"tcp", &Server::serveTCP});
  if (!cfg_.TLSAddr.empty()) endpoints.push_back({"tls", &Server::serveTLS});

  for (const Endpoint& ep : endpoints) {
    try {
      endpoint_tasks_.emplace_back([this, ep] {
        base::Status st = (this->*ep.serve)();
        if (!st && !stop_.Cancelled()) {
          std::lock_guard lock(run_mu_);
          start_errors_.push_back(base::Wrap(ep.name, st.error()));
          run_cv_.notify_all();
        }
      });
    } catch (const std::system_error& e) {
      return base::Fail(base::Wrap(ep.name, base::Error(e.what())));
    }
  }

  std::unique_lock lock(run_mu_);
  run_cv_.wait(lock, stop_.Token(), [this] { return !start_errors_.empty(); });
  if (!start_errors_.empty()) return base::Fail(start_errors_.front());
  lock.unlock();

  for (std::thread& t : endpoint_tasks_) t.join();
  endpoint_tasks_.clear();
  // Connections were closed with their endpoints; waiting for their threads
  // means no handler call happens after Run returns.
  waitForConnTasks();
  if (auto st = ctx.Err(); !st) return st;
  // Only the destructor ends stop_ without ctx, and it cannot run
  // concurrently with Run; report the end all the same.
  return base::Fail(base::ErrCanceled);
}

base::Status Server::serveUDP() {
  asio::io_context ioc;
  auto sock = ListenUDP(ioc, cfg_.UDPAddr);
  if (!sock) return base::Fail(sock.error());

  asio::error_code local_ec;
  const udp::endpoint local = sock->local_endpoint(local_ec);
  if (!local_ec) setLocalAddr("udp", PeerText(local.address(), local.port()));

  std::vector<char> buf(std::min<size_t>(static_cast<size_t>(cfg_.MaxMessage), kMaxDatagram));
  udp::endpoint from;
  std::vector<Envelope> batch;
  asio::error_code nb_ec;
  sock->non_blocking(true, nb_ec);
  std::function<void()> receive = [&] {
    // A datagram longer than the buffer is cut by the kernel to its size.
    sock->async_receive_from(asio::buffer(buf), from, [&](const asio::error_code& ec, size_t n) {
      if (!ec) {
        emit("udp", PeerText(from.address(), from.port()), std::string_view(buf.data(), n), batch);
        // Whatever else is already waiting goes into the same batch.
        for (size_t more = 1; more < kMaxUDPBatch && !nb_ec; ++more) {
          asio::error_code rec;
          const size_t m = sock->receive_from(asio::buffer(buf), from, 0, rec);
          if (rec) break;  // would block, or a real error the next receive sees
          emit("udp", PeerText(from.address(), from.port()), std::string_view(buf.data(), m),
               batch);
        }
        deliver(batch);
      } else if (stop_.Cancelled()) {
        return;
      }
      receive();
    });
  };
  receive();
  std::stop_callback on_stop(stop_.Token(), [&ioc] { ioc.stop(); });
  try {
    ioc.run();
  } catch (const std::exception& e) {
    // Only an allocation failure can get here; the endpoint is lost either way.
    base::Logf("udp: {}", e.what());
  }
  asio::error_code ignored;
  sock->close(ignored);
  return base::Ok();
}

base::Status Server::serveTCP() { return serveStream("tcp", nullptr); }

base::Status Server::serveTLS() {
  auto fail = [](const base::Error& cause) { return base::Fail(base::Wrap("load tls cert", cause)); };
  auto cert = readFile(cfg_.TLSCert);
  if (!cert) return fail(cert.error());
  auto key = readFile(cfg_.TLSKey);
  if (!key) return fail(key.error());

  std::shared_ptr<TLSSettings> tls;
  try {
    tls = std::make_shared<TLSSettings>();
  } catch (const std::exception& e) {
    return base::Fail(std::string("tls context: ") + e.what());
  }
  SSL_CTX* ctx = tls->ctx.native_handle();
  asio::error_code ec;
  tls->ctx.use_certificate_chain(asio::buffer(*cert), ec);
  if (ec) return fail(base::Error("certificate: " + ec.message()));
  tls->ctx.use_private_key(asio::buffer(*key), asio::ssl::context::pem, ec);
  if (ec) return fail(base::Error("private key: " + ec.message()));
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return fail(base::Error("private key does not match public key"));
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);

  if (!cfg_.ClientCA.empty()) {
    auto pem = readFile(cfg_.ClientCA);
    if (!pem) return base::Fail(pem.error());
    // A file without any usable certificate leaves the store empty, so every
    // client fails verification: a misconfigured CA never opens the door.
    addClientCAs(ctx, *pem);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return serveStream("tls", std::move(tls));
}

base::Status Server::serveStream(const std::string& listener, std::shared_ptr<TLSSettings> tls) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc);
  if (!tls && cfg_.TCPListener) {
    int family = AF_INET;
    const int fd = cfg_.TCPListener->Release(&family);
    if (fd < 0) return base::Fail("listen tcp " + cfg_.TCPListener->Addr() + ": listener closed");
    asio::error_code ec;
    acceptor.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return base::Fail("listen tcp " + cfg_.TCPListener->Addr() + ": " + ec.message());
    }
  } else {
    auto bound = ListenTCP(ioc, tls ? cfg_.TLSAddr : cfg_.TCPAddr);
    if (!bound) return base::Fail(bound.error());
    acceptor = std::move(*bound);
  }
  if (tls) base::Logf("tls listener on {}", cfg_.TLSAddr);
  asio::error_code local_ec;
  const tcp::endpoint local = acceptor.local_endpoint(local_ec);
  if (!local_ec) setLocalAddr(listener, PeerText(local.address(), local.port()));

  asio::steady_timer retry(ioc);
  std::function<void()> accept = [&] {
    auto conn = std::make_shared<Conn>();
    conn->listener = listener;
    conn->tls_settings = tls;
    acceptor.async_accept(conn->ioc, conn->remote, [&, conn](const asio::error_code& ec,
                                                             tcp::socket sock) {
      if (ec) {
        if (stop_.Cancelled()) return;
        retry.expires_after(kAcceptRetryDelay);
        retry.async_wait([&](const asio::error_code&) { accept(); });
        return;
      }
      conn->peer = PeerText(conn->remote.address(), conn->remote.port());
      try {
        if (tls) {
          conn->tls.emplace(std::move(sock), tls->ctx);
        } else {
          conn->plain.emplace(std::move(sock));
        }
        startConnTask(conn);
      } catch (const std::exception& e) {
        base::Logf("conn {}: {}", conn->peer, e.what());
      }
      accept();
    });
  };
  accept();
  std::stop_callback on_stop(stop_.Token(), [&ioc] { ioc.stop(); });
  try {
    ioc.run();
  } catch (const std::exception& e) {
    base::Logf("{}: {}", listener, e.what());
  }
  asio::error_code ignored;
  acceptor.close(ignored);
  closeConns();
  return base::Ok();
}

void Server::startConnTask(std::shared_ptr<Conn> conn) {
  {
    std::lock_guard lock(conn_tasks_mu_);
    ++conn_tasks_;
  }
  auto done = [this] {
    std::lock_guard lock(conn_tasks_mu_);
    if (--conn_tasks_ == 0) conn_tasks_cv_.notify_all();
  };
  try {
    std::thread([this, conn, done]() mutable {
      handleConn(conn);
      conn.reset();  // nothing of the Server is touched after done()
      done();
    }).detach();
  } catch (const std::system_error& e) {
    done();
    base::Logf("conn {}: {}", conn->peer, e.what());
  }
}

std::string Server::LocalAddr(std::string_view endpoint) const {
  std::lock_guard lock(addr_mu_);
  auto it = local_addrs_.find(endpoint);
  return it == local_addrs_.end() ? std::string() : it->second;
}

void Server::setLocalAddr(const std::string& endpoint, const std::string& addr) {
  std::lock_guard lock(addr_mu_);
  local_addrs_[endpoint] = addr;
}

void Server::waitForConnTasks() {
  std::unique_lock lock(conn_tasks_mu_);
  conn_tasks_cv_.wait(lock, [this] { return conn_tasks_ == 0; });
}

void Server::handleConn(const std::shared_ptr<Conn>& conn) {
  registerConn(conn);
  if (cfg_.OnConnect) cfg_.OnConnect(conn->peer);
  {
    ConnReader reader(*this, *conn);
    try {
      reader.Start();
      conn->ioc.run();
    } catch (const std::exception& e) {
      base::Logf("conn {}: {}", conn->peer, e.what());
    }
    reader.Finish();
  }
  if (cfg_.OnDisconnect) cfg_.OnDisconnect(conn->peer);
  unregisterConn(conn);
  conn->closeNow();
}

void Server::emit(std::string_view listener, const std::string& peer, std::string_view payload,
                  std::vector<Envelope>& batch) {
  if (!allowed(peer) || !handler_) return;
  Envelope& env = batch.emplace_back();
  env.ReceivedAt = base::Time::Now();
  env.Listener = std::string(listener);
  env.PeerIP = hostOf(peer);
  env.Bytes = static_cast<int64_t>(payload.size());
  env.Payload = std::string(payload);
}

void Server::deliver(std::vector<Envelope>& batch) {
  if (batch.empty()) return;
  const std::string listener = batch.front().Listener, peer = batch.front().PeerIP;
  try {
    handler_(batch);
  } catch (const std::exception& e) {
    // A failing handler loses this batch only; the endpoint goes on.
    base::Logf("{} {}: handler: {}", listener, peer, e.what());
  }
  batch.clear();
}

bool Server::allowed(const std::string& peer) const {
  if (allow_.empty()) return true;
  return allow_.contains(hostOf(peer));
}

void Server::registerConn(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(mu_);
  conns_.insert(conn);
}

void Server::unregisterConn(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(mu_);
  conns_.erase(conn);
}

void Server::closeConns() {
  std::vector<std::shared_ptr<Conn>> open;
  {
    std::lock_guard lock(mu_);
    open.assign(conns_.begin(), conns_.end());
  }
  for (const auto& conn : open) conn->close();
}

}  // namespace quillmarsh::receiver
