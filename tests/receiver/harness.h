// Test harness for the receiver: records what a Server hands on, runs it on
// a thread of its own, and dials it over loopback. Every wait is a condition
// with a generous deadline; nothing relies on a fixed sleep.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/address.h"
#include "receiver/asio.h"
#include "receiver/server.h"

namespace quillmarsh::receiver::testing {

inline constexpr auto kDeadline = std::chrono::seconds(20);

// Collects envelopes and connection events; thread-safe.
class Recorder {
 public:
  Handler handler() {
    return [this](Envelope env) {
      std::lock_guard lock(mu_);
      envelopes_.push_back(std::move(env));
      cv_.notify_all();
    };
  }
  // Records each batch's size too; a batch must never be empty.
  BatchHandler batchHandler() {
    return [this](std::vector<Envelope>& batch) {
      std::lock_guard lock(mu_);
      batch_sizes_.push_back(batch.size());
      for (Envelope& env : batch) envelopes_.push_back(std::move(env));
      cv_.notify_all();
    };
  }
  std::vector<size_t> batchSizes() {
    std::lock_guard lock(mu_);
    return batch_sizes_;
  }
  void Observe(Config& cfg) {
    cfg.OnConnect = [this](const std::string& peer) {
      std::lock_guard lock(mu_);
      connects_.push_back(peer);
      cv_.notify_all();
    };
    cfg.OnDisconnect = [this](const std::string& peer) {
      std::lock_guard lock(mu_);
      disconnects_.push_back(peer);
      cv_.notify_all();
    };
  }

  bool WaitEnvelopes(size_t n) { return waitUntil([&] { return envelopes_.size() >= n; }); }
  bool WaitConnects(size_t n) { return waitUntil([&] { return connects_.size() >= n; }); }
  bool WaitDisconnects(size_t n) { return waitUntil([&] { return disconnects_.size() >= n; }); }

  std::vector<Envelope> envelopes() {
    std::lock_guard lock(mu_);
    return envelopes_;
  }
  std::vector<std::string> payloads() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : envelopes_) out.push_back(e.Payload);
    return out;
  }
  std::vector<std::string> connects() {
    std::lock_guard lock(mu_);
    return connects_;
  }
  std::vector<std::string> disconnects() {
    std::lock_guard lock(mu_);
    return disconnects_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    envelopes_.clear();
  }

 private:
  bool waitUntil(const std::function<bool()>& done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, done);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Envelope> envelopes_;
  std::vector<size_t> batch_sizes_;
  std::vector<std::string> connects_;
  std::vector<std::string> disconnects_;
};

// Polls until `endpoint` of `server` is bound (or `gave_up` says Run ended).
inline std::string WaitLocalAddr(Server& server, std::string_view endpoint,
                                 const std::function<bool()>& gave_up = [] { return false; }) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < until) {
    std::string a = server.LocalAddr(endpoint);
    if (!a.empty()) return a;
    if (gave_up()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // polling, not asserting
  }
  ADD_FAILURE() << "endpoint " << endpoint << " never bound";
  return {};
}

// A Server running on its own thread until the fixture ends or Cancel.
class RunningServer {
 public:
  template <class AnyHandler>
  RunningServer(Config cfg, AnyHandler handler) : server_(std::move(cfg), std::move(handler)) {
    result_ = std::async(std::launch::async, [this] { return server_.Run(ctx_); });
  }
  ~RunningServer() {
    ctx_.Cancel();
    if (result_.valid()) result_.wait();
  }

  // The bound address of an endpoint, waiting until it is bound.
  std::string Addr(std::string_view endpoint) {
    return WaitLocalAddr(server_, endpoint, [this] { return Finished(); });
  }

  void Cancel() { ctx_.Cancel(); }
  bool Finished() {
    return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  // Waits for Run to return; nullopt when it did not within the deadline.
  std::optional<base::Status> Result() {
    if (result_.wait_for(kDeadline) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

  Server& server() { return server_; }
  const base::Context& ctx() const { return ctx_; }

 private:
  base::Context ctx_;
  Server server_;
  std::future<base::Status> result_;
};

template <class Endpoint>
Endpoint ToEndpoint(const std::string& addr) {
  auto hp = base::SplitHostPort(addr);
  EXPECT_TRUE(hp.has_value()) << addr;
  if (!hp) return {};
  return Endpoint(asio::ip::make_address(hp->host),
                  static_cast<uint16_t>(std::stoi(hp->port)));
}

inline asio::ip::tcp::socket DialTCP(asio::io_context& ioc, const std::string& addr) {
  asio::ip::tcp::socket s(ioc);
  s.connect(ToEndpoint<asio::ip::tcp::endpoint>(addr));
  return s;
}

// "127.0.0.1:<port>" of a connected socket's own end, as the server prints it.
inline std::string LocalText(const asio::ip::tcp::socket& s) {
  auto ep = s.local_endpoint();
  return base::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

// Sends one datagram from an ephemeral port of the matching loopback family.
inline void SendUDP(const std::string& to_addr, std::string_view payload) {
  asio::io_context ioc;
  auto to = ToEndpoint<asio::ip::udp::endpoint>(to_addr);
  asio::ip::udp::socket s(ioc, to.protocol());
  s.send_to(asio::buffer(payload.data(), payload.size()), to);
}

// The port of "host:port".
inline std::string PortOf(const std::string& addr) {
  auto hp = base::SplitHostPort(addr);
  return hp ? hp->port : std::string();
}

}  // namespace quillmarsh::receiver::testing
