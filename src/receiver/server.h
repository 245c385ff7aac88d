// The syslog receiver: up to three endpoints (UDP, plain TCP, TLS over TCP)
// that turn every datagram or line into an Envelope and hand it, synchronously,
// to one Handler. It knows nothing of syslog formats.
//
//   receiver::Config cfg;
//   cfg.UDPAddr = ":514";
//   cfg.TCPAddr = ":514";
//   receiver::Server srv(cfg, [&](receiver::Envelope env) { pipeline.Handle(std::move(env)); });
//   base::Status st = srv.Run(ctx);   // blocks until ctx ends or an endpoint fails to start
//
// Framing: one message per UDP datagram; one message per line on TCP and TLS,
// the line ending (LF, or CR LF) removed. Octet-counted framing is not
// recognised: a length prefix stays at the front of its line.
//
// Line bound: a line whose content (without its line ending) is longer than
// MaxMessage bytes is cut to its first MaxMessage bytes, as an over-long UDP
// datagram is; the rest of that line, up to its line feed, is discarded and
// the connection carries on with the next line. A connection therefore never
// buffers more than MaxMessage + 1 bytes of a line, whatever a client sends.
//
// Threads: every endpoint runs on a thread of its own and every TCP or TLS
// connection on one more. The handler is called on these threads
// concurrently, so it must be thread-safe; the lines of one connection reach
// it strictly in order, each call finishing before the next line is read.
//
// Batches: a Server built with a BatchHandler hands over, in one call, all
// complete lines of one read from a connection, or a burst of datagrams that
// were waiting on the UDP socket, in arrival order. Nothing is held back to
// fill a batch: a batch is whatever one read brought.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "receiver/listener.h"

namespace quillmarsh::receiver {

// One received message.
struct Envelope {
  base::Time ReceivedAt;  // when the receiver took the message in, UTC
  std::string Listener;   // "udp", "tcp" or "tls"
  std::string PeerIP;     // sender host without port: 192.0.2.7, 2001:db8::1
  int64_t Bytes = 0;      // Payload.size()
  std::string Payload;    // the datagram, or one line without its ending; any bytes
};

// Receives every accepted message. Called concurrently from several threads.
using Handler = std::function<void(Envelope)>;
// Receives the accepted messages of one read, in order (never an empty batch).
using BatchHandler = std::function<void(std::vector<Envelope>&)>;
// Observes TCP and TLS connections starting and ending; gets the peer address
// text ("192.0.2.7:40312"). Called on the connection's thread.
using ConnObserver = std::function<void(const std::string& peer)>;

struct Config {
  std::string UDPAddr;   // host:port for UDP; empty: no UDP endpoint
  std::string TCPAddr;   // host:port for TCP; empty: none unless TCPListener is set
  std::string TLSAddr;   // host:port for TLS; empty: no TLS endpoint
  std::string TLSCert;   // PEM server certificate (chain)
  std::string TLSKey;    // PEM private key
  std::string ClientCA;  // PEM CA certificates; when set, clients must present
                         // a certificate that chains to one of them
  // Largest UDP datagram kept and the longest TCP/TLS line kept, in bytes;
  // 0 or less means 65536.
  int64_t MaxMessage = 0;
  // Accepted sender hosts, compared as exact text with the peer's host
  // (IPv6 without brackets, as the network layer prints it). Empty: everyone.
  std::vector<std::string> Allowlist;
  ConnObserver OnConnect;
  ConnObserver OnDisconnect;
  // Used for the TCP endpoint instead of binding TCPAddr. The Server takes
  // the socket over when it runs and closes it when the context ends.
  std::shared_ptr<receiver::TCPListener> TCPListener;
  // How long a TLS client may take to complete its handshake before its
  // connection is closed, so that clients which connect and stay silent
  // cannot pin a connection thread. 0 or less means 10 seconds.
  std::chrono::milliseconds TLSHandshakeTimeout{0};
};

class Server {
 public:
  // Copies cfg. MaxMessage of 0 or less becomes 65536; the allowlist entries
  // are taken exactly as written (no trimming; an empty entry is a member).
  Server(Config cfg, Handler handler);
  Server(Config cfg, BatchHandler handler);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Ends whatever Run left running (as if its context had ended) and waits
  // for every endpoint and connection thread, so that no handler call
  // outlives the Server.
  ~Server();

  // Starts the configured endpoints: "udp" if UDPAddr is set, "tcp" if
  // TCPAddr or TCPListener is set, "tls" if TLSAddr is set. Blocks until
  // either
  //  - ctx ends: every endpoint closes, every open connection is closed, and
  //    once all endpoint and connection threads have finished Run returns
  //    ErrCanceled; or
  //  - an endpoint fails to start: Run returns that failure at once as
  //    "<endpoint>: <cause>" (e.g. "tls: load tls cert: ..."), the cause's
  //    identity preserved. The other endpoints keep running until ctx ends
  //    or the Server is destroyed.
  // With no endpoint configured it just waits for ctx. A Server runs once;
  // a second call fails.
  [[nodiscard]] base::Status Run(const base::Context& ctx);

  // The address an endpoint ("udp", "tcp", "tls") is bound to, such as
  // "127.0.0.1:40123" for a configured "127.0.0.1:0"; empty until that
  // endpoint has bound. Lets owners that ask for port 0 learn the port.
  std::string LocalAddr(std::string_view endpoint) const;

 private:
  struct Conn;
  class ConnReader;
  struct TLSSettings;

  base::Status serveUDP();
  base::Status serveTCP();
  base::Status serveTLS();
  // The accept loop shared by TCP and TLS; `tls` is null for plain TCP.
  base::Status serveStream(const std::string& listener, std::shared_ptr<TLSSettings> tls);
  void startConnTask(std::shared_ptr<Conn> conn);
  void handleConn(const std::shared_ptr<Conn>& conn);
  // Adds the message to batch unless the peer is not allowed.
  void emit(std::string_view listener, const std::string& peer, std::string_view payload,
            std::vector<Envelope>& batch);
  // Hands the batch to the handler and empties it.
  void deliver(std::vector<Envelope>& batch);
  bool allowed(const std::string& peer) const;
  void registerConn(const std::shared_ptr<Conn>& conn);
  void unregisterConn(const std::shared_ptr<Conn>& conn);
  void closeConns();
  void waitForConnTasks();
  void setLocalAddr(const std::string& endpoint, const std::string& addr);

  const Config cfg_;
  const BatchHandler handler_;
  const std::unordered_set<std::string> allow_;

  std::mutex mu_;  // guards conns_
  std::set<std::shared_ptr<Conn>> conns_;

  // Set once by Run before any thread starts; a child of Run's context, so
  // the destructor can end a Server whose caller never ends the context.
  base::Context stop_;

  std::mutex run_mu_;  // guards started_, start_errors_
  std::condition_variable_any run_cv_;
  bool started_ = false;
  std::vector<base::Error> start_errors_;
  std::vector<std::thread> endpoint_tasks_;  // touched by Run and the destructor only

  mutable std::mutex addr_mu_;  // guards local_addrs_
  std::map<std::string, std::string, std::less<>> local_addrs_;

  std::mutex conn_tasks_mu_;
  std::condition_variable conn_tasks_cv_;
  int conn_tasks_ = 0;
};

// The same as constructing a Server; for owners that keep it on the heap.
std::unique_ptr<Server> NewServer(Config cfg, Handler handler);
std::unique_ptr<Server> NewServer(Config cfg, BatchHandler handler);

}  // namespace quillmarsh::receiver
