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
// Framing: one message per UDP datagram. On TCP and TLS each message is
// either an octet-counted frame ("<length> <..."; relays and TLS senders
// frame this way) or a line, its line ending (LF, or CR LF) removed; the two
// may alternate on one connection (see receiver/framer.h).
//
// Line bound: a message whose content is longer than MaxMessage bytes is cut
// to its first MaxMessage bytes, as an over-long UDP datagram is; the rest of
// it is discarded and the connection carries on with the next message. A
// connection therefore never buffers more than MaxMessage + 1 bytes of one.
//
// Tasks and threads: every connection is a coroutine, not a thread. They all
// run on one small pool of threads (one per core, two to eight) shared by
// every Server of the process; an idle connection holds no read buffer (it
// waits for readability first). The handler is called on the connection's
// task, which reads on only once it has returned, so the messages of one
// connection reach the handler strictly in order. Any free thread of the
// pool serves the next ready connection, so a handler that blocks holds up
// its own connection and one thread, not the others.
// UDP datagrams are read in batches (recvmmsg) by one thread per endpoint and
// handled on the pool, spread by sender host: the datagrams of one host stay
// in order, different hosts are handled in parallel.
//
// Batches: a Server built with a BatchHandler hands over, in one call, the
// complete messages of one read from a connection (at most kMaxBatchLines
// of them and about kMaxBatchBytes), or a burst of datagrams of one sender.
// Nothing is held back to fill a batch.
//
// Descriptors: a connection that cannot be taken in because the process is
// out of descriptors or memory is refused (accepted and closed at once), and
// the refusals are logged at most once a second with their count; the
// endpoint and every other connection carry on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pipeline/envelope.h"
#include "receiver/listener.h"

namespace quillmarsh::receiver {

using pipeline::Envelope;
using pipeline::Handler;
using pipeline::BatchHandler;
// Observes TCP and TLS connections starting and ending; gets the peer address
// text ("192.0.2.7:40312"). Called on the connection's task (an I/O thread).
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
  // cannot hold a connection open forever. 0 or less means 10 seconds.
  std::chrono::milliseconds TLSHandshakeTimeout{0};
};

class Server {
 public:
  // The most messages, and about the most payload bytes, handed over in one
  // batch; a read that brought more is handed over in several.
  static constexpr size_t kMaxBatchLines = 1000;
  static constexpr size_t kMaxBatchBytes = 1 << 20;

  // Copies cfg. MaxMessage of 0 or less becomes 65536; the allowlist entries
  // are taken exactly as written (no trimming; an empty entry is a member).
  Server(Config cfg, Handler handler);
  Server(Config cfg, BatchHandler handler);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Ends whatever Run left running (as if its context had ended) and waits
  // for every endpoint and connection task, so that no handler call
  // outlives the Server. Must not be called from a handler of this Server.
  ~Server();

  // Starts the configured endpoints: "udp" if UDPAddr is set, "tcp" if
  // TCPAddr or TCPListener is set, "tls" if TLSAddr is set. Blocks until
  // either
  //  - ctx ends: every endpoint closes, every open connection is closed, and
  //    once all endpoint and connection tasks have finished Run returns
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

  // Connections refused so far for want of descriptors or memory.
  uint64_t Refused() const;
  // Octet-count prefixes that could not be one and were read as lines.
  uint64_t MalformedFrames() const;

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// The same as constructing a Server; for owners that keep it on the heap.
std::unique_ptr<Server> NewServer(Config cfg, Handler handler);
std::unique_ptr<Server> NewServer(Config cfg, BatchHandler handler);

}  // namespace quillmarsh::receiver
