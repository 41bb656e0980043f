/*
 * Table tests for splitting and joining host:port text, parsing IP literals, looking up ports, and
 * building network addresses from all of these. The helpers are checked one by one first, then
 * MakeNetAddr, whose expected results depend on the same splitting and port rules. The error cases
 * pin exact texts and also which check comes first when an input has more than one fault. Each
 * loop sets SCOPED_TRACE, so a failure names its table row.
 */
#include "transport/address/address.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::transport {
namespace {

TEST(SplitHostPortTest, Splits) {
  struct Case {
    const char* hostport;
    const char* host;
    const char* port;
  };
  // Brackets are stripped from the host while a zone inside them stays. An empty host or port is
  // accepted as long as the separating colon is there, and the port is returned as text: "https"
  // is not looked up at this level.
  const Case cases[] = {
      {"example.com:80", "example.com", "80"},
      {"127.0.0.1:0", "127.0.0.1", "0"},
      {"[::1]:443", "::1", "443"},
      {"[fe80::1%eth0]:22", "fe80::1%eth0", "22"},
      {"[2001:db8::1]:https", "2001:db8::1", "https"},
      {":80", "", "80"},
      {"example.com:", "example.com", ""},
      {"[::1]:", "::1", ""},
      {"[]:53", "", "53"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostport);
    auto split = SplitHostPort(c.hostport);
    ASSERT_TRUE(split.has_value()) << split.error().Message();
    EXPECT_EQ(split->host, c.host);
    EXPECT_EQ(split->port, c.port);
  }
}

TEST(SplitHostPortTest, RejectsWithTheUsualTexts) {
  struct Case {
    const char* hostport;
    const char* message;
  };
  // Each message quotes the whole input. "[::1]80" counts as a missing port because no colon
  // follows the bracket, while "[::1]:80:90" has one colon too many after it.
  const Case cases[] = {
      {"example.com", "address example.com: missing port in address"},
      {"", "address : missing port in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]80", "address [::1]80: missing port in address"},
      {"::1", "address ::1: too many colons in address"},
      {"1:2:3", "address 1:2:3: too many colons in address"},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
      {"[a[b]:80", "address [a[b]:80: unexpected '[' in address"},
      {"a]b:80", "address a]b:80: unexpected ']' in address"},
      {"[ab]:8]0", "address [ab]:8]0: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostport);
    auto split = SplitHostPort(c.hostport);
    // The message reads `split` as a value, which works because gtest evaluates it only when the
    // assertion fails, that is, when a value is present.
    ASSERT_FALSE(split.has_value()) << split->host << " / " << split->port;
    EXPECT_EQ(split.error().Message(), c.message);
  }
}

TEST(JoinHostPortTest, BracketsHostsWithColons) {
  struct Case {
    const char* host;
    const char* port;
    const char* want;
  };
  const Case cases[] = {
      {"example.com", "80", "example.com:80"},
      {"127.0.0.1", "0", "127.0.0.1:0"},
      {"::1", "443", "[::1]:443"},
      {"fe80::1%eth0", "22", "[fe80::1%eth0]:22"},
      {"", "80", ":80"},
      {"example.com", "", "example.com:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.want);
    // Whatever JoinHostPort makes, SplitHostPort takes apart again.
    auto split = SplitHostPort(c.want);
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->host, c.host);
    EXPECT_EQ(split->port, c.port);
  }
}

TEST(ParseIPTest, AcceptsLiteralsWithoutZoneOnly) {
  struct Case {
    const char* text;
    bool ok;
    bool v4;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true},
      {"::1", true, false},
      {"2001:db8::1", true, false},
      {"::ffff:1.2.3.4", true, false},
      {"fe80::1%eth0", false, false},
      {"[::1]", false, false},
      {"example.com", false, false},
      {"1.2.3", false, false},
      {"", false, false},
      {"FE80::A", true, false},
      {"1.2.3.256", false, false},
      {"01.2.3.4", false, false},
      // Forms one system parser or another takes: an address with its port.
      {"1.2.3.4:80", false, false},
      {"[::1]:80", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = ParseIP(c.text);
    ASSERT_EQ(ip.has_value(), c.ok);
    if (ip) {
      EXPECT_EQ(ip->is_v4(), c.v4);
    }
  }
}

TEST(LookupPortTest, DecimalOrServiceName) {
  struct Case {
    const char* network;
    const char* service;
    int want;  // -1: fails.
  };
  // 65535 is the last valid port and 65536 the first that fails. 99999999999 does not fit in 32
  // bits, so it must fail as well and not wrap round to some valid port.
  const Case cases[] = {
      {"tcp", "80", 80},
      {"udp", "0", 0},
      {"tcp", "65535", 65535},
      {"tcp", "65536", -1},
      {"tcp", "99999999999", -1},
      {"tcp", "https", 443},
      {"udp", "domain", 53},
      {"tcp4", "http", 80},
      {"tcp", "no-such-service", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.network) + "/" + c.service);
    auto port = LookupPort(c.network, c.service);
    if (c.want < 0) {
      EXPECT_FALSE(port.has_value());
    } else {
      ASSERT_TRUE(port.has_value()) << port.error().Message();
      EXPECT_EQ(*port, c.want);
    }
  }
}

TEST(MakeNetAddrTest, NamesBecomeDomainAddrs) {
  struct Case {
    const char* network;
    const char* address;
    const char* want;
  };
  // With a name as host the network is not checked, so even "whatever" passes, and the name is
  // neither validated nor changed in case. The port is still resolved: "https" comes out as 443.
  const Case cases[] = {
      {"udp", "dns.example:53", "dns.example:53"},
      {"tcp4", "example.com:80", "example.com:80"},
      {"tcp", "example.com:https", "example.com:443"},
      {"tcp", "MiXeD.Example.COM:8080", "MiXeD.Example.COM:8080"},
      {"whatever", "not_valid..name:7", "not_valid..name:7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto addr = MakeNetAddr(c.network, c.address);
    ASSERT_TRUE(addr.has_value()) << addr.error().Message();
    // The result is held through a common base, so the cast is what shows that a name was kept as
    // a name and not turned into an IP address.
    EXPECT_NE(dynamic_cast<const domainAddr*>(addr->get()), nullptr);
    EXPECT_EQ((*addr)->Network(), c.network);
    EXPECT_EQ((*addr)->String(), c.want);
  }
}

TEST(MakeNetAddrTest, IPLiteralsBecomeIPAddrsOfTCPOrUDP) {
  struct Case {
    const char* network;
    const char* address;
    const char* ip;
    uint16_t port;
    const char* text;
  };
  const Case cases[] = {
      {"tcp", "[::1]:443", "::1", 443, "[::1]:443"},
      {"udp", "127.0.0.1:53", "127.0.0.1", 53, "127.0.0.1:53"},
      {"tcp", "192.0.2.1:http", "192.0.2.1", 80, "192.0.2.1:80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto addr = MakeNetAddr(c.network, c.address);
    ASSERT_TRUE(addr.has_value()) << addr.error().Message();
    const auto* ip_addr = dynamic_cast<const IPNetAddr*>(addr->get());
    ASSERT_NE(ip_addr, nullptr);
    EXPECT_EQ(ip_addr->Network(), c.network);
    // Compares parsed addresses, so the spelling of the literal plays no part here; the text form
    // is checked separately below.
    EXPECT_EQ(ip_addr->IP(), boost::asio::ip::make_address(c.ip));
    EXPECT_EQ(ip_addr->Port(), c.port);
    EXPECT_EQ(ip_addr->String(), c.text);
  }
}

TEST(MakeNetAddrTest, FailsWithTheFirstError) {
  struct Case {
    const char* network;
    const char* address;
    const char* message;  // nullptr: any error of the port lookup.
  };
  // The rows fix the order of checks: split, then port, then network. "tcp4" with "::1" has a bad
  // address and a network refused for IP literals, and the split error is the one reported.
  const Case cases[] = {
      {"tcp4", "127.0.0.1:80", "unknown network tcp4"},
      {"udp6", "[::1]:53", "unknown network udp6"},
      {"ip", "10.0.0.1:1", "unknown network ip"},
      {"tcp", "example.com", "address example.com: missing port in address"},
      {"tcp4", "::1", "address ::1: too many colons in address"},
      {"tcp", "example.com:no-such-service", nullptr},
      // The port is looked up before the network is checked.
      {"tcp4", "127.0.0.1:no-such-service", nullptr},
      {"udp", "127.0.0.1:70000", "address 70000: invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.address);
    auto addr = MakeNetAddr(c.network, c.address);
    ASSERT_FALSE(addr.has_value()) << (*addr)->String();
    if (c.message != nullptr) {
      EXPECT_EQ(addr.error().Message(), c.message);
    } else {
      // The wording of a failed port lookup is left open, but it must not be the network error.
      // For "tcp4" with an unknown service, that would mean the network had been checked before
      // the port.
      EXPECT_EQ(addr.error().Message().find("unknown network"), std::string::npos) << addr.error().Message();
    }
  }
}

}  // namespace
}  // namespace corvane::transport
