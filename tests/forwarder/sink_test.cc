#include "forwarder/sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quillmarsh::forwarder {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kDeadline = std::chrono::seconds(20);

// A scratch directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qm-sink-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A UDP socket on 127.0.0.1 that the sinks send to.
class UDPPeer {
 public:
  UDPPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    timeval tv{static_cast<time_t>(kDeadline.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UDPPeer() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }

  // The next datagram; empty on timeout.
  std::string Receive() {
    std::string buf(70000, '\0');
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return "<timeout>";
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  // True when no datagram is waiting right now.
  bool Empty() {
    char b;
    return ::recv(fd_, &b, 1, MSG_DONTWAIT | MSG_PEEK) < 0;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Records what it is given and fails on demand.
class FakeSink : public Sink {
 public:
  FakeSink(std::string name, std::vector<std::string>* log, bool fail)
      : name_(std::move(name)), log_(log), fail_(fail) {}
  base::Status Write(std::string_view format, std::string_view line) override {
    log_->push_back(name_ + " " + std::string(format) + " " + std::string(line));
    if (fail_) return base::Fail(name_ + " failed");
    return base::Ok();
  }
  base::Status Close() override {
    log_->push_back(name_ + " closed");
    if (fail_) return base::Fail(name_ + " close failed");
    return base::Ok();
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  bool fail_;
};

TEST(Multi, WritesEverySinkOfTheFormatInOrderAndReturnsTheFirstError) {
  std::vector<std::string> log;
  Multi multi;
  multi.Add("leef", std::make_shared<FakeSink>("a", &log, false));
  multi.Add("leef", std::make_shared<FakeSink>("b", &log, true));
  multi.Add("leef", std::make_shared<FakeSink>("c", &log, true));
  multi.Add("ecs", std::make_shared<FakeSink>("d", &log, false));

  auto st = multi.Write("leef", "line");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "b failed");
  EXPECT_THAT(log, ElementsAre("a leef line", "b leef line", "c leef line"));

  log.clear();
  EXPECT_TRUE(multi.Write("cef", "nowhere").has_value());  // no sinks: success
  EXPECT_TRUE(log.empty());
}

TEST(Multi, CloseClosesEachSinkOnce) {
  std::vector<std::string> log;
  Multi multi;
  auto shared = std::make_shared<FakeSink>("shared", &log, false);
  multi.Add("leef", shared);
  multi.Add("cef", shared);
  multi.Add("ecs", std::make_shared<FakeSink>("bad", &log, true));
  auto st = multi.Close();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "bad close failed");
  EXPECT_EQ(std::count(log.begin(), log.end(), "shared closed"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "bad closed"), 1);
}

TEST(Sinks, OneLineReachesTheFileAndTheSyslogPeerOnce) {
  TempDir dir;
  UDPPeer peer;
  auto multi = NewMulti();
  multi->Add("leef", NewFileSink(dir.file("out.leef")));
  auto syslog = NewSyslogSink("udp", peer.addr());
  ASSERT_TRUE(syslog.has_value()) << syslog.error().message();
  multi->Add("leef", *syslog);

  const std::string line = "LEEF:2.0|Vendor|Product|1.0|evt|^|src=10.0.0.1";
  ASSERT_TRUE(multi->Write("leef", line).has_value());
  EXPECT_EQ(readFile(dir.file("out.leef")), line + "\n");
  EXPECT_EQ(peer.Receive(), "<134>" + line + "\n");
  EXPECT_TRUE(peer.Empty());
}

TEST(Sinks, AFailingFileDoesNotStopTheSyslogSink) {
  TempDir dir;
  UDPPeer peer;
  Multi multi;
  const std::string missing = dir.file("no-such-dir/out.leef");
  multi.Add("leef", NewFileSink(missing));
  auto syslog = NewSyslogSink("udp", peer.addr());
  ASSERT_TRUE(syslog.has_value());
  multi.Add("leef", *syslog);

  for (const std::string line : {"first", "second"}) {
    SCOPED_TRACE(line);
    auto st = multi.Write("leef", line);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "open " + missing + ": No such file or directory");
    EXPECT_EQ(peer.Receive(), "<134>" + line + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(FileSink, RecreatesARemovedFileWithMode0640) {
  const mode_t old_mask = ::umask(022);
  TempDir dir;
  const std::string path = dir.file("out.cef");
  FileSink sink(path);
  ASSERT_TRUE(sink.Write("cef", "one").has_value());
  ASSERT_TRUE(sink.Write("cef", "two").has_value());
  EXPECT_EQ(readFile(path), "one\ntwo\n");

  ASSERT_TRUE(std::filesystem::remove(path));
  ASSERT_TRUE(sink.Write("cef", "three").has_value());
  EXPECT_EQ(readFile(path), "three\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A rotated file keeps what it has; the next line starts a new one.
  std::filesystem::rename(path, path + ".1");
  ASSERT_TRUE(sink.Write("cef", "four").has_value());
  EXPECT_EQ(readFile(path + ".1"), "three\n");
  EXPECT_EQ(readFile(path), "four\n");
  ::umask(old_mask);
}

TEST(FileSink, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  TempDir dir;
  const std::string path = dir.file("out.ecs");
  auto sink = NewFileSink(path);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      const std::string body(200, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) EXPECT_TRUE(sink->Write("ecs", body).has_value());
    });
  }
  for (auto& w : writers) w.join();

  std::ifstream in(path);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_EQ(line.size(), 200u);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "mixed line";
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(SyslogSink, KeepsItsConnectionAfterAWriteError) {
  // A peer that is gone: the system reports the refusal on a later send.
  UDPPeer gone;
  const uint16_t port = gone.port();
  gone.Close();
  auto sink = NewSyslogSink("udp", "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(sink.has_value());

  bool refused = false;
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!refused && std::chrono::steady_clock::now() < until) {
    auto st = (*sink)->Write("leef", "lost");
    if (!st.has_value()) {
      EXPECT_THAT(st.error().message(), StartsWith("write udp 127.0.0.1:"));
      EXPECT_THAT(st.error().message(), HasSubstr("Connection refused"));
      refused = true;
    }
  }
  ASSERT_TRUE(refused);

  // Someone listens there again: the same connection delivers the next line.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_TRUE((*sink)->Write("leef", "back").has_value());
  char buf[64];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "<134>back\n");
}

TEST(SyslogSink, SendsOverTCPToo) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);

  auto sink = NewSyslogSink("tcp", "127.0.0.1:" + std::to_string(ntohs(sa.sin_port)));
  ASSERT_TRUE(sink.has_value()) << sink.error().message();
  const int conn = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  ASSERT_TRUE((*sink)->Write("leef", "a").has_value());
  ASSERT_TRUE((*sink)->Write("leef", "b").has_value());
  ASSERT_TRUE((*sink)->Close().has_value());

  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = ::read(conn, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, "<134>a\n<134>b\n");
  ::close(conn);
  ::close(lfd);

  auto after = (*sink)->Write("leef", "closed");
  EXPECT_FALSE(after.has_value());
}

TEST(SyslogSink, DialErrors) {
  struct Case {
    std::string network, addr, want;
  };
  const std::vector<Case> cases = {
      {"foo", "127.0.0.1:514", "dial foo: unknown network foo"},
      {"udp", "127.0.0.1", "dial udp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"udp", "[::1", "dial udp [::1: address [::1: missing ']' in address"},
      {"udp", "127.0.0.1:notaport", "dial udp 127.0.0.1:notaport: "},
      // Out-of-range ports are refused, not cut to 16 bits (86072 would be 20536).
      {"udp", "127.0.0.1:86072",
       "dial udp 127.0.0.1:86072: address 127.0.0.1:86072: invalid port"},
      {"udp", "127.0.0.1:0", "dial udp 127.0.0.1:0: address 127.0.0.1:0: invalid port"},
      {"udp", "127.0.0.1:", "dial udp 127.0.0.1:: address 127.0.0.1:: invalid port"},
      {"tcp", "127.0.0.1:99999999999999999999",
       "dial tcp 127.0.0.1:99999999999999999999: address 127.0.0.1:99999999999999999999: "
       "invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network + " " + c.addr);
    auto sink = NewSyslogSink(c.network, c.addr);
    ASSERT_FALSE(sink.has_value());
    EXPECT_THAT(sink.error().message(), StartsWith(c.want));
  }

  // A bound TCP port that does not listen refuses connections.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  auto tcp = NewSyslogSink("tcp", addr);
  ::close(fd);
  ASSERT_FALSE(tcp.has_value());
  EXPECT_EQ(tcp.error().message(), "dial tcp " + addr + ": Connection refused");
}

}  // namespace
}  // namespace quillmarsh::forwarder

namespace quillmarsh::forwarder {
namespace {

TEST(Multi, BatchGivesEachSinkItsLinesInOrderAndMarksFailures) {
  std::vector<std::string> log;
  Multi multi;
  auto a = std::make_shared<FakeSink>("a", &log, false);
  auto b = std::make_shared<FakeSink>("b", &log, true);
  multi.Add("leef", a);
  multi.Add("ecs", a);  // one sink for two formats: one share, batch order
  multi.Add("ecs", b);

  const std::vector<Output> outs = {
      {"ecs", "e1"}, {"leef", "l1"}, {"cef", "nowhere"}, {"ecs", "e2"}, {"leef", "l2"}};
  std::vector<uint8_t> failed(outs.size(), 0);
  multi.WriteBatch(outs, failed);
  EXPECT_THAT(log, ElementsAre("a ecs e1", "a leef l1", "a ecs e2", "a leef l2", "b ecs e1",
                               "b ecs e2"));
  // An ECS line failed in b; LEEF lines and the line without sinks did not.
  EXPECT_THAT(failed, ElementsAre(1, 0, 0, 1, 0));
}

TEST(FileSink, BatchIsOneAppendAndFollowsARemovedFile) {
  TempDir dir;
  const std::string path = dir.file("out.leef");
  FileSink sink(path);
  std::vector<Output> outs = {{"leef", "one"}, {"leef", ""}, {"leef", "three"}};
  std::vector<uint8_t> failed(outs.size(), 0);
  sink.WriteBatch(outs, failed);
  EXPECT_EQ(readFile(path), "one\n\nthree\n");
  EXPECT_THAT(failed, ElementsAre(0, 0, 0));

  // Removed between two batches: the next batch creates the file again.
  ASSERT_TRUE(std::filesystem::remove(path));
  outs = {{"leef", "four"}, {"leef", "five"}};
  failed.assign(outs.size(), 0);
  sink.WriteBatch(outs, failed);
  EXPECT_EQ(readFile(path), "four\nfive\n");

  // A batch that cannot be written counts every one of its lines as failed.
  FileSink broken(dir.file("missing-dir/out.leef"));
  failed.assign(outs.size(), 0);
  broken.WriteBatch(outs, failed);
  EXPECT_THAT(failed, ElementsAre(1, 1));
}

}  // namespace
}  // namespace quillmarsh::forwarder
