/*
 * Runs one set of byte strings through both the stream reader and the in-memory parser of SOCKS
 * addresses and expects the same result from each. ReadFrom and ParseFrom turn either decoder into
 * a plain function from bytes to an outcome, so the tests loop over kDecoders. The outcome also
 * holds the bytes left after the address, because other data follows an address directly in a
 * SOCKS message.
 */
#include "transport/socks5/address.h"

#include <gtest/gtest.h>

#include <string>

#include "support/memory_conn.h"
#include "support/run_task.h"

namespace corvane::socks5 {
namespace {

using namespace std::string_literals;

// Reads one address from `bytes` (handed out a byte at a time) and what follows it.
struct ReadOutcome {
  Result<address> addr;
  std::string rest;
};

// A piece size of 1 makes readAddr put every field together from separate reads. The loop then
// drains the connection, so a byte read beyond the address would be missing from `rest`.
ReadOutcome ReadFrom(const std::string& bytes) {
  asio::io_context io;
  testing::MemoryConn conn(io.get_executor(), bytes, 1);
  return testing::RunTask(io, [&]() -> Task<ReadOutcome> {
    auto addr = co_await readAddr(conn);
    std::string rest;
    uint8_t byte = 0;
    for (;;) {
      IoResult read = co_await conn.Read(Bytes(&byte, 1));
      if (read.err) break;
      rest.push_back(static_cast<char>(byte));
    }
    co_return ReadOutcome{std::move(addr), std::move(rest)};
  }());
}

// The same from bytes in memory.
ReadOutcome ParseFrom(const std::string& bytes) {
  ConstBytes data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // parseAddr moves `data` forward past the address, so what remains in the view afterwards is the
  // rest.
  auto addr = parseAddr(data);
  return ReadOutcome{std::move(addr), std::string(data.begin(), data.end())};
}

// Decoding from a stream and from memory agree, address and errors alike.
using Decoder = ReadOutcome (*)(const std::string&);
const Decoder kDecoders[] = {ReadFrom, ParseFrom};

TEST(ReadAddrTest, DecodesAndStopsRightAfterTheAddress) {
  struct Case {
    std::string bytes;
    std::string want;
  } cases[] = {
      {"\x01\x7f\x00\x00\x01\x00\x50"s, "127.0.0.1:80"},
      {"\x04\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01\x01\xbb"s, "[2001:db8::1]:443"},
      {"\x04"s + std::string(10, '\0') + "\xff\xff\x01\x02\x03\x04\x00\x01"s, "[::ffff:1.2.3.4]:1"},
      {"\x03\x0b"s + "example.com\x1f\x90"s, "example.com:8080"},
      {"\x03\x00\x00\x00"s, ":0"},
  };
  for (Decoder decode : kDecoders) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.want);
      auto outcome = decode(c.bytes + "next");
      ASSERT_TRUE(outcome.addr.has_value()) << outcome.addr.error().Message();
      EXPECT_EQ(addrToString(*outcome.addr), c.want);
      EXPECT_EQ(outcome.rest, "next");
    }
  }
  EXPECT_EQ(addrToString(std::nullopt), "");
}

TEST(ReadAddrTest, Failures) {
  // Input that ends where a field would begin gives EOF, and input that ends inside a field gives
  // unexpected EOF. Thus 01 7f stops within the IPv4 address, while 01 7f 00 00 01 lacks only the
  // port.
  struct Case {
    std::string bytes;
    const Error& want;
  } cases[] = {
      {"", ErrEOF()},      {"\x01\x7f"s, ErrUnexpectedEOF()},         {"\x01\x7f\x00\x00\x01"s, ErrEOF()},
      {"\x03"s, ErrEOF()}, {"\x03\x03"s + "ab"s, ErrUnexpectedEOF()}, {"\x04\x00"s, ErrUnexpectedEOF()},
  };
  for (Decoder decode : kDecoders) {
    for (const auto& c : cases) {
      auto outcome = decode(c.bytes);
      ASSERT_FALSE(outcome.addr.has_value());
      EXPECT_TRUE(outcome.addr.error().SameAs(c.want)) << outcome.addr.error().Message();
    }
    for (char type : {'\x00', '\x02', '\x05', '\xff'}) {
      auto outcome = decode(std::string(1, type) + "\x7f\x00\x00\x01\x00\x50"s);
      ASSERT_FALSE(outcome.addr.has_value());
      EXPECT_EQ(outcome.addr.error().Message(), "unrecognized address type");
    }
  }
}

}  // namespace
}  // namespace corvane::socks5
