// Socket set-up shared by the receiver's endpoints: binding listen addresses
// written as "host:port" and printing peer addresses the way the allowlist
// and the logs expect them. Internal to the receiver.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "receiver/asio.h"

namespace quillmarsh::receiver {

// An empty host listens on every interface: dual-stack IPv6 where the
// machine has IPv6, plain IPv4 otherwise. A host name listens on its first
// IPv4 address if it has one. Errors read "listen <net> <addr>: <cause>".
[[nodiscard]] base::Result<asio::ip::udp::socket> ListenUDP(asio::io_context& ioc,
                                                            std::string_view addr);
// Sets SO_REUSEADDR (a restarted collector can bind at once while old
// connections linger in TIME_WAIT) and listens with the system's backlog.
[[nodiscard]] base::Result<asio::ip::tcp::acceptor> ListenTCP(asio::io_context& ioc,
                                                              std::string_view addr);

// "192.0.2.7:514", "[2001:db8::1]:514". IPv4 peers reaching a dual-stack
// socket (::ffff:192.0.2.7) are printed as plain IPv4, so an allowlist entry
// written as 192.0.2.7 matches them.
std::string PeerText(const asio::ip::address& addr, uint16_t port);

}  // namespace quillmarsh::receiver
