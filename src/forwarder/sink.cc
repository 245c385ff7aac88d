#include "forwarder/sink.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

#include "base/address.h"

namespace quillmarsh::forwarder {
namespace {

std::string errnoText(int err) { return std::strerror(err); }

// Writes all of buf to fd, resuming after interrupts and short writes.
// Returns 0 or the errno of the failure.
int writeAll(int fd, std::string_view buf, int flags, bool is_socket) {
  while (!buf.empty()) {
    const ssize_t n =
        is_socket ? ::send(fd, buf.data(), buf.size(), flags) : ::write(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    buf.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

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

  addrinfo hints{};
  hints.ai_family = kind->family;
  hints.ai_socktype = kind->socktype;
  addrinfo* res = nullptr;
  // An empty host means this machine, as for any dial.
  const int gai = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(),
                                hp->port.empty() ? "0" : hp->port.c_str(), &hints, &res);
  if (gai != 0) {
    const std::string why = gai == EAI_SYSTEM ? errnoText(errno) : ::gai_strerror(gai);
    return base::Fail(where + ": " + why);
  }

  // UDP takes the first address (connecting cannot fail on reachability);
  // TCP tries each address until one answers.
  int fd = -1;
  int last_err = 0;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    int rc;
    do {
      rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) break;
    last_err = errno;
    ::close(fd);
    fd = -1;
    if (kind->socktype == SOCK_DGRAM) break;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return base::Fail(where + ": " + errnoText(last_err));
  return std::shared_ptr<SyslogSink>(new SyslogSink(std::string(network), std::string(addr), fd));
}

SyslogSink::~SyslogSink() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status SyslogSink::Write(std::string_view /*format*/, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 6);
  buf.append("<134>").append(line).push_back('\n');

  std::lock_guard lock(mu_);
  if (fd_ < 0) return base::Fail("write " + network_ + " " + addr_ + ": connection closed");
  // MSG_NOSIGNAL: a TCP peer that went away yields EPIPE, not a SIGPIPE that
  // would end the program. A datagram socket sends the buffer whole or not at all.
  const int err = writeAll(fd_, buf, MSG_NOSIGNAL, true);
  if (err != 0) return base::Fail("write " + network_ + " " + addr_ + ": " + errnoText(err));
  return base::Ok();
}

base::Status SyslogSink::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return base::Ok();
  const int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return base::Fail("close " + network_ + " " + addr_ + ": " + errnoText(errno));
  return base::Ok();
}

}  // namespace quillmarsh::forwarder
