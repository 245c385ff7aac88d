#include "forwarder/sink.h"

#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <set>
#include <type_traits>

#include "base/address.h"
#include "receiver/asio.h"

namespace quillmarsh::forwarder {
namespace {

struct NetworkKind {
  int socktype;
  int family;
};

std::optional<NetworkKind> parseNetwork(std::string_view network) {
  if (network == "udp") return NetworkKind{SOCK_DGRAM, AF_UNSPEC};
  if (network == "udp4") return NetworkKind{SOCK_DGRAM, AF_INET};
  if (network == "udp6") return NetworkKind{SOCK_DGRAM, AF_INET6};
  if (network == "tcp") return NetworkKind{SOCK_STREAM, AF_UNSPEC};
  if (network == "tcp4") return NetworkKind{SOCK_STREAM, AF_INET};
  if (network == "tcp6") return NetworkKind{SOCK_STREAM, AF_INET6};
  return std::nullopt;
}

}  // namespace

// ---- Sink

void Sink::WriteBatch(std::span<const Output> outs, std::span<uint8_t> failed) {
  for (size_t i = 0; i < outs.size(); ++i) {
    if (!Write(outs[i].format, outs[i].line)) failed[i] = 1;
  }
}

// ---- Multi

void Multi::Add(const std::string& format, std::shared_ptr<Sink> sink) {
  std::lock_guard lock(mu_);
  sinks_[format].push_back(std::move(sink));
}

base::Status Multi::Write(std::string_view format, std::string_view line) {
  std::vector<std::shared_ptr<Sink>> targets;
  {
    std::lock_guard lock(mu_);
    auto it = sinks_.find(format);
    if (it == sinks_.end()) return base::Ok();
    targets = it->second;
  }
  base::Status first = base::Ok();
  for (const auto& sink : targets) {
    base::Status st = sink->Write(format, line);
    if (!st && first) first = std::move(st);
  }
  return first;
}

void Multi::WriteBatch(std::span<const Output> outs, std::span<uint8_t> failed) {
  // Each sink gets its share of the batch in one call, in batch order; the
  // registry is copied once for the whole batch.
  struct Share {
    std::shared_ptr<Sink> sink;
    std::vector<size_t> index;
  };
  std::vector<Share> shares;
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < outs.size(); ++i) {
      auto it = sinks_.find(outs[i].format);
      if (it == sinks_.end()) continue;
      for (const auto& sink : it->second) {
        auto share = std::find_if(shares.begin(), shares.end(),
                                  [&](const Share& s) { return s.sink == sink; });
        if (share == shares.end()) share = shares.insert(shares.end(), Share{sink, {}});
        share->index.push_back(i);
      }
    }
  }
  std::vector<Output> part;
  std::vector<uint8_t> part_failed;
  for (const Share& share : shares) {
    part.clear();
    for (size_t i : share.index) part.push_back(outs[i]);
    part_failed.assign(part.size(), 0);
    share.sink->WriteBatch(part, part_failed);
    for (size_t j = 0; j < part.size(); ++j) {
      if (part_failed[j]) failed[share.index[j]] = 1;
    }
  }
}

base::Status Multi::Close() {
  std::vector<std::shared_ptr<Sink>> all;
  {
    std::lock_guard lock(mu_);
    std::set<Sink*> seen;
    for (const auto& [format, list] : sinks_) {
      for (const auto& sink : list) {
        if (seen.insert(sink.get()).second) all.push_back(sink);
      }
    }
  }
  base::Status first = base::Ok();
  for (const auto& sink : all) {
    base::Status st = sink->Close();
    if (!st && first) first = std::move(st);
  }
  return first;
}

std::shared_ptr<Multi> NewMulti() { return std::make_shared<Multi>(); }

// ---- FileSink

FileSink::~FileSink() = default;

// Opening and closing the file for every line cost more than everything else
// the collector does with a line. The file is kept open instead, and before
// each line one stat() of the path tells whether the path still names it:
// when the file was moved, removed or replaced, the line goes to a newly
// created file, exactly as a fresh open would have done.
base::Status FileSink::Write(std::string_view /*format*/, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line).push_back('\n');
  std::lock_guard lock(mu_);
  return appendLocked(buf);
}

void FileSink::WriteBatch(std::span<const Output> outs, std::span<uint8_t> failed) {
  if (outs.empty()) return;
  size_t size = 0;
  for (const Output& o : outs) size += o.line.size() + 1;
  std::string buf;
  buf.reserve(size);
  for (const Output& o : outs) buf.append(o.line).push_back('\n');
  std::lock_guard lock(mu_);
  if (!appendLocked(buf)) std::fill(failed.begin(), failed.end(), uint8_t{1});
}

base::Status FileSink::appendLocked(std::string_view buf) {
  if (!file_.StillAtPath()) {
    file_.Close();
    auto opened = base::AppendFile::Open(path_);
    if (!opened) return base::Fail(opened.error());
    file_ = std::move(*opened);
  }
  if (auto st = file_.Write(buf); !st) {
    // A failed handle is not trusted for the next line: that one opens again.
    file_.Close();
    return st;
  }
  return base::Ok();
}

base::Status FileSink::Close() {
  std::lock_guard lock(mu_);
  file_.Close();
  return base::Ok();
}

std::shared_ptr<FileSink> NewFileSink(std::string path) {
  return std::make_shared<FileSink>(std::move(path));
}

// ---- SyslogSink

// Sockets are Asio's, used synchronously: the sink writes from the caller's
// thread under its mutex, so the io_context never runs.
struct SyslogSink::Conn {
  asio::io_context ioc;
  std::optional<asio::ip::udp::socket> udp;
  std::optional<asio::ip::tcp::socket> tcp;
};

namespace {

// Resolves and connects over one protocol: UDP takes the first address
// (connecting a datagram socket cannot fail on reachability), TCP tries each
// address until one answers. An empty host means this machine.
template <class Protocol>
asio::error_code dial(asio::io_context& ioc, std::optional<typename Protocol::socket>& out,
                      int family, const base::HostPort& hp) {
  typename Protocol::resolver resolver(ioc);
  asio::error_code ec;
  const std::string host = hp.host.empty() ? "localhost" : hp.host;
  const std::string& port = hp.port;  // never empty: CheckPort refused that
  auto results = family == AF_INET    ? resolver.resolve(Protocol::v4(), host, port, ec)
                 : family == AF_INET6 ? resolver.resolve(Protocol::v6(), host, port, ec)
                                      : resolver.resolve(host, port, ec);
  if (ec) return ec;
  if (results.empty()) return asio::error::host_not_found;
  typename Protocol::socket sock(ioc);
  if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
    asio::connect(sock, results, ec);
  } else {
    const auto ep = results.begin()->endpoint();
    sock.open(ep.protocol(), ec);
    if (!ec) sock.connect(ep, ec);
  }
  if (ec) return ec;
  out.emplace(std::move(sock));
  return {};
}

}  // namespace

SyslogSink::SyslogSink(std::string network, std::string addr, std::unique_ptr<Conn> conn)
    : network_(std::move(network)), addr_(std::move(addr)), conn_(std::move(conn)) {}

base::Result<std::shared_ptr<SyslogSink>> NewSyslogSink(std::string_view network,
                                                       std::string_view addr) {
  const std::string where = "dial " + std::string(network) + " " + std::string(addr);
  const auto kind = parseNetwork(network);
  if (!kind) return base::Fail("dial " + std::string(network) + ": unknown network " +
                               std::string(network));
  auto hp = base::SplitHostPort(addr);
  if (!hp) return base::Fail(base::Wrap(where, hp.error()));
  if (auto st = base::CheckPort(addr, base::PortUse::kDial); !st) {
    return base::Fail(base::Wrap(where, st.error()));
  }
  auto conn = std::make_unique<SyslogSink::Conn>();
  const asio::error_code ec =
      kind->socktype == SOCK_DGRAM
          ? dial<asio::ip::udp>(conn->ioc, conn->udp, kind->family, *hp)
          : dial<asio::ip::tcp>(conn->ioc, conn->tcp, kind->family, *hp);
  if (ec) return base::Fail(where + ": " + ec.message());
  return std::shared_ptr<SyslogSink>(
      new SyslogSink(std::string(network), std::string(addr), std::move(conn)));
}

SyslogSink::~SyslogSink() = default;

base::Status SyslogSink::Write(std::string_view /*format*/, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 6);
  buf.append("<134>").append(line).push_back('\n');

  std::lock_guard lock(mu_);
  if (!conn_) return base::Fail("write " + network_ + " " + addr_ + ": connection closed");
  // One datagram over UDP, sent whole or not at all; over TCP the whole
  // buffer. Asio sends with MSG_NOSIGNAL, so a TCP peer that went away
  // yields an error, not a SIGPIPE that would end the program.
  asio::error_code ec;
  if (conn_->udp) {
    conn_->udp->send(asio::buffer(buf), 0, ec);
  } else {
    asio::write(*conn_->tcp, asio::buffer(buf), ec);
  }
  if (ec) return base::Fail("write " + network_ + " " + addr_ + ": " + ec.message());
  return base::Ok();
}

base::Status SyslogSink::Close() {
  std::lock_guard lock(mu_);
  if (!conn_) return base::Ok();
  asio::error_code ec;
  if (conn_->udp) {
    conn_->udp->close(ec);
  } else {
    conn_->tcp->close(ec);
  }
  conn_.reset();
  if (ec) return base::Fail("close " + network_ + " " + addr_ + ": " + ec.message());
  return base::Ok();
}

}  // namespace quillmarsh::forwarder
