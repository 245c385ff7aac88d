#include "receiver/server.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/address.h"
#include "base/log.h"
#include "receiver/asio_ssl.h"
#include "receiver/framer.h"
#include "receiver/net.h"
#include "receiver/runtime.h"

namespace quillmarsh::receiver {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

constexpr int64_t kDefaultMaxMessage = 65536;
// No UDP datagram is larger, so a bigger receive buffer would only waste memory.
constexpr size_t kMaxDatagram = 65536;
// Datagrams taken off the socket per recvmmsg call.
constexpr unsigned kUDPVector = 64;
// Datagrams read but not yet handled, in bytes: beyond this the reader waits
// for the pool and the socket's receive buffer takes the burst.
constexpr size_t kUDPMaxQueued = 16u << 20;
// Asked for as the UDP receive buffer; the system may grant less.
constexpr int kUDPReceiveBuffer = 32 << 20;
// Roughly what one queued envelope costs besides its payload.
constexpr size_t kEnvelopeOverhead = 160;
// Senders whose printed address is kept; the cache starts over when full.
constexpr size_t kMaxCachedSenders = 4096;
// The read buffer of a connection follows MaxMessage within these limits:
// small enough to bound memory per busy connection, large enough that a
// small MaxMessage does not turn a bulk sender into thousands of tiny reads.
constexpr size_t kMinReadChunk = 4096;
constexpr size_t kMaxReadChunk = 65536;
// A TLS read returns at most one record's plaintext.
constexpr size_t kTLSRecord = 16384;
constexpr std::chrono::milliseconds kDefaultHandshakeTimeout{10000};
// Accept errors are retried while the endpoint lives; the pause keeps a
// listener that fails persistently from spinning.
constexpr std::chrono::milliseconds kAcceptRetryDelay{50};
constexpr std::chrono::seconds kRefusalLogEvery{1};

Config normalise(Config cfg) {
  if (cfg.MaxMessage <= 0) cfg.MaxMessage = kDefaultMaxMessage;
  if (cfg.TLSHandshakeTimeout <= std::chrono::milliseconds::zero()) {
    cfg.TLSHandshakeTimeout = kDefaultHandshakeTimeout;
  }
  return cfg;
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

// Accept failures that mean "no room for one more connection right now".
bool outOfResources(const asio::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}

// The same message a failed open reports elsewhere in the program, for a
// file that the TLS library is about to read itself.
base::Status checkReadable(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return base::Fail("open " + path + ": " + std::strerror(errno));
  std::fclose(f);
  return base::Ok();
}

// Adds every certificate of the PEM file to the context's trust store and to
// the CA names sent to clients. Blocks that do not parse are skipped, so one
// stray block does not cost the good ones.
void addClientCAs(SSL_CTX* ctx, const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) {
    ERR_clear_error();
    return;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (long last = -1;;) {
    const long at = BIO_tell(bio);
    if (at == last) break;  // no progress: never loop on a reader that is stuck
    last = at;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr) {
      const unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) break;
      continue;
    }
    X509_STORE_add_cert(store, cert);
    SSL_CTX_add_client_CA(ctx, cert);
    X509_free(cert);
  }
  BIO_free(bio);
  // Skipped blocks leave their reasons queued; they must not surface later
  // as the error of an unrelated TLS operation on this thread.
  ERR_clear_error();
}

// The sender's address and port as bytes: the key of the sender cache.
std::string addressKey(const sockaddr_storage& sa, socklen_t len) {
  return std::string(reinterpret_cast<const char*>(&sa), std::min<size_t>(len, sizeof sa));
}

// Runs fn when the scope ends.
template <class F>
struct Finally {
  F fn;
  ~Finally() { fn(); }
};
template <class F>
Finally(F) -> Finally<F>;

}  // namespace

struct TLSSettings {
  asio::ssl::context ctx{asio::ssl::context::tls_server};
};

// A bound TCP or TLS listener and its accept task.
//
// No strands: every use of an Asio object happens on its one task, and the
// only outside intervention, stopping, goes through the descriptor itself
// (shutdown(2)), guarded so it never meets a descriptor already closed and
// perhaps reused.
struct Acceptor {
  explicit Acceptor(asio::io_context& io) : acceptor(io) {}
  ~Acceptor() {
    if (reserve_fd >= 0) ::close(reserve_fd);
  }
  // From any thread: makes the pending accept fail, so the task ends.
  void stop() {
    std::lock_guard lock(mu);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  // On the accept task.
  void closeNow() {
    std::lock_guard lock(mu);
    fd = -1;
    asio::error_code ignored;
    acceptor.close(ignored);
  }

  tcp::acceptor acceptor;
  std::string listener;  // "tcp" or "tls"
  std::shared_ptr<TLSSettings> tls;
  // Held open so that, out of descriptors, there is one to give back for a
  // moment to take the waiting connection off the queue and close it.
  int reserve_fd = -1;
  std::mutex mu;  // guards fd against the close
  int fd = -1;    // the listening descriptor while it is open
};

// One TCP or TLS connection, used by its own task only; stopping it from
// elsewhere goes through the descriptor, as for the Acceptor.
struct Conn {
  Conn(tcp::socket sock, std::shared_ptr<TLSSettings> settings)
      : tls_settings(std::move(settings)), fd(sock.native_handle()) {
    if (tls_settings) {
      tls.emplace(std::move(sock), tls_settings->ctx);
    } else {
      plain.emplace(std::move(sock));
    }
  }
  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }
  // On the connection's task.
  void closeNow() {
    std::lock_guard lock(mu);
    fd = -1;
    asio::error_code ignored;
    socket().close(ignored);
  }
  // From any thread: makes the pending read (or handshake) fail.
  void close() {
    std::lock_guard lock(mu);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  std::shared_ptr<TLSSettings> tls_settings;  // outlives the TLS stream
  std::optional<tcp::socket> plain;
  std::optional<asio::ssl::stream<tcp::socket>> tls;
  std::string listener;
  std::string peer;  // "192.0.2.7:40312"
  std::string host;  // "192.0.2.7"
  bool allowed = true;
  std::atomic<bool> handshake_timed_out{false};
  std::mutex mu;  // guards fd against the close
  int fd;         // the socket's descriptor while it is open
};

// A bound UDP socket and the thread that reads it.
struct UDPEndpoint {
  explicit UDPEndpoint(udp::socket s) : sock(std::move(s)) {}
  ~UDPEndpoint() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  udp::socket sock;
  int wake_fd = -1;  // an eventfd that ends the reader's wait
  std::thread reader;
  std::mutex mu;  // guards queued
  std::condition_variable cv;
  size_t queued = 0;  // bytes read and not yet handled
};

struct Server::State {
  State(Config c, BatchHandler h)
      : cfg(normalise(std::move(c))),
        handler(std::move(h)),
        allow(cfg.Allowlist.begin(), cfg.Allowlist.end()) {}

  base::Status startUDP();
  base::Status startStream(const std::string& listener, std::shared_ptr<TLSSettings> tls);
  base::Status startTLS();
  asio::awaitable<void> acceptLoop(std::shared_ptr<Acceptor> a);
  void refuse(Acceptor* a, const asio::error_code& why, bool take_off_queue);
  void startConn(Acceptor* a, tcp::socket sock, const tcp::endpoint& remote);
  asio::awaitable<void> connTask(std::shared_ptr<Conn> conn);
  void udpLoop(UDPEndpoint* u);
  void deliver(std::vector<Envelope>& batch);
  bool allowed(const std::string& host) const { return allow.empty() || allow.contains(host); }
  bool registerConn(const std::shared_ptr<Conn>& conn);
  void unregisterConn(const std::shared_ptr<Conn>& conn);
  void shutdown();
  void taskStarted() {
    std::lock_guard lock(tasks_mu);
    ++tasks;
  }
  void taskDone() {
    std::lock_guard lock(tasks_mu);
    if (--tasks == 0) tasks_cv.notify_all();
  }
  void waitTasks() {
    std::unique_lock lock(tasks_mu);
    tasks_cv.wait(lock, [this] { return tasks == 0; });
  }
  void setLocalAddr(const std::string& endpoint, const std::string& addr) {
    std::lock_guard lock(addr_mu);
    local_addrs[endpoint] = addr;
  }

  const Config cfg;
  const BatchHandler handler;
  const std::unordered_set<std::string> allow;
  Runtime* rt = nullptr;

  // Set once by Run before any task starts; a child of Run's context, so
  // the destructor can end a Server whose caller never ends the context.
  base::Context stop;
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  std::atomic<bool> shut_down{false};

  std::mutex run_mu;  // guards started
  bool started = false;
  // Filled by Run before on_stop is armed, read-only afterwards.
  std::vector<std::shared_ptr<Acceptor>> acceptors;
  std::vector<std::unique_ptr<UDPEndpoint>> udps;

  std::mutex mu;  // guards conns
  std::set<std::shared_ptr<Conn>> conns;

  std::mutex tasks_mu;  // guards tasks
  std::condition_variable tasks_cv;
  int tasks = 0;  // accept and connection tasks not yet finished

  mutable std::mutex addr_mu;  // guards local_addrs
  std::map<std::string, std::string, std::less<>> local_addrs;

  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> malformed{0};
  std::mutex refusal_mu;  // guards the two below
  std::chrono::steady_clock::time_point refusal_logged{};
  uint64_t refusals_unlogged = 0;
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
    : st_(std::make_unique<State>(std::move(cfg), std::move(handler))) {}

std::unique_ptr<Server> NewServer(Config cfg, Handler handler) {
  return std::make_unique<Server>(std::move(cfg), std::move(handler));
}

std::unique_ptr<Server> NewServer(Config cfg, BatchHandler handler) {
  return std::make_unique<Server>(std::move(cfg), std::move(handler));
}

Server::~Server() {
  State& s = *st_;
  s.stop.Cancel();  // runs shutdown through on_stop when Run armed it
  s.shutdown();
  s.waitTasks();
  for (auto& u : s.udps) {
    if (u->reader.joinable()) u->reader.join();
  }
  s.on_stop.reset();
}

base::Status Server::Run(const base::Context& ctx) {
  State& s = *st_;
  {
    std::lock_guard lock(s.run_mu);
    if (s.started) return base::Fail("receiver: Run called more than once");
    s.started = true;
    s.stop = ctx.Child();
  }
  try {
    s.rt = &Runtime::Get();
  } catch (const std::exception& e) {
    return base::Fail(std::string("receiver: ") + e.what());
  }

  std::optional<base::Error> first;
  auto start = [&](const char* name, base::Status st) {
    if (!st && !first) first = base::Wrap(name, st.error());
  };
  if (!s.cfg.UDPAddr.empty()) start("udp", s.startUDP());
  if (!s.cfg.TCPAddr.empty() || s.cfg.TCPListener) start("tcp", s.startStream("tcp", nullptr));
  if (!s.cfg.TLSAddr.empty()) start("tls", s.startTLS());
  // Armed once every endpoint exists; when ctx has ended already it runs at once.
  s.on_stop.emplace(s.stop.Token(), [&s] { s.shutdown(); });
  if (first) return base::Fail(*first);

  s.stop.Wait();
  s.waitTasks();
  for (auto& u : s.udps) {
    if (u->reader.joinable()) u->reader.join();
  }
  if (auto st = ctx.Err(); !st) return st;
  // Only the destructor ends stop without ctx, and it cannot run
  // concurrently with Run; report the end all the same.
  return base::Fail(base::ErrCanceled);
}

std::string Server::LocalAddr(std::string_view endpoint) const {
  std::lock_guard lock(st_->addr_mu);
  auto it = st_->local_addrs.find(endpoint);
  return it == st_->local_addrs.end() ? std::string() : it->second;
}

uint64_t Server::Refused() const { return st_->refused.load(); }
uint64_t Server::MalformedFrames() const { return st_->malformed.load(); }

void Server::State::shutdown() {
  if (shut_down.exchange(true)) return;
  for (auto& a : acceptors) a->stop();
  for (auto& u : udps) {
    const uint64_t one = 1;
    if (u->wake_fd >= 0) (void)!::write(u->wake_fd, &one, sizeof one);
    u->cv.notify_all();
  }
  std::vector<std::shared_ptr<Conn>> open;
  {
    std::lock_guard lock(mu);
    open.assign(conns.begin(), conns.end());
  }
  for (const auto& conn : open) conn->close();
}

// ---- UDP

base::Status Server::State::startUDP() {
  auto sock = ListenUDP(rt->IO(), cfg.UDPAddr);
  if (!sock) return base::Fail(sock.error());
  auto u = std::make_unique<UDPEndpoint>(std::move(*sock));
  const int fd = u->sock.native_handle();

  // A large receive buffer rides out bursts the pool cannot take at
  // once. Beyond the system's limit only a privileged process may go.
  int want = kUDPReceiveBuffer;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  }
  int got = 0;
  socklen_t len = sizeof got;
  (void)::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len);
  base::Logf("udp: receive buffer {} bytes", got);

  u->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (u->wake_fd < 0) return base::Fail(std::string("eventfd: ") + std::strerror(errno));
  asio::error_code ec;
  const udp::endpoint local = u->sock.local_endpoint(ec);
  if (!ec) setLocalAddr("udp", PeerText(local.address(), local.port()));
  UDPEndpoint* raw = u.get();
  try {
    u->reader = std::thread([this, raw] { udpLoop(raw); });
  } catch (const std::system_error& e) {
    return base::Fail(std::string("udp reader: ") + e.what());
  }
  udps.push_back(std::move(u));
  return base::Ok();
}

void Server::State::udpLoop(UDPEndpoint* u) {
  const int fd = u->sock.native_handle();
  const size_t slot = std::min<size_t>(static_cast<size_t>(cfg.MaxMessage), kMaxDatagram);
  // Only the first page of a slot is touched by a short datagram, so the
  // vector's resident size stays small.
  std::vector<char> bufs(slot * kUDPVector);
  std::vector<mmsghdr> msgs(kUDPVector);
  std::vector<iovec> iov(kUDPVector);
  std::vector<sockaddr_storage> from(kUDPVector);

  // The pool handles the datagrams of one sender host on one strand, in
  // order; different hosts spread over the strands. A host, not an address
  // and port: a device that sends from several ports keeps its order too.
  std::vector<asio::strand<asio::io_context::executor_type>> shards;
  for (size_t i = 0; i < rt->Workers(); ++i) {
    shards.push_back(asio::make_strand(rt->Worker(i).get_executor()));
  }
  struct Sender {
    std::string host;
    size_t shard = 0;
    bool allowed = true;
  };
  std::unordered_map<std::string, Sender> senders;
  std::vector<std::vector<Envelope>> pending(shards.size());
  std::vector<size_t> pending_bytes(shards.size(), 0);

  auto post = [&](size_t i) {
    if (pending[i].empty()) return;
    const size_t bytes = pending_bytes[i];
    {
      std::unique_lock lock(u->mu);
      // Back-pressure: the socket's buffer holds what the pool cannot
      // take yet. At shutdown the rest is still handed on.
      u->cv.wait(lock, [&] { return u->queued < kUDPMaxQueued || stop.Cancelled(); });
      u->queued += bytes;
    }
    asio::post(shards[i], [this, u, bytes, batch = std::move(pending[i])]() mutable {
      deliver(batch);
      std::lock_guard lock(u->mu);
      u->queued -= bytes;
      u->cv.notify_all();
    });
    pending[i] = {};
    pending_bytes[i] = 0;
  };

  while (!stop.Cancelled()) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {u->wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;  // EINTR; nothing else fails here
    if (fds[1].revents != 0 || stop.Cancelled()) break;
    // Reads until the socket is drained, or until a stop: a flood never
    // drains it, and after a stop nothing new is taken on (what was read is
    // still handed on below).
    while (!stop.Cancelled()) {
      for (unsigned i = 0; i < kUDPVector; ++i) {
        iov[i] = {bufs.data() + i * slot, slot};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      // A datagram longer than its slot is cut by the kernel to the slot's size.
      const int n = ::recvmmsg(fd, msgs.data(), kUDPVector, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;  // drained (or an error, which the next poll sees again)
      const base::Time now = base::Time::Now();
      for (int i = 0; i < n; ++i) {
        const std::string key = addressKey(from[i], msgs[i].msg_hdr.msg_namelen);
        auto it = senders.find(key);
        if (it == senders.end()) {
          if (senders.size() >= kMaxCachedSenders) senders.clear();
          udp::endpoint ep;
          const size_t len = std::min<size_t>(msgs[i].msg_hdr.msg_namelen, ep.capacity());
          std::memcpy(ep.data(), &from[i], len);
          ep.resize(len);
          const std::string peer = PeerText(ep.address(), ep.port());
          Sender snd;
          snd.host = hostOf(peer);
          snd.allowed = allowed(snd.host);
          snd.shard = std::hash<std::string>{}(snd.host) % shards.size();
          it = senders.emplace(key, std::move(snd)).first;
        }
        const Sender& snd = it->second;
        if (!snd.allowed || !handler) continue;
        Envelope& env = pending[snd.shard].emplace_back();
        env.ReceivedAt = now;
        env.Listener = "udp";
        env.PeerIP = snd.host;
        env.Bytes = static_cast<int64_t>(msgs[i].msg_len);
        env.Payload.assign(bufs.data() + i * slot, msgs[i].msg_len);
        pending_bytes[snd.shard] += msgs[i].msg_len + kEnvelopeOverhead;
        if (pending[snd.shard].size() >= Server::kMaxBatchLines) post(snd.shard);
      }
      for (size_t s = 0; s < shards.size(); ++s) post(s);
      if (static_cast<unsigned>(n) < kUDPVector) break;
    }
  }
  // No handler call may outlive the endpoint: wait for what is queued.
  {
    std::unique_lock lock(u->mu);
    u->cv.wait(lock, [&] { return u->queued == 0; });
  }
  asio::error_code ignored;
  u->sock.close(ignored);
}

// ---- TCP and TLS

base::Status Server::State::startTLS() {
  auto fail = [](const base::Error& cause) { return base::Fail(base::Wrap("load tls cert", cause)); };
  if (auto st = checkReadable(cfg.TLSCert); !st) return fail(st.error());
  if (auto st = checkReadable(cfg.TLSKey); !st) return fail(st.error());

  std::shared_ptr<TLSSettings> tls;
  try {
    tls = std::make_shared<TLSSettings>();
  } catch (const std::exception& e) {
    return base::Fail(std::string("tls context: ") + e.what());
  }
  SSL_CTX* ctx = tls->ctx.native_handle();
  asio::error_code ec;
  tls->ctx.use_certificate_chain_file(cfg.TLSCert, ec);
  if (ec) return fail(base::Error("certificate: " + ec.message()));
  tls->ctx.use_private_key_file(cfg.TLSKey, asio::ssl::context::pem, ec);
  if (ec) return fail(base::Error("private key: " + ec.message()));
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return fail(base::Error("private key does not match public key"));
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // An idle connection gives its TLS record buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);

  if (!cfg.ClientCA.empty()) {
    if (auto st = checkReadable(cfg.ClientCA); !st) return st;
    // A file without any usable certificate leaves the store empty, so every
    // client fails verification: a misconfigured CA never opens the door.
    addClientCAs(ctx, cfg.ClientCA);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return startStream("tls", std::move(tls));
}

base::Status Server::State::startStream(const std::string& listener,
                                        std::shared_ptr<TLSSettings> tls) {
  auto a = std::make_shared<Acceptor>(rt->IO());
  a->listener = listener;
  a->tls = tls;
  if (!tls && cfg.TCPListener) {
    int family = AF_INET;
    const int fd = cfg.TCPListener->Release(&family);
    if (fd < 0) return base::Fail("listen tcp " + cfg.TCPListener->Addr() + ": listener closed");
    asio::error_code ec;
    a->acceptor.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return base::Fail("listen tcp " + cfg.TCPListener->Addr() + ": " + ec.message());
    }
  } else {
    auto bound = ListenTCP(rt->IO(), tls ? cfg.TLSAddr : cfg.TCPAddr);
    if (!bound) return base::Fail(bound.error());
    a->acceptor = std::move(*bound);
  }
  if (tls) base::Logf("tls listener on {}", cfg.TLSAddr);
  asio::error_code local_ec;
  const tcp::endpoint local = a->acceptor.local_endpoint(local_ec);
  if (!local_ec) setLocalAddr(listener, PeerText(local.address(), local.port()));
  a->reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  a->fd = a->acceptor.native_handle();

  acceptors.push_back(a);
  taskStarted();
  try {
    asio::co_spawn(rt->IO(), acceptLoop(a), asio::detached);
  } catch (const std::exception& e) {
    taskDone();
    return base::Fail("listen " + listener + ": " + e.what());
  }
  return base::Ok();
}

asio::awaitable<void> Server::State::acceptLoop(std::shared_ptr<Acceptor> a) {
  Finally done{[this] { taskDone(); }};
  asio::steady_timer retry(rt->IO());
  while (!stop.Cancelled()) {
    asio::error_code ec;
    // The peer's address as accept(2) reports it: a connection reset before
    // it was taken has no remote end to ask for any more, and still counts.
    tcp::endpoint remote;
    // Each connection lives on one thread of the pool, taken in turn, so
    // its buffers and the handler's per-thread caches stay warm.
    asio::io_context& home = rt->Next();
    tcp::socket sock = co_await a->acceptor.async_accept(
        home, remote, asio::redirect_error(asio::use_awaitable, ec));
    if (stop.Cancelled()) break;
    if (ec) {
      if (outOfResources(ec)) {
        refuse(a.get(), ec, true);
        if (a->reserve_fd >= 0) continue;  // the waiting connection is off the queue
      }
      // Without a spare descriptor the connection stays queued: pause so a
      // persistent failure does not spin.
      retry.expires_after(kAcceptRetryDelay);
      asio::error_code ignored;
      co_await retry.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    try {
      startConn(a.get(), std::move(sock), remote);
    } catch (const std::exception&) {
      // No memory (or TLS state) for this connection: it was closed with
      // the objects that failed to be made.
      refuse(a.get(), asio::error::no_memory, false);
    }
  }
  a->closeNow();
}

void Server::State::refuse(Acceptor* a, const asio::error_code& why, bool take_off_queue) {
  if (take_off_queue && a->reserve_fd >= 0) {
    // Give the spare descriptor back for a moment, take the connection the
    // system could not hand over, and close it: the client learns at once
    // instead of waiting in a queue that does not move.
    ::close(a->reserve_fd);
    const int fd = ::accept4(a->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    a->reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  refused.fetch_add(1);
  std::lock_guard lock(refusal_mu);
  ++refusals_unlogged;
  const auto now = std::chrono::steady_clock::now();
  if (now - refusal_logged < kRefusalLogEvery) return;
  base::Logf("{}: refused {} connection(s): {}", a->listener, refusals_unlogged, why.message());
  refusal_logged = now;
  refusals_unlogged = 0;
}

void Server::State::startConn(Acceptor* a, tcp::socket sock, const tcp::endpoint& remote) {
  auto conn = std::make_shared<Conn>(std::move(sock), a->tls);
  conn->listener = a->listener;
  conn->peer = PeerText(remote.address(), remote.port());
  conn->host = hostOf(conn->peer);
  conn->allowed = allowed(conn->host);
  taskStarted();
  try {
    asio::co_spawn(conn->socket().get_executor(), connTask(conn), asio::detached);
  } catch (...) {
    taskDone();
    throw;
  }
}

bool Server::State::registerConn(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(mu);
  // shutdown copies the set after stop has ended: a connection that comes
  // later must not slip past it.
  if (stop.Cancelled()) return false;
  conns.insert(conn);
  return true;
}

void Server::State::unregisterConn(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(mu);
  conns.erase(conn);
}

asio::awaitable<void> Server::State::connTask(std::shared_ptr<Conn> conn) {
  Finally done{[this] { taskDone(); }};
  if (!registerConn(conn)) {
    conn->closeNow();
    co_return;
  }
  if (cfg.OnConnect) cfg.OnConnect(conn->peer);

  asio::error_code end;
  Framer framer(static_cast<size_t>(cfg.MaxMessage));
  std::vector<Envelope> batch;
  size_t batch_bytes = 0;
  std::vector<char> chunk;
  const size_t chunk_size = std::clamp<size_t>(static_cast<size_t>(cfg.MaxMessage), kMinReadChunk,
                                               kMaxReadChunk);
  bool cancelled = false;
  // Adds one message to the batch; false pauses the framer when the batch
  // is full, or stops it once the context has ended.
  auto add = [&](std::string_view payload) {
    if (stop.Cancelled()) {
      cancelled = true;
      return false;
    }
    if (!conn->allowed || !handler) return true;
    Envelope& env = batch.emplace_back();
    env.ReceivedAt = base::Time::Now();
    env.Listener = conn->listener;
    env.PeerIP = conn->host;
    env.Bytes = static_cast<int64_t>(payload.size());
    env.Payload = std::string(payload);
    batch_bytes += payload.size() + kEnvelopeOverhead;
    return batch.size() < kMaxBatchLines && batch_bytes < kMaxBatchBytes;
  };

  try {
    if (conn->tls) {
      asio::steady_timer timer(conn->socket().get_executor());
      timer.expires_after(cfg.TLSHandshakeTimeout);
      timer.async_wait([conn](const asio::error_code& ec) {
        if (ec) return;  // cancelled: the handshake finished first
        conn->handshake_timed_out = true;
        conn->close();
      });
      co_await conn->tls->async_handshake(asio::ssl::stream_base::server,
                                          asio::redirect_error(asio::use_awaitable, end));
      timer.cancel();
      if (!end && conn->handshake_timed_out) end = asio::error::timed_out;
    }
    while (!end && !stop.Cancelled()) {
      // A plain connection waits for data without a buffer, so an idle one
      // holds none. A TLS stream may hold records it has read already, so
      // it reads straight away (and keeps its buffer).
      // The wait is a one-byte peek rather than a readiness wait: a peek is
      // tried at once and so cannot miss bytes that arrived before it began.
      // A connection that filled its buffer last time reads on at once.
      if (!conn->tls && chunk.empty()) {
        char probe;
        co_await conn->plain->async_receive(asio::buffer(&probe, 1), tcp::socket::message_peek,
                                            asio::redirect_error(asio::use_awaitable, end));
        if (end) break;
      }
      if (chunk.empty()) chunk.resize(conn->tls ? std::min(chunk_size, kTLSRecord) : chunk_size);
      size_t n = 0;
      if (conn->tls) {
        n = co_await conn->tls->async_read_some(asio::buffer(chunk),
                                                asio::redirect_error(asio::use_awaitable, end));
      } else {
        n = co_await conn->plain->async_read_some(asio::buffer(chunk),
                                                  asio::redirect_error(asio::use_awaitable, end));
      }
      std::string_view data(chunk.data(), n);
      while (!data.empty() && !cancelled) {
        data.remove_prefix(framer.Feed(data, add));
        if (!batch.empty() && !cancelled) {
          // On this connection's task: the next read waits for the handler.
          deliver(batch);
          batch_bytes = 0;
        }
      }
      if (cancelled) break;
      // Drained: give the buffer back until the next burst.
      if (!conn->tls && n < chunk.size()) std::vector<char>().swap(chunk);
    }
    if (!cancelled && !stop.Cancelled()) {
      framer.Finish(add);
      deliver(batch);
    }
  } catch (const std::exception& e) {
    base::Logf("conn {}: {}", conn->peer, e.what());
  }
  if (framer.Malformed() > 0) {
    malformed.fetch_add(framer.Malformed());
    base::Logf("conn {}: {} malformed frame length(s) read as lines", conn->peer,
               framer.Malformed());
  }
  if (end && !isCleanEnd(end) && !stop.Cancelled()) {
    base::Logf("conn {}: {}", conn->peer,
               conn->handshake_timed_out ? std::string("tls handshake timeout") : end.message());
  }
  if (cfg.OnDisconnect) cfg.OnDisconnect(conn->peer);
  unregisterConn(conn);
  conn->closeNow();
}

void Server::State::deliver(std::vector<Envelope>& batch) {
  if (batch.empty()) return;
  const std::string listener = batch.front().Listener, peer = batch.front().PeerIP;
  try {
    handler(batch);
  } catch (const std::exception& e) {
    // A failing handler loses this batch only; the endpoint goes on.
    base::Logf("{} {}: handler: {}", listener, peer, e.what());
  }
  batch.clear();
}

}  // namespace quillmarsh::receiver
