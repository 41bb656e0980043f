/*
 * Checks the binary SOCKS address form in both directions: text to bytes with AppendSocksAddress,
 * bytes to text with SocksAddressString, and the size of a leading address with
 * SocksAddressLength. The encoder appends to the caller's buffer and must leave it untouched on
 * failure, so several tests start with marker bytes. The decoding tests feed on the encoder's
 * output or on hand-made bytes, with trailing or missing data, to show that the length comes from
 * the content and not from the buffer's size.
 */
#include "transport/address/socks_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::transport {
namespace {

using Bytes8 = std::vector<uint8_t>;

// Joins byte runs in order, so a table row can show the type and length bytes, the name and the
// port as separate pieces.
Bytes8 Concat(std::initializer_list<Bytes8> parts) {
  Bytes8 out;
  for (const Bytes8& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes8 Text(const std::string& text) { return Bytes8(text.begin(), text.end()); }

TEST(SocksAddressTest, EncodesEachHostKind) {
  struct Case {
    std::string hostport;
    Bytes8 want;
  };
  // Each row is a type byte, the host and a big-endian port: 443 is 0x01, 0xbb and 8080 is 0x1f,
  // 0x90. Type 3 puts a length byte before the name. An IPv4-mapped address shrinks to type 1, and
  // a literal with a zone travels as a name, because the 16 address bytes have no room for the
  // zone.
  const Case cases[] = {
      {"1.2.3.4:80", {1, 1, 2, 3, 4, 0, 80}},
      {"[::ffff:1.2.3.4]:443", {1, 1, 2, 3, 4, 0x01, 0xbb}},
      {"[2001:db8::1]:65535", {4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff}},
      {"[::1]:0", {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}},
      {"[fe80::1%eth0]:22", Concat({{3, 12}, Text("fe80::1%eth0"), {0, 22}})},
      {"Example.COM:8080", Concat({{3, 11}, Text("Example.COM"), {0x1f, 0x90}})},
      {":53", {3, 0, 0, 53}},
      {"1.2.3.4.5:1", Concat({{3, 9}, Text("1.2.3.4.5"), {0, 1}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostport);
    Bytes8 out = {0xaa};  // Encoding appends after what is there.
    Error err = AppendSocksAddress(out, c.hostport);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(out, Concat({{0xaa}, c.want}));
    // Skips the 0xaa marker, since the length is measured from the type byte.
    EXPECT_EQ(SocksAddressLength(ConstBytes(out).subspan(1)), c.want.size());
  }
}

TEST(SocksAddressTest, NameOf255BytesIsTheLongest) {
  std::string longest(255, 'x');
  longest.append(":1");
  Bytes8 out;
  ASSERT_FALSE(AppendSocksAddress(out, longest));
  // One type byte, one length byte, 255 for the name and two for the port make 259.
  EXPECT_EQ(out.size(), kMaxSocksAddressLength);
  EXPECT_EQ(out[0], kSocksAddrDomainName);
  EXPECT_EQ(out[1], 255);
  EXPECT_EQ(SocksAddressLength(out), kMaxSocksAddressLength);

  // A length of 256 does not fit the single length byte. The error must come before anything is
  // appended, so the marker is still alone afterwards.
  std::string one_more(256, 'x');
  one_more.append(":1");
  Bytes8 too_long = {0xaa};
  Error err = AppendSocksAddress(too_long, one_more);
  EXPECT_EQ(err.Message(), "domain name length = 256 is over 255");
  EXPECT_EQ(too_long, Bytes8{0xaa});
}

TEST(SocksAddressTest, RejectsBadAddressesAndLeavesOutputAlone) {
  const char* cases[] = {
      "1.2.3.4",        // no port
      "1.2.3.4:",       // empty port
      "1.2.3.4:65536",  // out of range
      "1.2.3.4:http",   // service names are not looked up here
      "1.2.3.4:-1",    "1.2.3.4:+80", "1.2.3.4:8 0", "example.com:0x50", "[::1:80",
  };
  for (const char* hostport : cases) {
    SCOPED_TRACE(hostport);
    Bytes8 out = {0xaa, 0xbb};
    EXPECT_TRUE(AppendSocksAddress(out, hostport));
    EXPECT_EQ(out, (Bytes8{0xaa, 0xbb}));
  }
}

TEST(SocksAddressTest, DecodesToStandardText) {
  struct Case {
    std::string hostport;
    std::string want;
  };
  // Each row goes through the encoder and back, so `want` is the normal form, not an echo: IPv6 is
  // lowercased and shortened, while names keep their case.
  const Case cases[] = {
      {"1.2.3.4:80", "1.2.3.4:80"},
      {"[::ffff:1.2.3.4]:443", "1.2.3.4:443"},
      {"[::1]:443", "[::1]:443"},
      {"[2001:DB8:0:0:0:0:0:1]:53", "[2001:db8::1]:53"},
      {"[2001:db8:0:1:1:1:1:1]:1", "[2001:db8:0:1:1:1:1:1]:1"},  // a lone zero group stays
      {"[2001:0:0:1:0:0:0:1]:1", "[2001:0:0:1::1]:1"},           // the longest run is shortened
      {"[2001:db8:0:0:1:0:0:1]:1", "[2001:db8::1:0:0:1]:1"},     // the first of equal runs
      {"[::1:2]:1", "[::1:2]:1"},                                // no dotted tail outside ::ffff:0:0/96
      {"[fe80::1%eth0]:22", "[fe80::1%eth0]:22"},
      {"Example.COM:8080", "Example.COM:8080"},
      {":0", ":0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostport);
    Bytes8 encoded;
    ASSERT_FALSE(AppendSocksAddress(encoded, c.hostport));
    encoded.push_back(0xee);  // Trailing payload is not part of the address.
    auto text = SocksAddressString(encoded);
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    EXPECT_EQ(*text, c.want);
  }
}

TEST(SocksAddressTest, LengthIsZeroUnlessACompleteAddressIsThere) {
  struct Case {
    const char* name;
    Bytes8 data;
    size_t want;
  };
  // The sizes follow from the type: 1 + 4 + 2 = 7 for IPv4, 1 + 16 + 2 = 19 for IPv6, and 1 + 1 +
  // 5 + 2 = 9 for a five-letter name. The row with 8 of those 9 bytes gives 0.
  const Case cases[] = {
      {"empty", {}, 0},
      {"IPv4 type only", {1}, 0},
      {"IPv4 without port", {1, 1, 2, 3, 4, 0}, 0},
      {"IPv4 complete", {1, 1, 2, 3, 4, 0, 80}, 7},
      {"IPv4 with more after", {1, 1, 2, 3, 4, 0, 80, 9, 9}, 7},
      {"name type only", {3}, 0},
      {"name shorter than its length", {3, 5, 'a', 'b', 'c', 'd', 'e', 0}, 0},
      {"name complete", {3, 5, 'a', 'b', 'c', 'd', 'e', 0, 80}, 9},
      {"empty name", {3, 0, 0, 80}, 4},
      {"IPv6 one short", Concat({{4}, Bytes8(17, 0)}), 0},
      {"IPv6 complete", Concat({{4}, Bytes8(18, 0)}), 19},
      {"type 0", {0, 1, 2, 3, 4, 0, 80}, 0},
      {"type 2", {2, 1, 2, 3, 4, 0, 80}, 0},
      {"type 5", Concat({{5}, Bytes8(18, 0)}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SocksAddressLength(c.data), c.want);
    // Decoding must succeed for exactly the inputs that have a length, so the two functions cannot
    // disagree on what is complete.
    EXPECT_EQ(SocksAddressString(c.data).has_value(), c.want != 0);
  }
}

}  // namespace
}  // namespace corvane::transport
