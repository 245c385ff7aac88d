// Loopback helpers for the intake tests: a block of free ports, a plain TCP
// client, and bounded waiting on a condition.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillmarsh::intake::testing {

// A TCP socket bound and listening on 127.0.0.1:port, or -1.
inline int listenOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The first of n consecutive ports that could all be bound on 127.0.0.1 a
// moment ago; the start is taken from the kernel's choice of a free port.
inline int freePortBlock(int n) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int probe = listenOn(0);
    if (probe < 0) continue;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(probe);
    const int base = ntohs(a.sin_port);
    if (base + n - 1 > 65535) continue;
    std::vector<int> held;
    bool ok = true;
    for (int p = base; p < base + n && ok; ++p) {
      int fd = listenOn(p);
      if (fd < 0) ok = false;
      else held.push_back(fd);
    }
    for (int fd : held) ::close(fd);
    if (ok) return base;
  }
  return -1;
}

// Whether something accepts TCP connections on 127.0.0.1:port.
inline bool accepting(int port, int family = AF_INET) {
  int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int rc;
  if (family == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ::close(fd);
  return rc == 0;
}

// One client connection to 127.0.0.1:port.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Polls pred until it holds or timeout passes; true when it held.
inline bool waitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// An RFC 3164 line of exactly `size` bytes (size >= 40), padded with a
// letter that differs per line so lines can be told apart.
inline std::string syslogLine(size_t size, char pad = 'x') {
  std::string line = "<38>Feb  5 17:32:18 gw sshd[1]: note ";
  if (line.size() < size) line.append(size - line.size(), pad);
  return line;
}

}  // namespace quillmarsh::intake::testing
