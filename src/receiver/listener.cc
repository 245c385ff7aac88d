/*
 * Binds through a short-lived Asio acceptor and keeps just the raw descriptor, which then leaves
 * through Close or Release. Both replace fd_ with -1 under mu_, so whichever runs first gets the
 * descriptor and the other finds nothing.
 */
#include "receiver/listener.h"

#include <unistd.h>

#include "receiver/asio.h"
#include "receiver/net.h"

namespace quillmarsh::receiver {

base::Result<std::shared_ptr<TCPListener>> TCPListener::Listen(std::string_view addr) {
  // The acceptor only lives long enough to bind; its descriptor then
  // belongs to the listener, independent of any io_context.
  asio::io_context ioc;
  auto acceptor = ListenTCP(ioc, addr);
  if (!acceptor) return base::Fail(acceptor.error());
  asio::error_code ec;
  const asio::ip::tcp::endpoint local = acceptor->local_endpoint(ec);
  if (ec) return base::Fail("listen tcp " + std::string(addr) + ": " + ec.message());
  const int family = local.protocol().family();
  // Detaches the descriptor so that the acceptor's destructor does not close it. The local
  // endpoint is read before this, while the acceptor still has a socket to ask.
  const int fd = acceptor->release(ec);
  if (ec) return base::Fail("listen tcp " + std::string(addr) + ": " + ec.message());
  return std::shared_ptr<TCPListener>(
      new TCPListener(fd, family, PeerText(local.address(), local.port()), local.port()));
}

TCPListener::~TCPListener() { Close(); }

void TCPListener::Close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

int TCPListener::Release(int* family) {
  std::lock_guard lock(mu_);
  const int fd = fd_;
  fd_ = -1;
  if (family != nullptr) *family = family_;
  return fd;
}

}  // namespace quillmarsh::receiver
