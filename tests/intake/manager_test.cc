/*
 * Drives the session manager over real loopback sockets: a test finds free ports, creates sessions
 * on them, sends lines as a TCP client, and ends the sessions by finalize, cancel or close. Lines
 * arrive asynchronously, so tests wait for the manager's counters to reach a value before they
 * check results. Several tests rely on the lowest free port being handed out first, and on an
 * ended session giving its port back; with a range of one port, the next create would otherwise
 * fail.
 */
#include "intake/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "intake/errors.h"
#include "taxonomy/catalog.h"
#include "testing.h"

namespace quillmarsh::intake {
namespace {

using testing::accepting;
using testing::Client;
using testing::freePortBlock;
using testing::listenOn;
using testing::syslogLine;
using testing::waitFor;

// FullExchangeWithTwoClients needs this line to yield both LEEF and ECS, and later checks that the
// words "Failed password" are gone from the LEEF text.
const std::string kSSH =
    "<38>Feb  5 17:32:18 gw sshd[1]: Failed password for root from 203.0.113.5 port 22 ssh2";

// Loads the catalog on the first call and shares it among the tests. A failed load is remembered
// as null and not tried again.
std::shared_ptr<taxonomy::Catalog> catalog() {
  static std::shared_ptr<taxonomy::Catalog> cat = [] {
    auto c = taxonomy::LoadEmbedded();
    return c ? std::shared_ptr<taxonomy::Catalog>(std::move(*c)) : nullptr;
  }();
  return cat;
}

// A manager on a block of ports free at the start of the test.
struct Fixture {
  // Keeps the limits given in c but overwrites its bind host and ports. The range includes both
  // ends: 3 ports starting at 40000 are 40000 to 40002.
  explicit Fixture(int ports, Config c = {}) {
    first = freePortBlock(ports);
    c.BindHost = "127.0.0.1";
    c.PortMin = first;
    c.PortMax = first + ports - 1;
    mgr = NewManager(c, {catalog(), nullptr, nullptr});
  }
  // Runs even when a failed ASSERT leaves the test early. A test may also have called Close
  // itself, since a second call does nothing.
  ~Fixture() { mgr->Close(); }
  int first = -1;
  std::shared_ptr<Manager> mgr;
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
// the caller carries on with an empty view.
ListenerView mustCreate(Manager& m, std::optional<int64_t> ttl = std::nullopt) {
  auto v = m.Create(ttl);
  EXPECT_TRUE(v) << v.error().message();
  return v ? *v : ListenerView{};
}

// Lines of one connection reach the session in order, and a connection is
// counted as closed only after its last line was handled; waiting for the
// count to drop therefore waits for every line sent before the close.
void sendAndClose(Manager& m, const ListenerView& v, const std::string& data) {
  {
    Client c(static_cast<int>(v.port));
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Send(data));
    // The wait for 1 is needed before the wait for 0 below, which could otherwise succeed before
    // the connection had been counted at all. The client goes out of scope, and so disconnects,
    // only after this.
    ASSERT_TRUE(waitFor([&] { return m.Get(v.id) && m.Get(v.id)->connection_count == 1; }));
  }
  ASSERT_TRUE(waitFor([&] { return m.Get(v.id) && m.Get(v.id)->connection_count == 0; }));
}

TEST(Manager, FullExchangeWithTwoClients) {
  Fixture f(3);
  ASSERT_GT(f.first, 0);
  const base::Time before = base::Time::Now();
  ListenerView v = mustCreate(*f.mgr);
  EXPECT_EQ(v.state, "listening");
  EXPECT_EQ(v.host, "127.0.0.1");
  EXPECT_EQ(v.port, f.first);
  EXPECT_EQ(v.bytes, 0);
  EXPECT_EQ(v.line_count, 0);
  EXPECT_FALSE(v.last_received_at);
  // The start time was taken before the create, so the lifetime measured from it cannot be under
  // 900 seconds; the upper bound leaves 10 seconds for a slow machine.
  const auto ttl = v.expires_at.Sub(before);
  EXPECT_GE(ttl, std::chrono::seconds(900));
  EXPECT_LT(ttl, std::chrono::seconds(910));

  Client a(static_cast<int>(v.port)), b(static_cast<int>(v.port));
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(waitFor([&] { return f.mgr->Get(v.id)->connection_count == 2; }));
  ASSERT_TRUE(a.Send(kSSH + "\n" + kSSH + "\r\n"));
  ASSERT_TRUE(b.Send(kSSH + "\n"));
  ASSERT_TRUE(waitFor([&] { return f.mgr->Get(v.id)->line_count == 3; }));
  ListenerView mid = *f.mgr->Get(v.id);
  // Line endings are not counted, neither "\n" nor "\r\n".
  EXPECT_EQ(mid.bytes, static_cast<int64_t>(3 * kSSH.size()));
  ASSERT_TRUE(mid.last_received_at);
  EXPECT_GE(*mid.last_received_at, before);
  a.Close();
  b.Close();
  ASSERT_TRUE(waitFor([&] { return f.mgr->Get(v.id)->connection_count == 0; }));

  FinalizeRequest req;
  req.formats = {"leef", "ecs"};
  auto out = f.mgr->Finalize(v.id, req);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->line_count, 3);
  EXPECT_EQ(out->detected_format, "LEEF");
  EXPECT_EQ(countLines(out->leef_text), 3);
  EXPECT_EQ(countLines(out->ecs_text), 3);
  EXPECT_TRUE(out->leef_text.starts_with("LEEF:2.0|")) << out->leef_text;
  // The redaction the session's pipeline applies.
  EXPECT_EQ(out->leef_text.find("Failed password"), std::string::npos) << out->leef_text;

  auto gone = f.mgr->Get(v.id);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrSessionNotFound));
  EXPECT_TRUE(waitFor([&] { return !accepting(static_cast<int>(v.port)); }));
  // The port is free again and is the lowest of the range.
  EXPECT_EQ(mustCreate(*f.mgr).port, f.first);
}

// A line longer than the limit is dropped whole: the receiver cuts long
// lines, and a cut line must not slip into the capture as if complete.
TEST(Manager, LinesOverTheLineLimitAreDroppedWhole) {
  constexpr size_t kMax = 64;
  Config c;
  c.MaxLineBytes = kMax;
  Fixture f(1, c);
  struct Case {
    size_t size;
    const char* ending;
    bool kept;
  };
  // The limit applies to the line without its ending: 64 bytes followed by "\r\n" are kept, while
  // 65 bytes are dropped with either ending.
  const Case kCases[] = {
      {kMax, "\n", true},        {kMax, "\r\n", true},     {kMax + 1, "\n", false},
      {kMax + 1, "\r\n", false}, {kMax + 2, "\n", false},  {kMax * 40, "\n", false},
      {kMax - 1, "\n", true},    {kMax * 3, "", false},  // unterminated, at the close
  };
  // The fixture has a single port, so each pass depends on the previous Finalize having released
  // it, even where that call returned ErrCaptureEmpty.
  for (const Case& cs : kCases) {
    SCOPED_TRACE(std::to_string(cs.size) + (*cs.ending ? "" : " unterminated"));
    ListenerView v = mustCreate(*f.mgr);
    sendAndClose(*f.mgr, v, syslogLine(cs.size, 'q') + cs.ending);
    // Taken before Finalize, because the session can no longer be looked up afterwards.
    ListenerView after = *f.mgr->Get(v.id);
    FinalizeRequest raw;
    // Raw output allows an exact comparison with the line that was sent.
    raw.convert_to_leef = false;
    auto out = f.mgr->Finalize(v.id, raw);
    if (cs.kept) {
      EXPECT_EQ(after.bytes, static_cast<int64_t>(cs.size));
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(out->leef_text, syslogLine(cs.size, 'q'));
    } else {
      EXPECT_EQ(after.bytes, 0);
      EXPECT_EQ(after.line_count, 0);
      ASSERT_FALSE(out);
      EXPECT_TRUE(out.error().Is(ErrCaptureEmpty));
    }
  }
}

TEST(Manager, LineAfterAnOverLongOneStillArrives) {
  Config c;
  c.MaxLineBytes = 64;
  Fixture f(1, c);
  ListenerView v = mustCreate(*f.mgr);
  // Only the first line is over 64 bytes. Dropping it must stop at its newline, so that the 50
  // bytes behind it arrive as a line of their own.
  sendAndClose(*f.mgr, v, syslogLine(5000, 'a') + "\n" + syslogLine(50, 'b') + "\n");
  FinalizeRequest raw;
  raw.convert_to_leef = false;
  auto out = f.mgr->Finalize(v.id, raw);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->leef_text, syslogLine(50, 'b'));
}

TEST(Manager, ByteLimitEndsIntakeForGood) {
  Config c;
  c.MaxSessionBytes = 100;
  Fixture f(1, c);
  ListenerView v = mustCreate(*f.mgr);
  // The first line brings the total to 60. The second would make it 120, over the limit of 100, so
  // it is refused and intake ends.
  sendAndClose(*f.mgr, v, syslogLine(60, 'a') + "\n" + syslogLine(60, 'b') + "\n");
  // A later connection with a line that would still fit gets nothing in.
  sendAndClose(*f.mgr, v, std::string(10, 'c') + "\n");
  ListenerView after = *f.mgr->Get(v.id);
  EXPECT_EQ(after.bytes, 60);
  EXPECT_EQ(after.line_count, 1);
}

TEST(Manager, SessionLimitAndPortReuse) {
  Config c;
  // Fewer sessions than the three ports, so the third create fails because of the session limit
  // and not for want of a port.
  c.MaxSessions = 2;
  Fixture f(3, c);
  ListenerView a = mustCreate(*f.mgr);
  ListenerView b = mustCreate(*f.mgr);
  EXPECT_EQ(a.port, f.first);
  EXPECT_EQ(b.port, f.first + 1);
  EXPECT_NE(a.id, b.id);
  auto third = f.mgr->Create(std::nullopt);
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().Is(ErrTooManySessions));
  EXPECT_EQ(third.error().message(), "too many concurrent intake sessions");

  ASSERT_TRUE(f.mgr->Cancel(a.id));
  ListenerView again = mustCreate(*f.mgr);
  // Cancelling freed a place and the lowest port, which is chosen ahead of the third port that was
  // never used.
  EXPECT_EQ(again.port, a.port);
}

TEST(Manager, PortsHeldElsewhereAreSkipped) {
  Config c;
  // More sessions than ports, so the session limit cannot be what stops the second create.
  c.MaxSessions = 5;
  Fixture f(2, c);
  int held = listenOn(f.first);
  ASSERT_GE(held, 0);
  ListenerView a = mustCreate(*f.mgr);
  EXPECT_EQ(a.port, f.first + 1);
  // Both ports are now taken, one by the test's own socket and one by the first session.
  auto none = f.mgr->Create(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoPortsAvailable));
  ::close(held);
  // A port that was busy earlier is tried again on the next create; the earlier failure is not
  // remembered.
  EXPECT_EQ(mustCreate(*f.mgr).port, f.first);
}

TEST(Manager, BadIdsAreRefusedBeforeLookup) {
  Fixture f(1);
  struct Case {
    std::string id;
    const base::Error* want;
  };
  // The last two ids have the shortest and longest permitted lengths, so they pass the shape check
  // and reach the lookup, which finds nothing.
  const Case kCases[] = {
      {"abcdefg", &ErrInvalidSessionID},
      {std::string(129, 'a'), &ErrInvalidSessionID},
      {"abc.defgh", &ErrInvalidSessionID},
      {"../../../etc/passwd", &ErrInvalidSessionID},
      {"", &ErrInvalidSessionID},
      {"abcdefgh", &ErrSessionNotFound},
      {std::string(128, 'Z'), &ErrSessionNotFound},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    auto g = f.mgr->Get(c.id);
    auto x = f.mgr->Cancel(c.id);
    auto z = f.mgr->Finalize(c.id, {});
    ASSERT_FALSE(g);
    ASSERT_FALSE(x);
    ASSERT_FALSE(z);
    EXPECT_TRUE(g.error().Is(*c.want)) << g.error().message();
    EXPECT_TRUE(x.error().Is(*c.want)) << x.error().message();
    EXPECT_TRUE(z.error().Is(*c.want)) << z.error().message();
  }
}

TEST(Manager, EveryEndingRemovesTheSession) {
  Fixture f(1);
  struct Case {
    const char* name;
    // What to do to a fresh session; returns the error of that step, or
    // nullopt for success.
    std::function<std::optional<base::Error>(Manager&, const std::string&)> act;
    const base::Error* want;  // nullptr: success
  };
  auto cancel = [](Manager& m, const std::string& id) -> std::optional<base::Error> {
    auto v = m.Cancel(id);
    if (!v) return v.error();
    EXPECT_EQ(v->state, "cancelled");
    return std::nullopt;
  };
  auto finalize = [](std::vector<std::string> formats) {
    // Captures the list by value, because the parameter is gone by the time the returned function
    // runs.
    return [formats](Manager& m, const std::string& id) -> std::optional<base::Error> {
      FinalizeRequest r;
      r.formats = formats;
      auto out = m.Finalize(id, r);
      if (!out) return out.error();
      return std::nullopt;
    };
  };
  // Finalize ends the session even when it fails, so a client that named a bad format cannot try
  // again with a corrected request.
  const Case kCases[] = {
      {"cancel", cancel, nullptr},
      {"finalize of nothing", finalize({}), &ErrCaptureEmpty},
      {"finalize with a bad format", finalize({"leef", "csv"}), &ErrInvalidFormats},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ListenerView v = mustCreate(*f.mgr);
    std::optional<base::Error> err = c.act(*f.mgr, v.id);
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << err->message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err->Is(*c.want)) << err->message();
    }
    // Whatever happened, the session is gone and its port closed.
    auto cancelled = f.mgr->Cancel(v.id);
    auto finalized = f.mgr->Finalize(v.id, {});
    auto got = f.mgr->Get(v.id);
    ASSERT_FALSE(cancelled);
    ASSERT_FALSE(finalized);
    ASSERT_FALSE(got);
    for (const base::Error& e : {cancelled.error(), finalized.error(), got.error()}) {
      EXPECT_TRUE(e.Is(ErrSessionNotFound)) << e.message();
    }
    // There is no waiting here: the port must already be closed once the calls above have
    // returned.
    EXPECT_FALSE(accepting(static_cast<int>(v.port)));
  }
}

TEST(Manager, LifetimeMustBePositive) {
  Fixture f(1);
  for (int64_t ttl : {int64_t{0}, int64_t{-5}, INT64_MIN}) {
    SCOPED_TRACE(ttl);
    auto v = f.mgr->Create(ttl);
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().Is(ErrInvalidTTL));
  }
  const base::Time before = base::Time::Now();
  // The fixture has one port, so this create also shows that the refused ones above left none
  // occupied.
  ListenerView v = mustCreate(*f.mgr, 30);
  EXPECT_GE(v.expires_at.Sub(before), std::chrono::seconds(30));
  EXPECT_LT(v.expires_at.Sub(before), std::chrono::seconds(35));
  ASSERT_TRUE(f.mgr->Cancel(v.id));
  // No upper bound: an enormous lifetime is simply very long.
  ListenerView forever = mustCreate(*f.mgr, INT64_MAX);
  // Adding INT64_MAX seconds to the present would overflow a 64-bit count. The expiry must still
  // lie over 100 years ahead and not wrap into the past.
  EXPECT_GT(forever.expires_at.Sub(before), std::chrono::hours(24 * 365 * 100));
}

// A cancel and a finalize of one session at the same moment: exactly one
// wins, the other is told the state is wrong or the session is gone.
TEST(Manager, CancelRacingFinalize) {
  Fixture f(1);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ListenerView v = mustCreate(*f.mgr);
    // The line is needed so that Finalize can win: on an empty capture it would return
    // ErrCaptureEmpty, and a round could end with no winner.
    sendAndClose(*f.mgr, v, kSSH + "\n");
    // Holds both threads back until they exist, so that the two calls start as close together as
    // possible.
    std::atomic<bool> go{false};
    // Both results start out as failures, so a call that never stored its result cannot pass for
    // the winner.
    base::Result<ListenerView> cancelled = base::Fail("not run");
    base::Result<FinalizeResponse> finalized = base::Fail("not run");
    std::thread t1([&] {
      while (!go.load()) std::this_thread::yield();
      cancelled = f.mgr->Cancel(v.id);
    });
    std::thread t2([&] {
      while (!go.load()) std::this_thread::yield();
      finalized = f.mgr->Finalize(v.id, {});
    });
    go.store(true);
    t1.join();
    t2.join();
    // Fails both when the two calls succeed and when neither does.
    ASSERT_NE(cancelled.has_value(), finalized.has_value());
    const base::Error& loser = cancelled ? finalized.error() : cancelled.error();
    EXPECT_TRUE(loser.Is(ErrInvalidState) || loser.Is(ErrSessionNotFound)) << loser.message();
    if (finalized) {
      EXPECT_EQ(finalized->line_count, 1);
    } else {
      EXPECT_EQ(cancelled->state, "cancelled");
    }
    EXPECT_FALSE(f.mgr->Get(v.id));
  }
}

TEST(Manager, CloseEndsEverySession) {
  Config c;
  c.MaxSessions = 3;
  Fixture f(3, c);
  ListenerView a = mustCreate(*f.mgr);
  ListenerView b = mustCreate(*f.mgr);
  Client idle(static_cast<int>(a.port));  // an open connection must not hold Close up
  ASSERT_TRUE(idle.ok());
  f.mgr->Close();
  for (const ListenerView& v : {a, b}) {
    EXPECT_FALSE(accepting(static_cast<int>(v.port)));
    auto g = f.mgr->Get(v.id);
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().Is(ErrSessionNotFound));
  }
  auto late = f.mgr->Create(std::nullopt);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrManagerClosed));
  f.mgr->Close();  // again: nothing happens
}

TEST(Manager, BindHostIPv6) {
  int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // Binding to port 0 lets the system pick a port, so this fails only if IPv6 loopback cannot be
  // used, not because some port is busy.
  const bool have_v6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (probe >= 0) ::close(probe);
  if (!have_v6) GTEST_SKIP() << "no IPv6 loopback here";
  Config c;
  c.AdvertiseHost = "intake.example";
  const int first = freePortBlock(1);
  c.BindHost = "::1";
  c.PortMin = c.PortMax = first;
  auto mgr = NewManager(c, {catalog(), nullptr, nullptr});
  ListenerView v = mustCreate(*mgr);
  // The view reports the advertised host, although the socket is bound to "::1".
  EXPECT_EQ(v.host, "intake.example");
  EXPECT_EQ(v.port, first);
  EXPECT_TRUE(accepting(first, AF_INET6));
  // A listener bound to the IPv6 loopback address must not answer on the IPv4 one.
  EXPECT_FALSE(accepting(first, AF_INET));
  mgr->Close();
}

TEST(Manager, JoinBindAddr) {
  struct Case {
    std::string_view host;
    int64_t port;
    std::string_view want;
  };
  const Case kCases[] = {
      {"127.0.0.1", 9200, "127.0.0.1:9200"}, {"::1", 9200, "[::1]:9200"},
      {"", 9201, "127.0.0.1:9201"},          {"localhost", 70000, "localhost:70000"},
      {"fe80::1%lo", 1, "[fe80::1%lo]:1"},
  };
  for (const Case& c : kCases) EXPECT_EQ(joinBindAddr(c.host, c.port), c.want);
}

}  // namespace
}  // namespace quillmarsh::intake
