// A small HTTP/1.1 server for the tests of the Splunk and Elasticsearch
// clients: it listens on a free loopback port, answers every request with
// what the test's handler says, keeps connections alive as real servers do,
// records every request it read, and counts the TCP connections it accepted.
// With a TLS context it speaks HTTPS with that context's certificate.
//
//   FakeHTTPServer hec([](const RecordedRequest& r) { return FakeReply{200, "{\"code\":0}"}; });
//   ... client posts to hec.URL() + "/services/collector/event" ...
//   hec.Requests()[0].body;   hec.Connections();
//
// Thread-safe: the handler runs on the connection's thread, one per
// connection; the accessors may be called from any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace quillmarsh::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: a path, or an absolute URL through a proxy
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // which accepted connection it came on, from 1

  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (base::EqualFold(k, name)) return v;
    }
    return {};
  }
  bool HasHeader(std::string_view name) const {
    for (const auto& h : headers) {
      if (base::EqualFold(h.first, name)) return true;
    }
    return false;
  }
};

struct FakeReply {
  int status = 200;
  std::string body = {};
  std::vector<std::pair<std::string, std::string>> headers = {};
  bool hang = false;  // never answer; the connection stays open until the server stops
};

// A self-signed certificate for "127.0.0.1", made fresh for each run so no
// key or expiry date lives in the source tree.
inline SSL_CTX* NewSelfSignedServerContext() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) throw std::runtime_error("openssl: key or cert");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    throw std::runtime_error("openssl: server context");
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

// A loopback port that nothing listens on: bound once by the system's
// choice, then let go.
inline int ClosedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("closed port: bind");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

class FakeHTTPServer {
 public:
  using Handler = std::function<FakeReply(const RecordedRequest&)>;

  // tls: owned by the server when given.
  explicit FakeHTTPServer(Handler handler, SSL_CTX* tls = nullptr)
      : handler_(std::move(handler)), tls_(tls) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;  // the system picks a free port
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      throw std::runtime_error("fake server: bind/listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~FakeHTTPServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conn_threads_);
    }
    for (std::thread& t : conns) t.join();
    if (tls_ != nullptr) SSL_CTX_free(tls_);
  }

  FakeHTTPServer(const FakeHTTPServer&) = delete;
  FakeHTTPServer& operator=(const FakeHTTPServer&) = delete;

  int Port() const { return port_; }
  std::string URL() const {
    return std::string(tls_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }

  std::vector<RecordedRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int Connections() const { return connections_.load(); }

  // Waits until at least n requests were read, or the limit passes.
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  }

  // For handlers that must wait for something the test does: blocks until
  // pred holds (checked whenever a request arrives or Notify is called), the
  // server stops, or the limit passes. Returns pred's final value.
  bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return stopping_ || pred(); });
    return pred();
  }
  void Notify() { cv_.notify_all(); }

 private:
  // Reads and writes either plain or through TLS.
  struct Conn {
    int fd;
    SSL* ssl = nullptr;
    ssize_t read(char* buf, size_t n) {
      if (ssl != nullptr) return SSL_read(ssl, buf, static_cast<int>(n));
      return ::recv(fd, buf, n, 0);
    }
    bool writeAll(std::string_view data) {
      while (!data.empty()) {
        ssize_t w = ssl != nullptr ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                                   : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (w <= 0) return false;
        data.remove_prefix(static_cast<size_t>(w));
      }
      return true;
    }
  };

  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      int id = ++connections_;
      open_fds_.push_back(fd);
      conn_threads_.emplace_back([this, fd, id] { serve(fd, id); });
    }
  }

  void serve(int fd, int id) {
    Conn c{fd};
    if (tls_ != nullptr) {
      c.ssl = SSL_new(tls_);
      SSL_set_fd(c.ssl, fd);
      if (SSL_accept(c.ssl) != 1) {  // e.g. the client refused the certificate
        ERR_clear_error();
        finish(c);
        return;
      }
    }
    std::string buf;
    char chunk[16384];
    for (;;) {
      size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = c.read(chunk, sizeof chunk);
        if (n <= 0) return finish(c);
        buf.append(chunk, static_cast<size_t>(n));
      }
      RecordedRequest req;
      req.connection = id;
      std::string_view head(buf.data(), head_end);
      size_t line_end = head.find("\r\n");
      std::string_view first = head.substr(0, line_end);
      auto parts = base::Split(first, " ");
      if (parts.size() < 3) return finish(c);
      req.method = std::string(parts[0]);
      req.target = std::string(parts[1]);
      size_t content_length = 0;
      bool close_after = false;
      if (line_end != std::string_view::npos) {
        for (std::string_view line : base::Split(head.substr(line_end + 2), "\r\n")) {
          size_t colon = line.find(':');
          if (colon == std::string_view::npos) continue;
          std::string name(line.substr(0, colon));
          std::string value(base::TrimSpace(line.substr(colon + 1)));
          if (base::EqualFold(name, "Content-Length")) content_length = std::stoul(value);
          if (base::EqualFold(name, "Connection") && base::EqualFold(value, "close")) close_after = true;
          req.headers.emplace_back(std::move(name), std::move(value));
        }
      }
      buf.erase(0, head_end + 4);
      while (buf.size() < content_length) {
        ssize_t n = c.read(chunk, sizeof chunk);
        if (n <= 0) return finish(c);
        buf.append(chunk, static_cast<size_t>(n));
      }
      req.body = buf.substr(0, content_length);
      buf.erase(0, content_length);

      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      cv_.notify_all();
      FakeReply reply = handler_(req);
      if (reply.hang) {
        WaitUntil([] { return false; }, std::chrono::hours(1));
        return finish(c);
      }
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Fake\r\n";
      bool has_type = false;
      for (const auto& [k, v] : reply.headers) {
        out += k + ": " + v + "\r\n";
        has_type = has_type || base::EqualFold(k, "Content-Type");
      }
      if (!has_type) out += "Content-Type: application/json\r\n";
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
      out += reply.body;
      if (!c.writeAll(out) || close_after) return finish(c);
    }
  }

  void finish(Conn& c) {
    if (c.ssl != nullptr) SSL_free(c.ssl);
    std::lock_guard lock(mu_);
    std::erase(open_fds_, c.fd);
    ::close(c.fd);
  }

  Handler handler_;
  SSL_CTX* tls_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<int> open_fds_;
  std::vector<std::thread> conn_threads_;
  std::vector<RecordedRequest> requests_;
  std::atomic<int> connections_{0};
};

}  // namespace quillmarsh::testing
