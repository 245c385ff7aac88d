// TLS endpoint tests. Certificates are made for each run with the openssl
// command-line tool in a temporary directory: a test CA, a server certificate
// for 127.0.0.1, a client certificate from the test CA and one from an
// unrelated CA.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "receiver/asio_ssl.h"
#include "harness.h"
#include "receiver/server.h"

namespace quillmarsh::receiver {
namespace {

using testing::Recorder;
using testing::RunningServer;
using ::testing::ElementsAre;

class ReceiverTLS : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/qm-receiver-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = new std::string(tmpl);
    const std::string script = R"(set -e
cd ')" + *dir_ + R"('
exec >openssl.log 2>&1
key() { openssl req "$@" -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes; }
key -x509 -days 2 -keyout ca.key -out ca.pem -subj /CN=qm-test-ca
key -x509 -days 2 -keyout other-ca.key -out other-ca.pem -subj /CN=qm-other-ca
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > server.ext
printf 'extendedKeyUsage=clientAuth\n' > client.ext
key -keyout server.key -out server.csr -subj /CN=127.0.0.1
key -keyout client.key -out client.csr -subj /CN=good-client
key -keyout rogue.key -out rogue.csr -subj /CN=rogue-client
sign() { openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 2 -extfile "$3" -out "$1.pem"; }
sign server ca server.ext
sign client ca client.ext
sign rogue other-ca client.ext
)";
    ASSERT_EQ(std::system(script.c_str()), 0) << "openssl failed, see " << *dir_ << "/openssl.log";
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(*dir_, ec);
    delete dir_;
  }

  static std::string path(const std::string& name) { return *dir_ + "/" + name; }

  Config tlsConfig(Recorder& rec) {
    Config cfg;
    cfg.TLSAddr = "127.0.0.1:0";
    cfg.TLSCert = path("server.pem");
    cfg.TLSKey = path("server.key");
    rec.Observe(cfg);
    return cfg;
  }

  // A client that checks the server against the test CA and presents
  // `client` ("client", "rogue") when given. Returns the handshake's error.
  struct Client {
    asio::io_context ioc;
    asio::ssl::context ctx{asio::ssl::context::tls_client};
    std::optional<asio::ssl::stream<asio::ip::tcp::socket>> stream;

    asio::error_code Connect(const std::string& addr, const std::string& client) {
      ctx.load_verify_file(path("ca.pem"));
      ctx.set_verify_mode(asio::ssl::verify_peer);
      if (!client.empty()) {
        ctx.use_certificate_chain_file(path(client + ".pem"));
        ctx.use_private_key_file(path(client + ".key"), asio::ssl::context::pem);
      }
      stream.emplace(ioc, ctx);
      stream->lowest_layer().connect(testing::ToEndpoint<asio::ip::tcp::endpoint>(addr));
      asio::error_code ec;
      stream->handshake(asio::ssl::stream_base::client, ec);
      return ec;
    }
    asio::error_code Send(std::string_view bytes) {
      asio::error_code ec;
      asio::write(*stream, asio::buffer(bytes.data(), bytes.size()), ec);
      return ec;
    }
    void Finish() {
      asio::error_code ec;
      stream->shutdown(ec);  // close_notify; the server then sees the end
      stream->lowest_layer().close(ec);
    }
  };

  static std::string* dir_;
};

std::string* ReceiverTLS::dir_ = nullptr;

TEST_F(ReceiverTLS, DeliversLinesLikeTCP) {
  Recorder rec;
  RunningServer srv(tlsConfig(rec), rec.handler());
  Client c;
  ASSERT_FALSE(c.Connect(srv.Addr("tls"), ""));
  ASSERT_FALSE(c.Send("first\r\nsecond\n\nthird"));
  c.Finish();
  ASSERT_TRUE(rec.WaitDisconnects(1));
  EXPECT_THAT(rec.payloads(), ElementsAre("first", "second", "", "third"));
  for (const Envelope& env : rec.envelopes()) {
    EXPECT_EQ(env.Listener, "tls");
    EXPECT_EQ(env.PeerIP, "127.0.0.1");
  }
}

TEST_F(ReceiverTLS, AClientThatJustClosesEndsNormally) {
  Recorder rec;
  RunningServer srv(tlsConfig(rec), rec.handler());
  Client c;
  ASSERT_FALSE(c.Connect(srv.Addr("tls"), ""));
  ASSERT_FALSE(c.Send("no close_notify\n"));
  asio::error_code ec;
  c.stream->lowest_layer().close(ec);  // no TLS shutdown
  ASSERT_TRUE(rec.WaitDisconnects(1));
  EXPECT_THAT(rec.payloads(), ElementsAre("no close_notify"));
}

TEST_F(ReceiverTLS, RequiresAClientCertificateFromTheConfiguredCA) {
  // A stray block and a broken certificate before the real CA are skipped.
  {
    std::ifstream ca(path("ca.pem"));
    std::ofstream mixed(path("mixed-ca.pem"));
    mixed << "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n"
          << "some text\n"
          << ca.rdbuf();
  }
  std::ofstream(path("empty-ca.pem")) << "no certificates here\n";

  struct Case {
    std::string name;
    std::string ca_file;
    std::string client;  // certificate the client presents; empty: none
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"certificate from the CA", "ca.pem", "client", true},
      {"CA file with unparsable blocks", "mixed-ca.pem", "client", true},
      {"no certificate", "ca.pem", "", false},
      {"certificate from another CA", "ca.pem", "rogue", false},
      {"CA file without certificates trusts nobody", "empty-ca.pem", "client", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    Config cfg = tlsConfig(rec);
    cfg.ClientCA = path(c.ca_file);
    RunningServer srv(cfg, rec.handler());
    Client client;
    // With TLS 1.3 the client may finish its side before the server has
    // judged its certificate, so the verdict is read on the server side.
    const asio::error_code hs = client.Connect(srv.Addr("tls"), c.client);
    if (!hs) client.Send("hello\n");
    if (c.accepted) {
      ASSERT_FALSE(hs) << hs.message();
      ASSERT_TRUE(rec.WaitEnvelopes(1));
      EXPECT_THAT(rec.payloads(), ElementsAre("hello"));
      client.Finish();
    } else {
      // The failed handshake ends the connection; observers still see it.
      ASSERT_TRUE(rec.WaitDisconnects(1));
      EXPECT_TRUE(rec.payloads().empty());
      EXPECT_EQ(rec.connects().size(), 1u);
    }
  }
}

TEST_F(ReceiverTLS, UnreadableClientCAFailsTheStart) {
  Recorder rec;
  Config cfg = tlsConfig(rec);
  cfg.ClientCA = path("missing-ca.pem");
  RunningServer srv(cfg, rec.handler());
  auto st = srv.Result();
  ASSERT_TRUE(st.has_value());
  ASSERT_FALSE(st->has_value());
  EXPECT_EQ(st->error().message(),
            "tls: open " + path("missing-ca.pem") + ": No such file or directory");
}

TEST_F(ReceiverTLS, MismatchedKeyFailsTheStart) {
  Recorder rec;
  Config cfg = tlsConfig(rec);
  cfg.TLSKey = path("client.key");
  RunningServer srv(cfg, rec.handler());
  auto st = srv.Result();
  ASSERT_TRUE(st.has_value());
  ASSERT_FALSE(st->has_value());
  EXPECT_THAT(st->error().message(), ::testing::StartsWith("tls: load tls cert: "));
}

TEST_F(ReceiverTLS, HandshakeTimeoutAndGarbageEndOnlyTheirConnection) {
  Recorder rec;
  Config cfg = tlsConfig(rec);
  cfg.TLSHandshakeTimeout = std::chrono::milliseconds(300);
  RunningServer srv(cfg, rec.handler());
  const std::string addr = srv.Addr("tls");

  asio::io_context ioc;
  auto silent = testing::DialTCP(ioc, addr);   // never starts a handshake
  auto garbage = testing::DialTCP(ioc, addr);  // not TLS at all
  asio::write(garbage, asio::buffer(std::string("<13>plain text on the TLS port\n")));
  ASSERT_TRUE(rec.WaitConnects(2));

  // Both are dropped: the server closes them (the clients read the end).
  for (auto* sock : {&silent, &garbage}) {
    char buf[256];
    asio::error_code ec;
    while (!ec) sock->read_some(asio::buffer(buf), ec);
  }
  ASSERT_TRUE(rec.WaitDisconnects(2));
  EXPECT_TRUE(rec.payloads().empty());

  // The endpoint still serves real clients.
  Client c;
  ASSERT_FALSE(c.Connect(addr, ""));
  ASSERT_FALSE(c.Send("after\n"));
  ASSERT_TRUE(rec.WaitEnvelopes(1));
  EXPECT_THAT(rec.payloads(), ElementsAre("after"));
  c.Finish();
}

TEST_F(ReceiverTLS, CancellationClosesConnectionsStuckInTheHandshake) {
  Recorder rec;
  Config cfg = tlsConfig(rec);  // default handshake timeout: far longer than this test
  RunningServer srv(cfg, rec.handler());
  asio::io_context ioc;
  auto silent = testing::DialTCP(ioc, srv.Addr("tls"));
  ASSERT_TRUE(rec.WaitConnects(1));
  srv.Cancel();
  auto st = srv.Result();
  ASSERT_TRUE(st.has_value());
  ASSERT_FALSE(st->has_value());
  EXPECT_TRUE(st->error().Is(base::ErrCanceled));
  EXPECT_EQ(rec.disconnects().size(), 1u);
}

}  // namespace
}  // namespace quillmarsh::receiver
