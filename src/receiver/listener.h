// TCPListener: a TCP socket that is already bound and listening, handed to a
// Server instead of an address. Owners bind first when they must know the
// port before the receiver runs (an intake session picks a free port from its
// range and reports it to the client).
//
//   auto l = receiver::TCPListener::Listen("127.0.0.1:0");
//   if (!l) return l.error();
//   uint16_t port = (*l)->Port();
//   cfg.TCPListener = *l;     // the Server takes the socket over when it runs
//
// Ownership: the listener owns its socket until a Server takes it; from then
// on the Server closes it when its context ends. A listener that is never
// taken is closed by Close or by its destructor. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmarsh::receiver {

class TCPListener {
 public:
  // Binds and listens on addr ("host:port"; an empty host means every
  // interface, port 0 picks a free port). Errors read like
  // "listen tcp 127.0.0.1:514: bind: Address already in use".
  [[nodiscard]] static base::Result<std::shared_ptr<TCPListener>> Listen(std::string_view addr);

  TCPListener(const TCPListener&) = delete;
  TCPListener& operator=(const TCPListener&) = delete;
  ~TCPListener();

  // The bound address, e.g. "127.0.0.1:40123" or "[::]:514".
  const std::string& Addr() const { return addr_; }
  uint16_t Port() const { return port_; }

  // Closes the socket unless a Server has taken it. Idempotent.
  void Close();

  // Hands the socket over to the caller, who must close it; -1 when it was
  // taken or closed before. `family` receives AF_INET or AF_INET6.
  int Release(int* family);

 private:
  TCPListener(int fd, int family, std::string addr, uint16_t port)
      : fd_(fd), family_(family), addr_(std::move(addr)), port_(port) {}

  std::mutex mu_;
  int fd_;
  const int family_;
  const std::string addr_;
  const uint16_t port_;
};

}  // namespace quillmarsh::receiver
