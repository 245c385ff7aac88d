/*
 * Turns a listen address into a bound socket in two steps: resolveListen picks the endpoint, then
 * openAndBind opens and binds it; ListenTCP adds the listen call. Failures travel up as short
 * causes such as "bind: ..." and gain their "listen" prefix once, in ListenUDP or ListenTCP.
 * PeerText stands apart and only formats addresses.
 */
#include "receiver/net.h"

#include <string>

#include "base/strings.h"
#include "base/address.h"

namespace quillmarsh::receiver {
namespace {

// Where to bind: a concrete endpoint, or "every interface" on a port.
template <class Protocol>
struct ListenTarget {
  typename Protocol::endpoint endpoint;
  bool any_host = false;
};

template <class Protocol>
base::Result<ListenTarget<Protocol>> resolveListen(asio::io_context& ioc, std::string_view addr) {
  auto hp = base::SplitHostPort(addr);
  if (!hp) return base::Fail(hp.error());
  std::string port = hp->port.empty() ? "0" : hp->port;
  // Only ports that parse as numbers are range-checked, so "70000" is refused here while "syslog"
  // goes on to the resolver as a service name.
  if (auto n = base::ParseInt(port); n && (*n < 0 || *n > 65535)) {
    return base::Fail("address " + port + ": invalid port");
  }
  typename Protocol::resolver resolver(ioc);
  asio::error_code ec;
  // With no host, resolving the IPv4 wildcard still turns a service name
  // ("syslog") into its port.
  auto results = resolver.resolve(hp->host.empty() ? std::string("0.0.0.0") : hp->host, port,
                                  Protocol::resolver::passive, ec);
  if (ec) return base::Fail(ec.message());
  if (results.empty()) return base::Fail("no suitable address found");
  ListenTarget<Protocol> target;
  target.endpoint = results.begin()->endpoint();
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) {
      target.endpoint = entry.endpoint();
      break;
    }
  }
  target.any_host = hp->host.empty();
  return target;
}

// Opens `sock` for the target and binds it. An any-host target prefers a
// dual-stack IPv6 socket and falls back to IPv4 on machines without IPv6.
template <class Protocol, class Socket>
base::Status openAndBind(Socket& sock, ListenTarget<Protocol> target, bool reuse_address) {
  asio::error_code ec;
  typename Protocol::endpoint ep = target.endpoint;
  if (target.any_host) {
    ep = typename Protocol::endpoint(Protocol::v6(), target.endpoint.port());
    sock.open(Protocol::v6(), ec);
    if (!ec) {
      // Must precede bind, because the kernel fixes this choice once the socket is bound.
      sock.set_option(asio::ip::v6_only(false), ec);
      ec.clear();  // a kernel forcing v6-only still serves IPv6 peers
    } else {
      ep = typename Protocol::endpoint(Protocol::v4(), target.endpoint.port());
      ec.clear();
      sock.open(Protocol::v4(), ec);
    }
  } else {
    sock.open(ep.protocol(), ec);
  }
  if (ec) return base::Fail("socket: " + ec.message());
  if (reuse_address) {
    // Takes effect only when set before bind, which is where the address conflict is checked.
    sock.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return base::Fail("setsockopt: " + ec.message());
  }
  sock.bind(ep, ec);
  if (ec) return base::Fail("bind: " + ec.message());
  return base::Ok();
}

base::Error listenError(std::string_view net, std::string_view addr, const base::Error& cause) {
  return base::Wrap("listen " + std::string(net) + " " + std::string(addr), cause);
}

}  // namespace

base::Result<asio::ip::udp::socket> ListenUDP(asio::io_context& ioc, std::string_view addr) {
  auto target = resolveListen<asio::ip::udp>(ioc, addr);
  if (!target) return base::Fail(listenError("udp", addr, target.error()));
  asio::ip::udp::socket sock(ioc);
  // Address reuse stays off for UDP: on Linux it would let two sockets that both set it bind the
  // same port, whereas now a port in use fails at bind.
  if (auto st = openAndBind<asio::ip::udp>(sock, *target, false); !st) {
    return base::Fail(listenError("udp", addr, st.error()));
  }
  return sock;
}

base::Result<asio::ip::tcp::acceptor> ListenTCP(asio::io_context& ioc, std::string_view addr) {
  auto target = resolveListen<asio::ip::tcp>(ioc, addr);
  if (!target) return base::Fail(listenError("tcp", addr, target.error()));
  asio::ip::tcp::acceptor acceptor(ioc);
  if (auto st = openAndBind<asio::ip::tcp>(acceptor, *target, true); !st) {
    return base::Fail(listenError("tcp", addr, st.error()));
  }
  asio::error_code ec;
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(listenError("tcp", addr, base::Error("listen: " + ec.message())));
  return acceptor;
}

std::string PeerText(const asio::ip::address& addr, uint16_t port) {
  asio::ip::address shown = addr;
  // The mapped check has to come first, since the conversion below throws for any other IPv6
  // address.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    shown = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return base::JoinHostPort(shown.to_string(), std::to_string(port));
}

}  // namespace quillmarsh::receiver
