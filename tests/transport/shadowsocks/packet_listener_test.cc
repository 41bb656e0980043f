/*
 * Runs a client packet connection against a real UDP socket on loopback that plays the server,
 * with one io_context driving both ends. Each step runs a single operation to its end, so a
 * datagram waits in the receiving socket between the send and the read that takes it. The client
 * must send first: ServerReceives learns the address that the sending helpers answer to. The tests
 * then look at the opened bytes on the server's side, and at the count, source and error of the
 * client's reads.
 */
#include "transport/shadowsocks/packet_listener.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/fake_io.h"
#include "support/run_task.h"
#include "transport/adaptors.h"
#include "transport/address/address.h"
#include "transport/address/socks_address.h"
#include "transport/direct/udp.h"
#include "transport/shadowsocks/packet.h"

namespace corvane::shadowsocks {
namespace {

using corvane::testing::AsBytes;
using corvane::testing::AsString;
using corvane::testing::RunTask;
using ByteVector = std::vector<uint8_t>;

// A Shadowsocks server played by the test on a loopback UDP socket; sealing
// and opening are checked against OpenSSL alone in packet_test.
class PacketListenerTest : public ::testing::Test {
 protected:
  // The order matters: the server is bound before the endpoint is made, because the endpoint is
  // given the port the server got.
  PacketListenerTest() {
    // Port 0 lets the system pick a free port, so parallel runs do not collide; LocalAddr below
    // tells which one it was.
    server_ = *RunTask(io_, transport::UDPListener("127.0.0.1:0").ListenPacket(Context::Background()));
    auto endpoint = std::make_shared<transport::PacketDialerEndpoint>(std::make_shared<transport::UDPDialer>(),
                                                                      server_->LocalAddr()->String());
    listener_ = *NewPacketListener(endpoint, key_);
    conn_ = *RunTask(io_, listener_->ListenPacket(Context::Background()));
    // The deadlines turn a datagram that does not arrive into a failed read after ten seconds
    // instead of a test that hangs.
    conn_->SetReadDeadline(Clock::now() + std::chrono::seconds(10));
    server_->SetReadDeadline(Clock::now() + std::chrono::seconds(10));
  }

  // The next datagram the server got, opened: the SOCKS address and payload.
  ByteVector ServerReceives() {
    // 65536 bytes is more than a UDP datagram can carry, so nothing is cut off here.
    ByteVector buffer(65536);
    transport::PacketReadResult read = RunTask(io_, server_->ReadFrom(buffer));
    EXPECT_FALSE(read.err) << read.err.Message();
    // Kept for ServerSendsRaw, which has no other way to know the client's port.
    client_ = read.from;
    // With no output buffer the datagram is opened in place, so `opened` points into `buffer`; the
    // return statement copies the bytes out before `buffer` goes away.
    auto opened = Unpack(std::nullopt, Bytes(buffer.data(), read.n), *key_);
    EXPECT_TRUE(opened.has_value()) << opened.error().Message();
    return opened ? ByteVector(opened->begin(), opened->end()) : ByteVector();
  }

  // Sends `packet` as it is to the client.
  void ServerSendsRaw(ConstBytes packet) {
    // A fatal assertion leaves only this helper; the calling test goes on and sees the failure at
    // its next read.
    ASSERT_NE(client_, nullptr) << "the client has not sent yet";
    IoResult sent = RunTask(io_, server_->WriteTo(packet, client_));
    ASSERT_FALSE(sent.err) << sent.err.Message();
  }

  // Seals `source` as SOCKS address and `payload` and sends it to the client.
  void ServerSends(const std::string& source, std::string_view payload) {
    ByteVector plaintext;
    ASSERT_FALSE(transport::AppendSocksAddress(plaintext, source));
    plaintext.insert(plaintext.end(), payload.begin(), payload.end());
    ServerSendsSealed(plaintext);
  }

  // Takes the plaintext as it is, without adding an address, so a test can seal a malformed one
  // that still passes authentication.
  void ServerSendsSealed(ConstBytes plaintext) {
    ByteVector buffer(65536);
    auto packet = PackSalt(buffer, plaintext, *key_, *RandomSaltGenerator());
    ASSERT_TRUE(packet.has_value());
    ServerSendsRaw(*packet);
  }

  // Declared first and so destroyed last, after the sockets that run on it.
  asio::io_context io_;
  EncryptionKeyPtr key_ = *NewEncryptionKey("aes-256-gcm", "datagram password");
  transport::PacketConnectionPtr server_;
  transport::NetAddrPtr client_;
  std::shared_ptr<packetListener> listener_;
  transport::PacketConnectionPtr conn_;
};

TEST_F(PacketListenerTest, SendsAndReceivesThroughTheServer) {
  // The target travels inside the sealed plaintext; the datagram itself goes to the loopback
  // server, so nothing is sent to this address.
  auto target = transport::MakeNetAddr("udp", "192.0.2.7:53");
  IoResult written = RunTask(io_, conn_->WriteTo(AsBytes("query"), *target));
  // The count covers the payload alone, not the address, salt or tag sent with it.
  EXPECT_EQ(written.n, 5u);
  EXPECT_FALSE(written.err);
  // The plaintext is 7 address bytes (type, four of IPv4, two of port) and then the 5 of "query",
  // 12 in all.
  ByteVector expected;
  ASSERT_FALSE(transport::AppendSocksAddress(expected, "192.0.2.7:53"));
  for (char c : std::string_view("query")) expected.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(ServerReceives(), expected);

  // An IPv6 source is given back in brackets; a short buffer gets what fits.
  ServerSends("[::1]:53", std::string(100, 'a'));
  std::array<uint8_t, 10> small{};
  transport::PacketReadResult read = RunTask(io_, conn_->ReadFrom(small));
  EXPECT_EQ(read.n, 10u);
  ASSERT_NE(read.from, nullptr);
  EXPECT_EQ(read.from->String(), "[::1]:53");
  EXPECT_TRUE(read.err.SameAs(ErrShortBuffer())) << read.err.Message();
}

// Each bad datagram fails its own read, and a good one after it still comes.
TEST_F(PacketListenerTest, BadDatagramsFailTheirReadOnly) {
  // This datagram only teaches the server the client's address; without it the sends below have no
  // destination.
  RunTask(io_, conn_->WriteTo(AsBytes("hello"), *transport::MakeNetAddr("udp", "192.0.2.7:53")));
  ServerReceives();
  ByteVector tampered(64);
  const ByteVector reply = {1, 192, 0, 2, 7, 0, 53, 'h', 'i'};
  auto packet = PackSalt(tampered, reply, *key_, *RandomSaltGenerator());
  ASSERT_TRUE(packet.has_value());
  // The last byte belongs to the tag, so the lengths stay right and only authentication can fail.
  tampered[packet->size() - 1] ^= 1;
  const ByteVector cut_name = {3, 200, 'a', 'b'};  // a name of 200 bytes, 2 present
  // The raw sizes turn on this cipher's 32-byte salt and 16-byte tag: 31 bytes cannot hold the
  // salt, and 40 leave 8 for the tag. The two sealed cases open correctly and fail later, at the
  // source address.
  struct Case {
    const char* name;
    std::function<void()> send;
    std::string error;
  } cases[] = {
      {"shorter than a salt", [&] { ServerSendsRaw(ByteVector(31)); }, "short packet"},
      {"no room for a tag", [&] { ServerSendsRaw(ByteVector(40)); }, "unexpected EOF"},
      {"altered", [&] { ServerSendsRaw(ConstBytes(tampered.data(), packet->size())); },
       "cipher: message authentication failed"},
      {"cut source name", [&] { ServerSendsSealed(cut_name); }, "failed to read source address"},
      {"unknown address type",
       [&] {
         // 9 is none of the SOCKS address types 1, 3 and 4.
         ServerSendsSealed(ByteVector{9, 1, 2, 3});
       },
       "failed to read source address"},
  };
  std::array<uint8_t, 64> buffer{};
  // Each datagram is read before the next is sent, so an error can be matched to the case that
  // caused it.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.send();
    transport::PacketReadResult read = RunTask(io_, conn_->ReadFrom(buffer));
    EXPECT_EQ(read.err.Message(), c.error);
    EXPECT_EQ(read.n, 0u);
    EXPECT_EQ(read.from, nullptr);
  }
  ServerSends("192.0.2.7:53", "answer");
  transport::PacketReadResult read = RunTask(io_, conn_->ReadFrom(buffer));
  ASSERT_FALSE(read.err) << read.err.Message();
  EXPECT_EQ(AsString(ConstBytes(buffer.data(), read.n)), "answer");
}

// The largest payload for an IPv4 target fills the 16384-byte buffer; one
// byte more is refused and nothing is sent.
TEST_F(PacketListenerTest, PayloadLimit) {
  auto target = *transport::MakeNetAddr("udp", "192.0.2.7:53");
  // Salt, IPv4 address with type and port, and tag come off the buffer: 16384 - 32 - 7 - 16 =
  // 16329 bytes of payload.
  const size_t largest = 16384 - 32 - 7 - 16;
  IoResult too_large = RunTask(io_, conn_->WriteTo(ByteVector(largest + 1, 'x'), target));
  EXPECT_TRUE(too_large.err.SameAs(ErrShortBuffer())) << too_large.err.Message();
  EXPECT_EQ(too_large.n, 0u);
  IoResult fits = RunTask(io_, conn_->WriteTo(ByteVector(largest, 'y'), target));
  EXPECT_FALSE(fits.err) << fits.err.Message();
  EXPECT_EQ(fits.n, largest);
  // The first datagram the server sees is the one that fitted.
  EXPECT_EQ(ServerReceives().size(), 7 + largest);

  // A null target comes back as an error of the write, with the same message as an address that
  // cannot be encoded.
  IoResult unnamed = RunTask(io_, conn_->WriteTo(AsBytes("x"), nullptr));
  EXPECT_EQ(unnamed.err.Message(), "failed to parse target address");
}

TEST(NewPacketListenerTest, Arguments) {
  auto key = *NewEncryptionKey("aes-256-gcm", "datagram password");
  auto endpoint = std::make_shared<transport::PacketDialerEndpoint>(std::make_shared<transport::UDPDialer>(), "x");
  EXPECT_EQ(NewPacketListener(nullptr, key).error().Message(), "argument endpoint must not be nil");
  EXPECT_EQ(NewPacketListener(endpoint, nullptr).error().Message(), "argument key must not be nil");
  // With both arguments null the endpoint is the one reported, which fixes the order of the
  // checks.
  EXPECT_EQ(NewPacketListener(nullptr, nullptr).error().Message(), "argument endpoint must not be nil");

  asio::io_context io;
  // "x" has no port, yet the listener is created; the address is tried only when ListenPacket
  // dials.
  auto unreachable = *NewPacketListener(endpoint, key);
  auto conn = RunTask(io, unreachable->ListenPacket(Context::Background()));
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().Message().starts_with("could not connect to endpoint: ")) << conn.error().Message();
}

}  // namespace
}  // namespace corvane::shadowsocks
