#include "receiver/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "harness.h"

namespace quillmarsh::receiver {
namespace {

using testing::DialTCP;
using testing::LocalText;
using testing::PortOf;
using testing::Recorder;
using testing::RunningServer;
using testing::SendUDP;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Port 0 lets the kernel choose a free port, so tests cannot collide; Addr("tcp") gives the real
// one. Observe stores callbacks that point at `rec`, so `rec` must outlive any server given this
// config. A `max_message` of 0 selects the server's default bound.
Config tcpConfig(Recorder& rec, int64_t max_message = 0) {
  Config cfg;
  cfg.TCPAddr = "127.0.0.1:0";
  cfg.MaxMessage = max_message;
  rec.Observe(cfg);
  return cfg;
}

// Sends `bytes` on a fresh connection, closes it and waits until the server
// has finished with the connection (its disconnect follows its last line).
void sendAndClose(const std::string& addr, std::string_view bytes, Recorder& rec,
                  size_t& finished) {
  // The half-close below lets the server read everything and then see an orderly end of stream,
  // while the socket itself stays open until this helper returns.
  asio::io_context ioc;
  auto sock = DialTCP(ioc, addr);
  asio::write(sock, asio::buffer(bytes.data(), bytes.size()));
  sock.shutdown(asio::socket_base::shutdown_send);
  // `finished` is a running total for the whole Recorder, since clear() drops envelopes but keeps
  // disconnects. The first call waits for 1, the second for 2; a test that has already seen a
  // disconnect must start it at that number. A failed ASSERT leaves only this helper, not the
  // calling test.
  ASSERT_TRUE(rec.WaitDisconnects(++finished));
}

TEST(ReceiverTCP, SplitsLinesAndRemovesOneLineEnding) {
  struct Case {
    std::string name;
    std::string stream;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"CR LF, LF, blank line, unterminated tail", "a\r\nb\n\nc", {"a", "b", "", "c"}},
      {"a CR at the end of the stream is removed", "only\r", {"only"}},
      {"a CR inside a line stays", "a\rb\n", {"a\rb"}},
      {"only one CR before the LF is removed", "x\r\r\n", {"x\r"}},
      {"blank CR LF lines", "\r\n\r\n", {"", ""}},
      {"NUL and invalid UTF-8 pass through", std::string("x\0y\xff\xfe\n", 6),
       {std::string("x\0y\xff\xfe", 5)}},
      {"octet-counted frames and lines mix", "9 <13>hello<13>line\n", {"<13>hello", "<13>line"}},
      {"an empty stream yields nothing", "", {}},
  };
  Recorder rec;
  RunningServer srv(tcpConfig(rec), rec.handler());
  const std::string addr = srv.Addr("tcp");
  size_t finished = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec.clear();
    sendAndClose(addr, c.stream, rec, finished);
    EXPECT_EQ(rec.payloads(), c.want);
    for (const Envelope& env : rec.envelopes()) {
      EXPECT_EQ(env.Listener, "tcp");
      EXPECT_EQ(env.PeerIP, "127.0.0.1");
      EXPECT_EQ(env.Bytes, static_cast<int64_t>(env.Payload.size()));
    }
  }
}

TEST(ReceiverTCP, StampsEnvelopesInUTCAndReportsPeerToObservers) {
  Recorder rec;
  RunningServer srv(tcpConfig(rec), rec.handler());
  asio::io_context ioc;
  auto sock = DialTCP(ioc, srv.Addr("tcp"));
  // The client's own end is the server's peer, so this text must equal the string passed to
  // OnConnect and OnDisconnect.
  const std::string peer = LocalText(sock);
  // Taken before the write, with `after` taken once the envelope has arrived, so the two readings
  // must enclose the server's stamp.
  const base::Time before = base::Time::Now();
  asio::write(sock, asio::buffer(std::string("hello\n")));
  ASSERT_TRUE(rec.WaitEnvelopes(1));
  const base::Time after = base::Time::Now();

  const Envelope env = rec.envelopes().at(0);
  EXPECT_GE(env.ReceivedAt, before);
  EXPECT_LE(env.ReceivedAt, after);
  EXPECT_EQ(env.ReceivedAt.Offset(), 0);
  EXPECT_THAT(rec.connects(), ElementsAre(peer));
  EXPECT_TRUE(rec.disconnects().empty());  // still connected

  sock.close();
  ASSERT_TRUE(rec.WaitDisconnects(1));
  EXPECT_THAT(rec.disconnects(), ElementsAre(peer));
}

// Order is promised within a connection only; lines of different clients may interleave freely, so
// each client is checked against its own counter.
TEST(ReceiverTCP, KeepsTheOrderOfEveryConnection) {
  constexpr int kClients = 4;
  constexpr int kLines = 2000;
  Recorder rec;
  RunningServer srv(tcpConfig(rec), rec.handler());
  const std::string addr = srv.Addr("tcp");

  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&addr, c] {
      asio::io_context ioc;
      auto sock = DialTCP(ioc, addr);
      // Many lines per write and lines split across writes.
      std::string batch;
      for (int i = 0; i < kLines; ++i) {
        batch += "client" + std::to_string(c) + " " + std::to_string(i) + "\n";
        if (batch.size() > 700) {
          asio::write(sock, asio::buffer(batch.data(), 500));
          batch.erase(0, 500);
        }
      }
      asio::write(sock, asio::buffer(batch));
    });
  }
  // Joining only proves that the clients have written everything; the server may still be reading,
  // hence the wait for all 8000 envelopes.
  for (auto& t : clients) t.join();
  ASSERT_TRUE(rec.WaitEnvelopes(kClients * kLines));

  // next[c] is the sequence number expected from client c. A lost, repeated or swapped line fails
  // the equality at once, and the final check that every counter reached kLines catches lines
  // missing at the end.
  std::vector<int> next(kClients, 0);
  for (const std::string& p : rec.payloads()) {
    int client = -1, seq = -1;
    ASSERT_EQ(std::sscanf(p.c_str(), "client%d %d", &client, &seq), 2) << p;
    ASSERT_TRUE(client >= 0 && client < kClients) << p;
    ASSERT_EQ(seq, next[client]) << "out of order: " << p;
    ++next[client];
  }
  EXPECT_THAT(next, ::testing::Each(kLines));
}

TEST(ReceiverTCP, BatchHandlerGetsTheLinesOfEachReadInOrder) {
  constexpr int kLines = 500;
  Recorder rec;
  RunningServer srv(tcpConfig(rec), rec.batchHandler());
  const std::string addr = srv.Addr("tcp");
  {
    // The socket is closed at the end of this block, and that end of stream is what makes the
    // server hand on the unterminated last line. Without it the wait for kLines + 1 envelopes
    // would time out.
    asio::io_context ioc;
    auto sock = DialTCP(ioc, addr);
    std::string all;
    for (int i = 0; i < kLines; ++i) all += "line " + std::to_string(i) + "\r\n";
    all += "unterminated last line";
    asio::write(sock, asio::buffer(all));
  }
  ASSERT_TRUE(rec.WaitEnvelopes(kLines + 1));
  const std::vector<std::string> got = rec.payloads();
  ASSERT_EQ(got.size(), static_cast<size_t>(kLines + 1));
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(got[i], "line " + std::to_string(i));
  EXPECT_EQ(got.back(), "unterminated last line");
  const std::vector<size_t> sizes = rec.batchSizes();
  EXPECT_THAT(sizes, ::testing::Each(::testing::Gt(0u)));
  // One write of a few kilobytes arrives in very few reads, so the lines
  // came in batches rather than one by one.
  EXPECT_LT(sizes.size(), static_cast<size_t>(kLines));
}

TEST(ReceiverTCP, ABlockedHandlerHoldsUpOnlyItsOwnConnection) {
  // The handler captures these by reference, so they are declared before the server, whose thread
  // may still use them until its destructor returns.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  Recorder rec;
  Handler inner = rec.handler();
  Handler handler = [&](Envelope env) {
    if (env.Payload == "block") {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      // Waiting gives up `mu`, so the test can take it to set `release`. The line is recorded only
      // after the wait, so "block" stays out of the recorder while the handler is held.
      cv.wait(lock, [&] { return release; });
    }
    inner(std::move(env));
  };
  Config cfg = tcpConfig(rec);
  RunningServer srv(cfg, handler);
  const std::string addr = srv.Addr("tcp");

  asio::io_context ioc;
  auto a = DialTCP(ioc, addr);
  asio::write(a, asio::buffer(std::string("block\nafter\n")));
  {
    std::unique_lock lock(mu);
    // The second client starts only once the handler is known to be stuck; otherwise "free" could
    // get through before there was anything to hold it up.
    ASSERT_TRUE(cv.wait_for(lock, testing::kDeadline, [&] { return entered; }));
  }
  auto b = DialTCP(ioc, addr);
  asio::write(b, asio::buffer(std::string("free\n")));
  ASSERT_TRUE(rec.WaitEnvelopes(1));
  // Exactly one payload also shows that "after" did not overtake "block" on the first connection.
  EXPECT_THAT(rec.payloads(), ElementsAre("free"));

  {
    // Set under the mutex so the change cannot fall between the handler's check of `release` and
    // its going to sleep, which would lose the wake-up.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(rec.WaitEnvelopes(3));
  EXPECT_THAT(rec.payloads(), ElementsAre("free", "block", "after"));
}

TEST(ReceiverTCP, CutsOverlongLinesAndCarriesOn) {
  Recorder rec;
  RunningServer srv(tcpConfig(rec, 64), rec.handler());
  const std::string addr = srv.Addr("tcp");
  const std::string ten_mib(10 << 20, 'c');

  asio::io_context ioc;
  auto sock = DialTCP(ioc, addr);
  // With a bound of 64, the CR LF after 64 bytes does not count against the line. The 65 b's lose
  // one byte. The third line is cut after 63 d's and the CR, and that CR is kept because it did
  // not stand before the line feed.
  const std::string head = std::string(64, 'a') + "\r\n" +        // exactly the bound
                           std::string(65, 'b') + "\n" +          // one byte over
                           std::string(63, 'd') + "\rzz\n";       // CR inside the cut
  asio::write(sock, asio::buffer(head));
  asio::write(sock, asio::buffer(ten_mib));                      // 10 MiB, no line feed yet
  // The line feed ends the 10 MiB line, of which only the first 64 bytes survive. "next" shows
  // that the rest was skipped and not handed on as further lines.
  asio::write(sock, asio::buffer(std::string("\nnext\n")));
  ASSERT_TRUE(rec.WaitEnvelopes(5));
  EXPECT_THAT(rec.payloads(), ElementsAre(std::string(64, 'a'), std::string(64, 'b'),
                                          std::string(63, 'd') + "\r", std::string(64, 'c'),
                                          "next"));

  // A huge line that never ends: the client goes away mid-line.
  rec.clear();
  // The connection closed below is the first disconnect, so sendAndClose must go on to wait for
  // the second.
  size_t finished = 1;
  sock.close();
  ASSERT_TRUE(rec.WaitDisconnects(finished));
  sendAndClose(addr, ten_mib, rec, finished);
  EXPECT_THAT(rec.payloads(), ElementsAre(std::string(64, 'c')));
}

TEST(ReceiverTCP, DefaultBoundIs65536Bytes) {
  Recorder rec;
  RunningServer srv(tcpConfig(rec, 0), rec.handler());
  size_t finished = 0;
  // The first line fits the bound exactly; the second loses its last 4464 bytes (70000 - 65536).
  sendAndClose(srv.Addr("tcp"),
               std::string(65536, 'x') + "\n" + std::string(70000, 'y') + "\n", rec, finished);
  EXPECT_THAT(rec.payloads(), ElementsAre(std::string(65536, 'x'), std::string(65536, 'y')));
}

TEST(ReceiverTCP, SurvivesGarbageAndAbortedConnections) {
  Recorder rec;
  RunningServer srv(tcpConfig(rec, 128), rec.handler());
  const std::string addr = srv.Addr("tcp");
  {
    asio::io_context ioc;
    auto sock = DialTCP(ioc, addr);
    std::string garbage;
    // 7919 is odd, so every 256 steps produce each byte value once. Line feeds therefore come 256
    // bytes apart, and the 255 bytes between them exceed the bound of 128.
    for (int i = 0; i < 100000; ++i) garbage.push_back(static_cast<char>((i * 7919) % 256));
    asio::write(sock, asio::buffer(garbage + "tail without newline"));
    // Reset instead of a clean close: the server sees an error mid-line.
    sock.set_option(asio::socket_base::linger(true, 0));
    sock.close();
  }
  ASSERT_TRUE(rec.WaitDisconnects(1));
  // A reset can discard data the server has not read yet, so the number of lines is not
  // predictable; only their length is checked.
  for (const std::string& p : rec.payloads()) EXPECT_LE(p.size(), 128u);

  rec.clear();
  size_t finished = 1;
  sendAndClose(addr, "alive\n", rec, finished);
  EXPECT_THAT(rec.payloads(), ElementsAre("alive"));
}

TEST(ReceiverUDP, OneEnvelopePerDatagramCutToMaxMessage) {
  struct Case {
    std::string name;
    std::string datagram;
    std::string want;
  };
  // The first case keeps 1024 of 2000 bytes: 1000 a's and 24 b's. Unlike an empty TCP stream, an
  // empty datagram still gives an envelope.
  const std::vector<Case> cases = {
      {"longer than MaxMessage is cut", std::string(1000, 'a') + std::string(1000, 'b'),
       std::string(1000, 'a') + std::string(24, 'b')},
      {"exactly MaxMessage", std::string(1024, 'c'), std::string(1024, 'c')},
      {"empty datagram", "", ""},
      {"line feeds do not split a datagram", "x\ny\r\n", "x\ny\r\n"},
      {"binary", std::string("\0\xff\n\0", 4), std::string("\0\xff\n\0", 4)},
  };
  Recorder rec;
  Config cfg;
  cfg.UDPAddr = "127.0.0.1:0";
  cfg.MaxMessage = 1024;
  RunningServer srv(cfg, rec.handler());
  const std::string addr = srv.Addr("udp");
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendUDP(addr, c.datagram);
    // The recorder is not cleared here, so `n` counts all datagrams so far. Waiting after each
    // send makes back() the envelope of the current case.
    ASSERT_TRUE(rec.WaitEnvelopes(++n));
    const Envelope env = rec.envelopes().back();
    EXPECT_EQ(env.Payload, c.want);
    EXPECT_EQ(env.Bytes, static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(env.Listener, "udp");
    EXPECT_EQ(env.PeerIP, "127.0.0.1");
  }
}

TEST(ReceiverUDP, BatchHandlerGetsEveryDatagramInOrder) {
  constexpr int kDatagrams = 200;
  Recorder rec;
  Config cfg;
  cfg.UDPAddr = "127.0.0.1:0";
  RunningServer srv(cfg, rec.batchHandler());
  const std::string addr = srv.Addr("udp");
  for (int i = 0; i < kDatagrams; ++i) SendUDP(addr, "d" + std::to_string(i));
  ASSERT_TRUE(rec.WaitEnvelopes(kDatagrams));
  const std::vector<std::string> got = rec.payloads();
  for (int i = 0; i < kDatagrams; ++i) ASSERT_EQ(got[i], "d" + std::to_string(i));
  // A batch holds 1 to 64 datagrams, so the 200 sent here need at least four.
  EXPECT_THAT(rec.batchSizes(), ::testing::Each(::testing::AllOf(::testing::Gt(0u),
                                                                   ::testing::Le(64u))));
}

// Datagrams are handled in parallel per sender host; each host's own
// datagrams keep their order however they interleave with the others'.
TEST(ReceiverUDP, EachSenderHostKeepsItsOrder) {
  constexpr int kPerHost = 300;
  const std::vector<std::string> hosts = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  Recorder rec;
  Config cfg;
  cfg.UDPAddr = "127.0.0.1:0";
  RunningServer srv(cfg, rec.batchHandler());
  const auto to = testing::ToEndpoint<asio::ip::udp::endpoint>(srv.Addr("udp"));
  asio::io_context ioc;
  std::vector<asio::ip::udp::socket> socks;
  for (const std::string& h : hosts) {
    socks.emplace_back(ioc, asio::ip::udp::endpoint(asio::ip::make_address(h), 0));
  }
  for (int i = 0; i < kPerHost; ++i) {
    for (size_t h = 0; h < hosts.size(); ++h) {
      const std::string msg = hosts[h] + " " + std::to_string(i);
      socks[h].send_to(asio::buffer(msg), to);
    }
  }
  ASSERT_TRUE(rec.WaitEnvelopes(kPerHost * hosts.size()));
  std::map<std::string, std::vector<int>> seen;
  for (const Envelope& env : rec.envelopes()) {
    const size_t sp = env.Payload.find(' ');
    ASSERT_EQ(env.Payload.substr(0, sp), env.PeerIP);
    seen[env.PeerIP].push_back(std::stoi(env.Payload.substr(sp + 1)));
  }
  ASSERT_EQ(seen.size(), hosts.size());
  for (const auto& [host, order] : seen) {
    SCOPED_TRACE(host);
    ASSERT_EQ(order.size(), static_cast<size_t>(kPerHost));
    for (int i = 0; i < kPerHost; ++i) ASSERT_EQ(order[i], i);
  }
}

// A length prefix that cannot be one is read as a line, and counted.
TEST(ReceiverTCP, CountsMalformedFrameLengths) {
  Recorder rec;
  RunningServer srv(tcpConfig(rec), rec.handler());
  const std::string addr = srv.Addr("tcp");
  size_t finished = 0;
  sendAndClose(addr, "007 <13>zero\n5 <1>ok", rec, finished);
  EXPECT_THAT(rec.payloads(), ElementsAre("007 <13>zero", "<1>ok"));
  EXPECT_EQ(srv.server().MalformedFrames(), 1u);
}

TEST(ReceiverUDP, DefaultMaxMessageKeepsTheLargestDatagram) {
  Recorder rec;
  Config cfg;
  cfg.UDPAddr = "127.0.0.1:0";
  RunningServer srv(cfg, rec.handler());
  // An IPv4 packet holds at most 65535 bytes; less 20 for the IP header and 8 for the UDP header,
  // that leaves 65507.
  const std::string big(65507, 'z');  // the largest UDP payload over IPv4
  SendUDP(srv.Addr("udp"), big);
  ASSERT_TRUE(rec.WaitEnvelopes(1));
  EXPECT_EQ(rec.envelopes().at(0).Payload, big);
}

TEST(ReceiverAllowlist, ComparesTheExactHostText) {
  struct Case {
    std::string name;
    std::vector<std::string> allowlist;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"empty list accepts everyone", {}, true},
      {"listed host", {"127.0.0.1"}, true},
      {"one of several", {"10.0.0.5", "127.0.0.1"}, true},
      {"other host", {"10.0.0.5"}, false},
      {"entries are not trimmed", {" 127.0.0.1"}, false},
      {"an empty entry matches no real peer", {""}, false},
      {"host and port is not a host", {"127.0.0.1:1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    Config cfg = tcpConfig(rec);
    cfg.Allowlist = c.allowlist;
    RunningServer srv(cfg, rec.handler());
    asio::io_context ioc;
    auto sock = DialTCP(ioc, srv.Addr("tcp"));
    asio::write(sock, asio::buffer(std::string("one\ntwo\n")));
    sock.shutdown(asio::socket_base::shutdown_send);
    // The server reads (and hands on or drops) every line and ends the
    // connection only after the client has ended its side.
    char byte;
    asio::error_code ec;
    // The client gets no data back, so this read blocks until the server closes its side and then
    // reports end of file.
    sock.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
    // Refused hosts are still connected, read to the end and reported to observers; only their
    // lines are dropped.
    ASSERT_TRUE(rec.WaitDisconnects(1));
    if (c.accepted) {
      EXPECT_THAT(rec.payloads(), ElementsAre("one", "two"));
    } else {
      EXPECT_TRUE(rec.payloads().empty());
    }
  }
}

TEST(ReceiverAllowlist, DualStackPeersUseTheirPlainAddress) {
  {
    asio::io_context ioc;
    asio::error_code ec;
    // Opening can succeed on a host that has no ::1 address, so the probe binds as well, and skips
    // the test if either step fails.
    asio::ip::udp::socket probe(ioc);
    probe.open(asio::ip::udp::v6(), ec);
    if (!ec) probe.bind({asio::ip::address_v6::loopback(), 0}, ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback";
  }
  for (const std::string& allowed : {std::string("127.0.0.1"), std::string("::1")}) {
    SCOPED_TRACE(allowed);
    Recorder rec;
    Config cfg;
    cfg.UDPAddr = ":0";  // every interface, dual-stack
    cfg.Allowlist = {allowed};
    RunningServer srv(cfg, rec.handler());
    // The server is bound to a wildcard address, which is no use as a loopback target, so only the
    // port is kept and joined to each family's loopback host.
    const std::string port = PortOf(srv.Addr("udp"));
    // Both datagrams land in one socket queue in this order, so once the
    // second has been handled the first has been too.
    const bool v4_allowed = allowed == "127.0.0.1";
    SendUDP(v4_allowed ? "[::1]:" + port : "127.0.0.1:" + port, "refused");
    SendUDP(v4_allowed ? "127.0.0.1:" + port : "[::1]:" + port, "accepted");
    ASSERT_TRUE(rec.WaitEnvelopes(1));
    ASSERT_THAT(rec.payloads(), ElementsAre("accepted"));
    EXPECT_EQ(rec.envelopes().at(0).PeerIP, allowed);
  }
}

TEST(ReceiverRun, ReportsTheFirstStartFailure) {
  asio::io_context ioc;
  // Both sockets stay open for the whole test, which keeps their ports taken while the cases run.
  asio::ip::tcp::acceptor busy_tcp(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::udp::socket busy_udp(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string tcp_addr = "127.0.0.1:" + std::to_string(busy_tcp.local_endpoint().port());
  const std::string udp_addr = "127.0.0.1:" + std::to_string(busy_udp.local_endpoint().port());

  struct Case {
    std::string name;
    Config cfg;
    std::string want_prefix;
  };
  Config tcp_in_use;
  tcp_in_use.TCPAddr = tcp_addr;
  Config udp_in_use;
  udp_in_use.UDPAddr = udp_addr;
  Config no_cert;
  no_cert.TLSAddr = "127.0.0.1:0";
  no_cert.TLSCert = "/nonexistent/cert.pem";
  no_cert.TLSKey = "/nonexistent/key.pem";
  Config no_port;
  no_port.TCPAddr = "127.0.0.1";
  // The bind cases stop at "bind: " so that the system's own error text is not fixed by the test.
  const std::vector<Case> cases = {
      {"tcp port in use", tcp_in_use, "tcp: listen tcp " + tcp_addr + ": bind: "},
      {"udp port in use", udp_in_use, "udp: listen udp " + udp_addr + ": bind: "},
      {"unreadable certificate", no_cert,
       "tls: load tls cert: open /nonexistent/cert.pem: No such file or directory"},
      {"address without port", no_port,
       "tcp: listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    RunningServer srv(c.cfg, rec.handler());
    // Result takes the value out of the future, so it may be called only once for a RunningServer,
    // and Finished must not be called afterwards.
    auto st = srv.Result();
    ASSERT_TRUE(st.has_value()) << "Run did not return";
    ASSERT_FALSE(st->has_value());
    EXPECT_THAT(st->error().message(), StartsWith(c.want_prefix));
    // The failure alone ended Run; nobody cancelled the context.
    EXPECT_FALSE(srv.ctx().Cancelled());
  }
}

TEST(ReceiverRun, OtherEndpointsKeepRunningAfterAStartFailure) {
  asio::io_context ioc;
  asio::ip::tcp::acceptor busy(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  Recorder rec;
  Config cfg;
  cfg.UDPAddr = "127.0.0.1:0";
  cfg.TCPAddr = "127.0.0.1:" + std::to_string(busy.local_endpoint().port());
  // Held by pointer so the server can be destroyed in the middle of the test and its port examined
  // afterwards. Run is called on the test's own thread and returns with the TCP failure while the
  // UDP endpoint lives on.
  auto server = std::make_unique<Server>(cfg, rec.handler());
  base::Context ctx;  // never cancelled: the Server's destructor must end it all
  auto st = server->Run(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), StartsWith("tcp: "));

  // The UDP endpoint may still be binding when the TCP failure comes back.
  const std::string udp = testing::WaitLocalAddr(*server, "udp");
  ASSERT_FALSE(udp.empty());
  SendUDP(udp, "still here");
  ASSERT_TRUE(rec.WaitEnvelopes(1));
  EXPECT_THAT(rec.payloads(), ElementsAre("still here"));

  server.reset();
  // The UDP endpoint is closed: its port can be bound again.
  asio::ip::udp::socket rebind(ioc);
  rebind.open(asio::ip::udp::v4());
  asio::error_code ec;
  rebind.bind(testing::ToEndpoint<asio::ip::udp::endpoint>(udp), ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(ReceiverRun, CancellationClosesEverythingBeforeRunReturns) {
  Recorder rec;
  Config cfg = tcpConfig(rec);
  cfg.UDPAddr = "127.0.0.1:0";
  RunningServer srv(cfg, rec.handler());
  const std::string tcp = srv.Addr("tcp");
  const std::string udp = srv.Addr("udp");

  asio::io_context ioc;
  auto silent = DialTCP(ioc, tcp);  // connected, never sends
  asio::write(silent, asio::buffer(std::string("partial line")));
  // Cancelling before the server has registered the connection could leave no disconnect to count
  // below.
  ASSERT_TRUE(rec.WaitConnects(1));

  srv.Cancel();
  auto st = srv.Result();
  ASSERT_TRUE(st.has_value()) << "Run did not return after cancellation";
  ASSERT_FALSE(st->has_value());
  EXPECT_TRUE(st->error().Is(base::ErrCanceled));
  EXPECT_EQ(st->error().message(), "context canceled");

  // Run waited for the connection to end, and the server closed it (a reset
  // when its last bytes were still unread at the close).
  EXPECT_EQ(rec.disconnects().size(), 1u);
  char byte;
  asio::error_code ec;
  silent.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();

  // Both endpoints are closed.
  asio::ip::tcp::socket again(ioc);
  again.connect(testing::ToEndpoint<asio::ip::tcp::endpoint>(tcp), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
  asio::ip::udp::socket rebind(ioc);
  rebind.open(asio::ip::udp::v4());
  rebind.bind(testing::ToEndpoint<asio::ip::udp::endpoint>(udp), ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(ReceiverRun, WithoutEndpointsWaitsForTheContext) {
  Recorder rec;
  // A config without addresses starts no endpoint, so only cancellation can end Run.
  RunningServer srv(Config{}, rec.handler());
  // Nothing to start, nothing to fail: Run must still be waiting.
  EXPECT_FALSE(srv.ctx().WaitFor(std::chrono::milliseconds(100)));
  EXPECT_FALSE(srv.Finished());
  srv.Cancel();
  auto st = srv.Result();
  ASSERT_TRUE(st.has_value());
  ASSERT_FALSE(st->has_value());
  EXPECT_TRUE(st->error().Is(base::ErrCanceled));
}

TEST(ReceiverRun, RunsOnlyOnce) {
  Server server(Config{}, [](Envelope) {});
  base::Context ctx;
  ctx.Cancel();
  EXPECT_FALSE(server.Run(ctx).has_value());
  auto again = server.Run(ctx);
  ASSERT_FALSE(again.has_value());
  // The context is still cancelled, so a second real run would report ErrCanceled again; a
  // different error shows that the call itself was rejected.
  EXPECT_FALSE(again.error().Is(base::ErrCanceled));
}

TEST(TCPListener, HandsABoundSocketToTheServer) {
  auto listener = TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  // Listen has already bound the socket, so port 0 has become a real port before any Server
  // exists.
  const uint16_t port = (*listener)->Port();
  ASSERT_NE(port, 0);
  EXPECT_EQ((*listener)->Addr(), "127.0.0.1:" + std::to_string(port));

  Recorder rec;
  Config cfg;
  cfg.TCPListener = *listener;
  rec.Observe(cfg);
  {
    RunningServer srv(cfg, rec.handler());
    EXPECT_EQ(srv.Addr("tcp"), (*listener)->Addr());
    size_t finished = 0;
    // The inner block ends the first server before the same config, with the same listener, is
    // given to another one.
    sendAndClose((*listener)->Addr(), "via listener\n", rec, finished);
    EXPECT_THAT(rec.payloads(), ElementsAre("via listener"));
  }
  // The server closed the socket it took over; the listener cannot be reused.
  RunningServer second(cfg, rec.handler());
  auto st = second.Result();
  ASSERT_TRUE(st.has_value());
  ASSERT_FALSE(st->has_value());
  // The listener still knows its address after its socket is closed, and the error names it.
  EXPECT_EQ(st->error().message(),
            "tcp: listen tcp " + (*listener)->Addr() + ": listener closed");
}

TEST(TCPListener, ReportsBindFailures) {
  auto first = TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(first.has_value());
  // `first` is still in scope and holds the port, and Addr() gives the resolved port rather than
  // 0, so this bind must clash.
  auto second = TCPListener::Listen((*first)->Addr());
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error().message(),
              StartsWith("listen tcp " + (*first)->Addr() + ": bind: "));
}

}  // namespace
}  // namespace quillmarsh::receiver
