/*
 * Runs the listener controller against real loopback sockets and follows it through start,
 * delivery, failure, stop and destruction. A test starts a controller on port 0, asks for the
 * address it was given, sends to that address and waits on a recorder that the receiving threads
 * fill. The status and the attached capture session are then compared with what the run did.
 * Overlapping calls get their own tests, where what matters is that every call returns and that
 * the endpoint is closed by then. The last part fixes the JSON form of the status.
 */
#include "ui/listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/address.h"
#include "base/json.h"
#include "base/time.h"
#include "lab/result.h"
#include "ops/capture.h"
#include "receiver/asio.h"

namespace quillmarsh::ui {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

// Upper bound for every wait here. A passing test leaves its waits as soon as the condition holds,
// so a generous value costs time on failure alone.
constexpr auto kDeadline = std::chrono::seconds(10);

// Collects what the listener hands on; thread-safe.
class Recorder {
 public:
  // The returned handler keeps a bare pointer to this recorder, so the recorder has to outlive the
  // controller. Tests declare it first, which makes it the later of the two to be destroyed.
  receiver::BatchHandler Handler() {
    return [this](std::vector<receiver::Envelope>& batch) {
      std::lock_guard lock(mu_);
      // Envelopes are moved out, so the batch goes back to the caller with its elements in a
      // moved-from state.
      for (receiver::Envelope& env : batch) envelopes_.push_back(std::move(env));
      cv_.notify_all();
    };
  }
  // True once an envelope with this payload has arrived.
  bool WaitPayload(std::string_view payload) {
    std::unique_lock lock(mu_);
    // The wait releases the mutex while it sleeps, so the handler can add envelopes. The predicate
    // is tested before the first sleep too, so a payload that arrived earlier is found at once.
    return cv_.wait_for(lock, kDeadline, [&] { return findLocked(payload) != nullptr; });
  }
  // Hands out a copy: a pointer into envelopes_ could dangle as soon as another batch made the
  // vector grow. Gives nullopt at once if the payload is not there, without waiting.
  std::optional<receiver::Envelope> Find(std::string_view payload) {
    std::lock_guard lock(mu_);
    const receiver::Envelope* e = findLocked(payload);
    if (e == nullptr) return std::nullopt;
    return *e;
  }

 private:
  // The caller must hold mu_, and may use the pointer just as long as it does. If a payload occurs
  // twice, the earlier arrival is returned.
  const receiver::Envelope* findLocked(std::string_view payload) const {
    for (const auto& e : envelopes_) {
      if (e.Payload == payload) return &e;
    }
    return nullptr;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<receiver::Envelope> envelopes_;
};

// Polls until the controller reports the endpoint bound; the sleep paces
// the polling, it asserts nothing.
std::string WaitLocalAddr(const ListenerController& ctl, std::string_view endpoint) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < until) {
    // An empty address means not bound yet, so it is the signal to keep polling.
    if (std::string a = ctl.LocalAddr(endpoint); !a.empty()) return a;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Records the failure without ending the test, since a function that returns a string cannot use
  // a fatal assertion. Callers get an empty address.
  ADD_FAILURE() << "endpoint " << endpoint << " never bound";
  return {};
}

// Serves UDP and TCP alike, because both asio endpoint types are built from an address and a port.
template <class Endpoint>
Endpoint ToEndpoint(const std::string& addr) {
  auto hp = base::SplitHostPort(addr);
  EXPECT_TRUE(hp.has_value()) << addr;
  if (!hp) return {};
  // make_address takes literal IP addresses and throws on a host name, so no lookup takes place
  // here.
  return Endpoint(asio::ip::make_address(hp->host), static_cast<uint16_t>(std::stoi(hp->port)));
}

// Sends from a socket bound to from_host with a port chosen by the system. That host is the peer
// address the receiver sees, which is what the allowlist test varies.
void SendUDP(const std::string& to_addr, std::string_view payload,
             const std::string& from_host = "127.0.0.1") {
  asio::io_context ioc;
  udp::socket s(ioc, udp::endpoint(asio::ip::make_address(from_host), 0));
  s.send_to(asio::buffer(payload.data(), payload.size()), ToEndpoint<udp::endpoint>(to_addr));
}

// Sends the bytes exactly as given, so the caller must include the line ending.
void SendTCPLine(const std::string& to_addr, std::string_view line) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(ToEndpoint<tcp::endpoint>(to_addr));
  asio::write(s, asio::buffer(line.data(), line.size()));
}

// Uses the error code form of connect, so a refused connection becomes false instead of an
// exception. The socket closes again on return.
bool TCPAccepts(const std::string& addr) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  asio::error_code ec;
  s.connect(ToEndpoint<tcp::endpoint>(addr), ec);
  return !ec;
}

// A capture holding one event from an earlier session, already stopped.
std::shared_ptr<ops::CaptureSession> CaptureWithOldEvent() {
  // The event must outlast the Stop below: tests use its presence to tell whether a later start
  // cleared the capture or left it alone.
  auto cap = ops::NewCaptureSession(nullptr, 100);
  cap->Start();
  lab::Result r;
  r.Status = lab::ResultStatus::Unknown;
  r.Raw = "from an earlier session";
  EXPECT_TRUE(cap->Append("192.0.2.7", r).has_value());
  cap->Stop();
  return cap;
}

// Requests by address; the compiler's missing-initializer warning rules
// out designated initializers that leave fields out.
ListenerRequest Addrs(std::string udp, std::string tcp = "", std::string tls_addr = "") {
  // An empty address leaves that endpoint out of the run, so a test names just the ones it needs.
  ListenerRequest r;
  r.udp = std::move(udp);
  r.tcp = std::move(tcp);
  r.tls_addr = std::move(tls_addr);
  return r;
}

// Matches the kind of error, not its text, and is false for a call that succeeded.
bool FailsWith(const base::Status& st, const base::Error& want) {
  return !st.has_value() && st.error().Is(want);
}

std::string StatusJSON(const ListenerStatus& s) {
  std::string out;
  base::JsonWriter w(out);
  WriteJSON(w, s);
  return out;
}

TEST(ListenerController, DeliversUDPAndTCPLinesBetweenStartAndStop) {
  Recorder rec;
  auto cap = ops::NewCaptureSession(nullptr, 100);
  auto ctl = NewListenerController(cap, rec.Handler());

  // Taken before the start, so it is a lower bound for the started_at checked further down.
  const base::Time before = base::Time::Now();
  ASSERT_TRUE(ctl->Start(Addrs("127.0.0.1:0", "127.0.0.1:0")).has_value());
  EXPECT_TRUE(ctl->Running());
  const std::string udp_addr = WaitLocalAddr(*ctl, "udp");
  const std::string tcp_addr = WaitLocalAddr(*ctl, "tcp");
  ASSERT_FALSE(udp_addr.empty());
  ASSERT_FALSE(tcp_addr.empty());
  // Port 0 asks the system for a free port; the controller has to report the port it got, not the
  // 0 of the request.
  EXPECT_NE(base::SplitHostPort(udp_addr)->port, "0");
  EXPECT_EQ(ctl->LocalAddr("tls"), "");

  SendUDP(udp_addr, "<13>udp datagram");
  // The line goes out with its line ending and is expected without it, so the framing must remove
  // both characters.
  SendTCPLine(tcp_addr, "<13>tcp line\r\n");
  ASSERT_TRUE(rec.WaitPayload("<13>udp datagram"));
  ASSERT_TRUE(rec.WaitPayload("<13>tcp line"));
  EXPECT_EQ(rec.Find("<13>udp datagram")->Listener, "udp");
  EXPECT_EQ(rec.Find("<13>tcp line")->Listener, "tcp");
  EXPECT_EQ(rec.Find("<13>tcp line")->PeerIP, "127.0.0.1");

  ListenerStatus running = ctl->Status();
  EXPECT_TRUE(running.running);
  EXPECT_TRUE(running.capture.Active);
  EXPECT_GE(running.started_at, before);
  // An offset of 0 means the start time is kept in UTC, whatever the zone of the machine.
  EXPECT_EQ(running.started_at.Offset(), 0);

  ASSERT_TRUE(ctl->Stop().has_value());
  EXPECT_FALSE(ctl->Running());
  EXPECT_EQ(ctl->LocalAddr("tcp"), "");
  EXPECT_FALSE(TCPAccepts(tcp_addr)) << "the TCP endpoint must be closed once Stop returns";

  // The addresses and the start time of the last run stay for the status.
  ListenerStatus stopped = ctl->Status();
  EXPECT_FALSE(stopped.running);
  // The status keeps the address as requested, port 0 included. The port actually bound was
  // available through LocalAddr while the run lasted.
  EXPECT_EQ(stopped.udp, "127.0.0.1:0");
  EXPECT_EQ(stopped.tcp, "127.0.0.1:0");
  EXPECT_EQ(stopped.tls_addr, "");
  EXPECT_EQ(stopped.started_at, running.started_at);
  EXPECT_EQ(stopped.last_error, "");
  EXPECT_FALSE(stopped.capture.Active);
}

TEST(ListenerController, PassesTheAllowlistToTheReceiver) {
  Recorder rec;
  auto ctl = NewListenerController(nullptr, rec.Handler());
  // One UDP endpoint is enough, and the controller also has to work without a capture, which is
  // null here.
  ListenerRequest req = Addrs("127.0.0.1:0");
  req.allowlist = {"127.0.0.2"};
  ASSERT_TRUE(ctl->Start(req).has_value());
  const std::string addr = WaitLocalAddr(*ctl, "udp");
  ASSERT_FALSE(addr.empty());

  // Loopback queues each datagram as it is sent, so once the second one has
  // arrived the first has been seen and dropped.
  SendUDP(addr, "from a stranger", "127.0.0.1");
  SendUDP(addr, "from the allowed host", "127.0.0.2");
  ASSERT_TRUE(rec.WaitPayload("from the allowed host"));
  EXPECT_FALSE(rec.Find("from a stranger").has_value());
  ASSERT_TRUE(ctl->Stop().has_value());
}

// A socket holding a loopback port so that the listener cannot bind it.
struct Occupied {
  // Declared first because the two sockets are built from it; members are destroyed in reverse
  // order, so the sockets go before their context.
  asio::io_context ioc;
  udp::socket udp_sock{ioc};
  tcp::acceptor tcp_acceptor{ioc};
  std::string addr;
};

// Opens just the socket of the requested kind on a free port and stores its address. The port
// stays taken until o is destroyed, so o must outlive the start that is meant to fail.
void Occupy(Occupied& o, bool tcp_port) {
  if (tcp_port) {
    o.tcp_acceptor.open(tcp::v4());
    o.tcp_acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    o.tcp_acceptor.listen();
    o.addr = "127.0.0.1:" + std::to_string(o.tcp_acceptor.local_endpoint().port());
  } else {
    o.udp_sock.open(udp::v4());
    o.udp_sock.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    o.addr = "127.0.0.1:" + std::to_string(o.udp_sock.local_endpoint().port());
  }
}

TEST(ListenerController, ReceiverFailingAtOnceFailsStartAndLeavesItStopped) {
  struct Case {
    std::string_view name;
    // Builds the request; `taken` is a port already in use of the kind asked.
    std::function<ListenerRequest(const std::string& taken)> request;
    // Which kind of port to hold. The certificate row ignores the held address, as it fails for a
    // different reason.
    bool occupy_tcp;
    // Names the endpoint that failed, so a message can be traced to one of several endpoints
    // started together.
    std::string_view want_prefix;
    std::string_view want_part;
  };
  const Case cases[] = {
      {"udp port in use", [](const std::string& t) { return Addrs(t); }, false,
       "udp: ", "in use"},
      // The UDP endpoint comes up fine; the TCP failure still fails the start.
      {"tcp port in use beside a free udp",
       [](const std::string& t) { return Addrs("127.0.0.1:0", t); },
       true, "tcp: ", "in use"},
      {"tls certificate missing",
       [](const std::string&) {
         ListenerRequest r = Addrs("", "", "127.0.0.1:0");
         r.tls_cert = "/nonexistent/quillmarsh-cert.pem";
         r.tls_key = "/nonexistent/quillmarsh-key.pem";
         return r;
       },
       false, "tls: ", "quillmarsh-cert.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Occupied taken;
    Occupy(taken, c.occupy_tcp);
    Recorder rec;
    // Begins with a stopped capture, so an active one after the failed start can only come from
    // that start.
    auto cap = CaptureWithOldEvent();
    auto ctl = NewListenerController(cap, rec.Handler());

    const auto t0 = std::chrono::steady_clock::now();
    base::Status st = ctl->Start(c.request(taken.addr));
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(st.has_value());
    const std::string& msg = st.error().message();
    EXPECT_TRUE(msg.starts_with(c.want_prefix)) << msg;
    EXPECT_NE(msg.find(c.want_part), std::string::npos) << msg;
    // A failure seen inside the window ends the wait early rather than at its end.
    EXPECT_LT(took, kListenerStartWindow) << "Start waited out the window despite the failure";

    ListenerStatus s = ctl->Status();
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.last_error, msg);
    EXPECT_FALSE(s.capture.Active) << "a failed start must not leave the capture recording";
    // A run that failed has already ended, so Stop finds nothing to stop and says so.
    EXPECT_TRUE(FailsWith(ctl->Stop(), ErrListenerStopped));
    EXPECT_NE(StatusJSON(s).find("\"last_error\":"), std::string::npos);

    // The controller recovers: the next start works and forgets the failure.
    ASSERT_TRUE(ctl->Start(Addrs("", "127.0.0.1:0")).has_value());
    EXPECT_EQ(ctl->Status().last_error, "");
    EXPECT_TRUE(ctl->Running());
    ASSERT_TRUE(ctl->Stop().has_value());
  }
}

TEST(ListenerController, RefusedRequestsChangeNothing) {
  Recorder rec;
  auto cap = CaptureWithOldEvent();
  auto ctl = NewListenerController(cap, rec.Handler());

  // Files and allowlist alone are no address.
  ListenerRequest no_addr;
  // Everything but an address is filled in, to show that these fields do not count towards the
  // required minimum.
  no_addr.tls_cert = "cert.pem";
  no_addr.tls_key = "key.pem";
  no_addr.client_ca = "ca.pem";
  no_addr.allowlist = {"127.0.0.1"};
  base::Status none = ctl->Start(no_addr);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(ErrNoListenerAddrs));
  EXPECT_EQ(none.error().message(), "at least one of udp, tcp, or tls_addr is required");
  ListenerStatus s = ctl->Status();
  EXPECT_FALSE(s.running);
  // A zero start time shows that the refusal came before any run was recorded.
  EXPECT_TRUE(s.started_at.IsZero());
  EXPECT_FALSE(s.capture.Active);
  EXPECT_EQ(s.capture.Count, 1) << "a refused start must not discard the capture";

  EXPECT_TRUE(FailsWith(ctl->Stop(), ErrListenerStopped));

  ASSERT_TRUE(ctl->Start(Addrs("", "127.0.0.1:0")).has_value());
  const ListenerStatus first = ctl->Status();
  // Asks for UDP while the running listener has TCP alone, so a request that wrongly replaced the
  // configuration would show in both fields below.
  base::Status again = ctl->Start(Addrs("127.0.0.1:0"));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrListenerRunning));
  const ListenerStatus after = ctl->Status();
  EXPECT_TRUE(after.running);
  EXPECT_EQ(after.udp, "") << "the refused request must not replace the running configuration";
  EXPECT_EQ(after.tcp, "127.0.0.1:0");
  // An equal start time proves that the first run went on and was not restarted.
  EXPECT_EQ(after.started_at, first.started_at);
  EXPECT_EQ(after.last_error, "");

  ASSERT_TRUE(ctl->Stop().has_value());
  EXPECT_TRUE(FailsWith(ctl->Stop(), ErrListenerStopped)) << "a second Stop finds nothing running";
}

TEST(ListenerController, StartClearsAndStartsTheCaptureStopEndsIt) {
  Recorder rec;
  auto cap = CaptureWithOldEvent();
  // Guards the later check: a count of 0 after the start means something only if it was 1 before.
  ASSERT_EQ(cap->Stats().Count, 1);
  auto ctl = NewListenerController(cap, rec.Handler());

  ASSERT_TRUE(ctl->Start(Addrs("127.0.0.1:0")).has_value());
  ops::CaptureStats during = cap->Stats();
  EXPECT_TRUE(during.Active);
  EXPECT_EQ(during.Count, 0) << "starting the listener discards the previous capture";
  EXPECT_FALSE(during.StartedAt.IsZero());
  EXPECT_EQ(ctl->Status().capture.Active, true) << "the status shows the attached capture";

  // What the pipeline records while running survives the stop, for export.
  lab::Result r;
  r.Status = lab::ResultStatus::Unknown;
  r.Raw = "captured while running";
  // Appended by hand, because the recorder's handler stores envelopes and does not feed the
  // capture.
  ASSERT_TRUE(cap->Append("127.0.0.1", r).has_value());
  ASSERT_TRUE(ctl->Stop().has_value());
  ops::CaptureStats after = cap->Stats();
  EXPECT_FALSE(after.Active);
  EXPECT_EQ(after.Count, 1);
  EXPECT_EQ(ctl->Status().capture.Count, 1);
}

// Runs `n` copies of fn on threads and waits for all of them; a hang is a
// failure of its own rather than a test that never ends.
void RunConcurrently(int n, const std::function<void(int)>& fn) {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu, as each thread raises it and the waiting thread reads it.
  int finished = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      fn(i);
      // Locked after fn has returned; holding it during the call would make the calls run one
      // after another and defeat the purpose.
      std::lock_guard lock(mu);
      ++finished;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kDeadline, [&] { return finished == n; })) {
      std::fprintf(stderr, "only %d of %d calls returned; the controller hangs\n", finished, n);
      // Returning is no way out of a hang: destroying a joinable std::thread terminates the
      // process anyway, without a message, and the stuck threads still refer to these locals.
      std::abort();
    }
  }
  // A finished count of n says that the calls returned, not that the threads are gone. Joining
  // makes sure none still touches mu or cv when they are destroyed.
  for (std::thread& t : threads) t.join();
}

TEST(ListenerController, OverlappingStopsAllReturnOnceTheRunHasEnded) {
  Recorder rec;
  auto cap = ops::NewCaptureSession(nullptr, 100);
  auto ctl = NewListenerController(cap, rec.Handler());
  // The same controller and capture are reused, so each round also checks that a restart works
  // after contended stops.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(ctl->Start(Addrs("127.0.0.1:0", "127.0.0.1:0")).has_value());
    const std::string tcp_addr = WaitLocalAddr(*ctl, "tcp");
    std::atomic<int> ok{0};
    std::atomic<int> other{0};
    RunConcurrently(8, [&](int) {
      base::Status st = ctl->Stop();
      if (st.has_value()) {
        ++ok;
      } else if (!st.error().Is(ErrListenerStopped)) {
        ++other;
      }
      // Whichever way a Stop returned, the run has ended by then.
      EXPECT_FALSE(TCPAccepts(tcp_addr));
    });
    // At least one Stop must report success. The others may join in that success or find the run
    // already over, so the exact number depends on timing.
    EXPECT_GE(ok.load(), 1);
    EXPECT_EQ(other.load(), 0);
    EXPECT_FALSE(ctl->Running());
    EXPECT_FALSE(cap->Active());
  }
}

TEST(ListenerController, StopsOverlappingAFailingStartAllReturn) {
  Occupied taken;
  Occupy(taken, /*tcp_port=*/true);
  Recorder rec;
  auto cap = ops::NewCaptureSession(nullptr, 100);
  auto ctl = NewListenerController(cap, rec.Handler());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> start_returned{false};
    // Needs no lock: thread 0 is the one writer, and it is read after RunConcurrently has joined
    // every thread.
    base::Status st;
    RunConcurrently(4, [&](int i) {
      if (i == 0) {
        // The TCP port is held by the test, so binding fails while the other three threads keep
        // calling Stop.
        st = ctl->Start(Addrs("", taken.addr));
        start_returned = true;
        return;
      }
      // Keep stopping until the start has come back, so that some Stop
      // lands while the failing run is still current.
      while (!start_returned) {
        base::Status s = ctl->Stop();
        EXPECT_TRUE(s.has_value() || s.error().Is(ErrListenerStopped));
      }
    });
    if (st.has_value()) {
      // Only when the machine is so loaded (sanitizers, spinning stoppers)
      // that the start window passed before the bind failed: the run then
      // ends by itself, or a Stop ends it. The sleep paces the polling.
      const auto until = std::chrono::steady_clock::now() + kDeadline;
      while (ctl->Running() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    EXPECT_FALSE(ctl->Running());
    // Whichever of Start, Stop or the failure ended the run, the capture must not be left
    // recording.
    EXPECT_FALSE(cap->Active());
  }
}

TEST(ListenerController, DestructorStopsARunningListener) {
  Recorder rec;
  auto cap = ops::NewCaptureSession(nullptr, 100);
  std::string tcp_addr;
  {
    // The inner scope destroys the controller without a Stop, so the destructor has to end the run
    // before it returns.
    auto ctl = NewListenerController(cap, rec.Handler());
    ASSERT_TRUE(ctl->Start(Addrs("", "127.0.0.1:0")).has_value());
    tcp_addr = WaitLocalAddr(*ctl, "tcp");
    // Shows that the endpoint was open, which gives the refusal after the scope its meaning.
    ASSERT_TRUE(TCPAccepts(tcp_addr));
  }
  EXPECT_FALSE(TCPAccepts(tcp_addr));
  // The capture is shared with the test, so it can still be asked after the controller has gone.
  EXPECT_FALSE(cap->Active());
}

TEST(ListenerStatus, WritesOnlyTheKeysThatHoldSomething) {
  struct Case {
    std::string_view name;
    ListenerStatus status;
    std::string_view want;
  };
  ListenerStatus full;
  full.running = true;
  full.udp = "127.0.0.1:5514";
  full.tcp = "127.0.0.1:5514";
  full.tls_addr = "127.0.0.1:6514";
  // Read at +02:00 with a half second: written in UTC, trailing zeros gone.
  full.started_at = base::Time::FromUnix(1700000000, 500000000, 7200);
  full.last_error = "tcp: listen tcp 127.0.0.1:5514: <bind>";
  full.capture.Active = true;
  full.capture.StartedAt = base::Time::FromUnix(1700000000, 0, 0);
  full.capture.Count = 3;
  full.capture.MaxEvents = 10000;
  // Shows a sparse status: the empty udp, tls_addr and last_error are left out, and 120000000
  // nanoseconds are written as .12.
  ListenerStatus tcp_only;
  tcp_only.tcp = ":514";
  tcp_only.started_at = base::Time::FromUnix(1700000000, 120000000, 0);
  const Case cases[] = {
      {"never started", ListenerStatus{},
       R"({"running":false,"started_at":"0001-01-01T00:00:00Z","capture":)"
       R"({"active":false,"started_at":"0001-01-01T00:00:00Z","count":0,"max_events":0,"full":false}})"},
      {"every key", full,
       R"({"running":true,"udp":"127.0.0.1:5514","tcp":"127.0.0.1:5514","tls_addr":"127.0.0.1:6514",)"
       R"("started_at":"2023-11-14T22:13:20.5Z","last_error":"tcp: listen tcp 127.0.0.1:5514: \u003cbind\u003e",)"
       R"("capture":{"active":true,"started_at":"2023-11-14T22:13:20Z","count":3,"max_events":10000,"full":false}})"},
      {"tcp only", tcp_only,
       R"({"running":false,"tcp":":514","started_at":"2023-11-14T22:13:20.12Z","capture":)"
       R"({"active":false,"started_at":"0001-01-01T00:00:00Z","count":0,"max_events":0,"full":false}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the whole text, so key order is fixed as well. The running flag, started_at and the
    // capture object appear even when zero, a zero time being written as the first day of year 1.
    EXPECT_EQ(StatusJSON(c.status), c.want);
  }
}

TEST(ListenerStatus, OfAControllerNeverStarted) {
  Recorder rec;
  // With and without a capture the answer is the same all-zero record.
  for (auto cap : {std::shared_ptr<ops::CaptureSession>(), ops::NewCaptureSession(nullptr, 0)}) {
    auto ctl = NewListenerController(cap, rec.Handler());
    // A null capture must still produce a capture object full of zeros, and a session made with a
    // limit of 0 reports max_events 0, so one expected text fits both.
    EXPECT_EQ(StatusJSON(ctl->Status()),
              R"({"running":false,"started_at":"0001-01-01T00:00:00Z","capture":)"
              R"({"active":false,"started_at":"0001-01-01T00:00:00Z","count":0,"max_events":0,"full":false}})");
  }
}

}  // namespace
}  // namespace quillmarsh::ui
