/*
 * Checks how "host:port" text is split, joined again and screened for usable ports. SplitHostPort
 * looks only at the form and returns the port as text; CheckPort judges the number, with a rule
 * for zero and empty ports that depends on whether the address is dialled or listened on. Refusals
 * are compared by their full message, which repeats the address as given.
 */
#include "base/address.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmarsh::base {
namespace {

TEST(SplitHostPort, SplitsEveryAddressForm) {
  struct Case {
    std::string in;
    std::string host;
    std::string port;
  };
  // Brackets are stripped from the host, and JoinHostPort has to put them back when the host
  // contains colons. The port may be a name or empty here.
  const Case cases[] = {
      {"192.0.2.7:514", "192.0.2.7", "514"},
      {"[2001:db8::1]:6514", "2001:db8::1", "6514"},
      {"[fe80::1%eth0]:514", "fe80::1%eth0", "514"},
      {":514", "", "514"},
      {"localhost:syslog", "localhost", "syslog"},
      {"127.0.0.1:", "127.0.0.1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = SplitHostPort(c.in);
    ASSERT_TRUE(hp.has_value()) << hp.error().message();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
    // Joining gives the address back.
    EXPECT_EQ(JoinHostPort(hp->host, hp->port), c.in);
  }
}

TEST(SplitHostPort, RefusesMalformedAddresses) {
  struct Case {
    std::string in;
    std::string error;
  };
  // Without brackets nothing shows where an IPv6 host ends, hence "too many colons". After a
  // closing bracket only a colon may follow, so "[::1]x:5" counts as having no port.
  const Case cases[] = {
      {"192.0.2.7", "address 192.0.2.7: missing port in address"},
      {"", "address : missing port in address"},
      {"2001:db8::1:514", "address 2001:db8::1:514: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"[::1]:5:6", "address [::1]:5:6: too many colons in address"},
      {"[::1]x:5", "address [::1]x:5: missing port in address"},
      {"a[b:5", "address a[b:5: unexpected '[' in address"},
      {"ab]:5", "address ab]:5: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = SplitHostPort(c.in);
    ASSERT_FALSE(hp.has_value());
    EXPECT_EQ(hp.error().message(), c.error);
  }
}


TEST(CheckPort, NumericPortsMustFitSixteenBits) {
  struct Case {
    std::string_view addr;
    PortUse use;
    bool ok;
  };
  // Oversized numbers must be refused, not wrapped: 86072 cut to sixteen bits would be 86072 -
  // 65536 = 20536, a valid port. The length of the text decides nothing, since leading zeros are
  // allowed. Zero and an empty port pass only for kListen.
  const Case cases[] = {
      {"127.0.0.1:514", PortUse::kDial, true},
      {"127.0.0.1:65535", PortUse::kDial, true},
      {"127.0.0.1:1", PortUse::kDial, true},
      {"127.0.0.1:0065535", PortUse::kDial, true},  // leading zeros are still 65535
      {"127.0.0.1:0000000000000000000000514", PortUse::kDial, true},  // more digits than int64
      {"127.0.0.1:65536", PortUse::kDial, false},
      {"127.0.0.1:86072", PortUse::kDial, false},
      {"127.0.0.1:0", PortUse::kDial, false},
      {"127.0.0.1:", PortUse::kDial, false},
      {"[::1]:123456789012345678901", PortUse::kDial, false},
      {"127.0.0.1:0", PortUse::kListen, true},  // the system picks a free port
      {":", PortUse::kListen, true},
      {":65536", PortUse::kListen, false},
      {"127.0.0.1:syslog", PortUse::kDial, true},  // a service name is the resolver's
      {"no-port", PortUse::kDial, true},            // malformed: reported where it is read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    const Status st = CheckPort(c.addr, c.use);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().message(), "address " + std::string(c.addr) + ": invalid port");
    }
  }
}

}  // namespace
}  // namespace quillmarsh::base
