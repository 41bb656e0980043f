/*
 * Checks UDP through a SOCKS5 server, with the test playing the server over real loopback sockets.
 * Listen starts Serve, which accepts the control connection, takes the request and sends a
 * prepared answer, while the client's ListenPacket runs on the same io_context. Datagrams then
 * travel between the client's packet connection and relay_, where the tests see and write the
 * SOCKS header themselves. The control connection stays open in control_, because the association
 * ends with it. The two tests at the end need no fixture and cover failures during setup.
 */
#include "transport/socks5/packet_conn.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <vector>

#include "core/fake_io.h"
#include "support/memory_pipe.h"
#include "support/run_task.h"
#include "transport/adaptors.h"
#include "transport/address/address.h"
#include "transport/direct/tcp.h"
#include "transport/direct/udp.h"
#include "transport/socks5/client.h"

namespace corvane::socks5 {
namespace {

using namespace std::string_literals;
using boost::asio::ip::tcp;
using corvane::testing::AsBytes;
using corvane::testing::AsString;
using corvane::testing::RunTask;
using transport::PacketConnectionPtr;
using transport::PacketReadResult;

// Greeting without authentication and UDP ASSOCIATE for 0.0.0.0:0.
const std::string kAssociateRequest = "\x05\x01\x00\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00"s;

// Both answers in one string: 05 00 accepts the greeting, and 05 00 00 reports success, with the
// relay's address following directly.
std::string Granted(const std::string& bound) { return "\x05\x00\x05\x00\x00"s + bound; }

// "\x01" + IPv4 + port, the SOCKS address of 127.0.0.1:`port`.
std::string LoopbackAddress(uint16_t port) {
  // The port goes high byte first, so 5000 (0x1388) becomes 13 88. Starting from a std::string
  // makes each + append a character.
  return "\x01\x7f\x00\x00\x01"s + static_cast<char>(port >> 8) + static_cast<char>(port & 0xff);
}

// The test plays the SOCKS5 server: a TCP listener on loopback whose
// accepted control connection it holds, and a UDP socket as the relay. The
// client reaches the relay through a packet dialer that remembers what it
// was asked to dial.
class UDPAssociationTest : public ::testing::Test {
 protected:
  UDPAssociationTest() {
    relay_ = *RunTask(io_, transport::UDPListener("127.0.0.1:0").ListenPacket(Context::Background()));
    // The deadline turns a datagram that never arrives into a failed read, so the test does not
    // wait forever.
    relay_->SetReadDeadline(Clock::now() + std::chrono::seconds(10));
    auto packets = std::make_shared<transport::FuncPacketDialer>(
        [this](Context ctx, std::string address) -> Task<Result<transport::ConnectionPtr>> {
          // The address is recorded before the loopback check, so tests can see a dial that was
          // refused. The check also keeps a relay given by name from being looked up.
          dialed_.push_back(address);
          if (!address.starts_with("127.0.0.1:")) co_return Fail(Error::New("only loopback in this test"));
          co_return co_await transport::UDPDialer().DialPacket(std::move(ctx), std::move(address));
        });
    std::string server = "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    client_ = NewClient(
        std::make_shared<transport::StreamDialerEndpoint>(std::make_shared<transport::TCPDialer>(), std::move(server)));
    client_->EnablePacket(packets);
  }

  uint16_t RelayPort() const {
    // The cast is unchecked and relies on the UDP listener having an IP address as its local
    // address.
    return std::static_pointer_cast<const transport::IPNetAddr>(relay_->LocalAddr())->Port();
  }

  // ListenPacket while the server accepts, takes the request and answers
  // `reply`.
  Result<PacketConnectionPtr> Listen(const std::string& reply) {
    // Serve only makes progress while RunTask drives io_ on the next line, so client and server
    // take turns on one thread. It is detached, and its by-value parameter keeps the reply alive
    // for as long as the coroutine runs.
    asio::co_spawn(io_, Serve(reply), asio::detached);
    auto conn = RunTask(io_, client_->ListenPacket(Context::Background()));
    if (conn) (*conn)->SetReadDeadline(Clock::now() + std::chrono::seconds(10));
    return conn;
  }

  Task<void> Serve(std::string reply) {
    auto [accepted, socket] = co_await acceptor_.async_accept(kUseTuple);
    if (accepted) co_return;
    // Moving the socket into the fixture keeps the connection open after Serve returns; a local
    // socket would close here and end the association.
    control_ = std::move(socket);
    request_.resize(kAssociateRequest.size());
    // Reads the full greeting and request before answering either, which works because the client
    // sends both without waiting for a method reply. A client that waited would leave both sides
    // stuck at this point.
    co_await asio::async_read(control_, asio::buffer(request_), kUseTuple);
    co_await asio::async_write(control_, asio::buffer(reply), kUseTuple);
  }

  // Whether the client has closed the control connection: the server's end
  // reads end of stream, or a reset when the client left reply bytes unread.
  bool ControlGone() {
    // The read waits for the next event on the connection, so call this only when the client
    // should already have closed it. A byte from the client gives false.
    return RunTask(io_, [this]() -> Task<bool> {
      char byte;
      auto [ec, n] = co_await control_.async_read_some(asio::buffer(&byte, 1), kUseTuple);
      co_return ec == asio::error::eof || ec == asio::error::connection_reset;
    }());
  }

  // The next datagram at the relay, header and all.
  std::string RelayReceives() {
    // The buffer is larger than any UDP payload, so a datagram cannot be cut here.
    std::vector<uint8_t> buffer(65536);
    PacketReadResult read = RunTask(io_, relay_->ReadFrom(buffer));
    EXPECT_FALSE(read.err) << read.err.Message();
    // RelaySends answers to this address, so a test has to receive one datagram before it can send
    // any.
    client_address_ = read.from;
    return AsString(ConstBytes(buffer.data(), read.n));
  }

  void RelaySends(const std::string& datagram) {
    // A failed ASSERT leaves only this helper, and the calling test carries on.
    ASSERT_NE(client_address_, nullptr) << "the client has not sent yet";
    IoResult sent = RunTask(io_, relay_->WriteTo(AsBytes(datagram), client_address_));
    ASSERT_FALSE(sent.err) << sent.err.Message();
  }

  // Declared first so that it is destroyed last, after the acceptor, sockets and client that use
  // it.
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  tcp::socket control_{io_};
  std::string request_;
  PacketConnectionPtr relay_;
  transport::NetAddrPtr client_address_;
  std::vector<std::string> dialed_;
  std::shared_ptr<Client> client_;
};

// The substr(5) below drops the type byte and the four address bytes of the loopback address,
// leaving the two port bytes to follow 0.0.0.0.
TEST_F(UDPAssociationTest, WrapsAndUnwrapsEachDatagram) {
  // The relay is named as 0.0.0.0: it is on the host the control connection reached.
  auto conn = Listen(Granted("\x01\x00\x00\x00\x00"s + LoopbackAddress(RelayPort()).substr(5)));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  EXPECT_EQ(request_, kAssociateRequest);
  EXPECT_EQ(dialed_, std::vector<std::string>{"127.0.0.1:" + std::to_string(RelayPort())});

  // A header is two reserved zero bytes, a zero fragment number, then address type, address and
  // port; 53 is 00 35. The mapped address in the second row leaves as plain IPv4. The "dns.test"
  // literal is split because its d would otherwise be read as part of \x08.
  struct Send {
    std::string destination;
    std::string header;
  } sends[] = {
      {"1.2.3.4:53", "\x00\x00\x00\x01\x01\x02\x03\x04\x00\x35"s},
      {"[::ffff:1.2.3.4]:53", "\x00\x00\x00\x01\x01\x02\x03\x04\x00\x35"s},
      {"[2001:db8::1]:443", "\x00\x00\x00\x04\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01\x01\xbb"s},
      {"dns.test:53",
       "\x00\x00\x00\x03\x08"
       "dns.test\x00\x35"s},
  };
  for (const Send& send : sends) {
    SCOPED_TRACE(send.destination);
    auto to = std::make_shared<transport::domainAddr>("udp", send.destination);
    IoResult written = RunTask(io_, (*conn)->WriteTo(AsBytes("query"), to));
    EXPECT_FALSE(written.err) << written.err.Message();
    // The count covers the 5 payload bytes only and leaves out the header, so callers can compare
    // it with what they passed in.
    EXPECT_EQ(written.n, 5u);
    EXPECT_EQ(RelayReceives(), send.header + "query");
  }

  // The second row is a bare header: an empty payload is a valid datagram, read as zero bytes with
  // no error and with its source still filled in.
  struct Receive {
    std::string header;
    std::string payload;
    std::string source;
  } receives[] = {
      {"\x00\x00\x00\x01\xc0\x00\x02\x07\x00\x35"s, "answer", "192.0.2.7:53"},
      {"\x00\x00\x00\x01\xc0\x00\x02\x07\x00\x35"s, "", "192.0.2.7:53"},
      {"\x00\x00\x00\x04\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01\x00\x35"s, "six", "[2001:db8::1]:53"},
      {"\x00\x00\x00\x03\x08"
       "dns.test\x00\x35"s,
       "named", "dns.test:53"},
  };
  std::vector<uint8_t> buffer(64);
  for (const Receive& receive : receives) {
    SCOPED_TRACE(receive.source);
    RelaySends(receive.header + receive.payload);
    PacketReadResult read = RunTask(io_, (*conn)->ReadFrom(buffer));
    ASSERT_FALSE(read.err) << read.err.Message();
    EXPECT_EQ(AsString(ConstBytes(buffer.data(), read.n)), receive.payload);
    ASSERT_NE(read.from, nullptr);
    EXPECT_EQ(read.from->String(), receive.source);
    EXPECT_EQ(read.from->Network(), "udp");
  }
  EXPECT_FALSE((*conn)->Close());
}

// Each bad datagram fails its own read, and a good one after it still comes.
TEST_F(UDPAssociationTest, BadDatagramsFailTheirReadOnly) {
  auto conn = Listen(Granted(LoopbackAddress(RelayPort())));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  // This datagram is sent only so that the relay learns the client's address, which RelaySends
  // needs.
  RunTask(io_, (*conn)->WriteTo(AsBytes("hello"), std::make_shared<transport::domainAddr>("udp", "192.0.2.7:53")));
  RelayReceives();

  const std::string ipv4Source = "\x01\xc0\x00\x02\x07\x00\x35"s;
  // The shortest complete IPv4 header has 2 + 1 + 1 + 4 + 2 = 10 bytes, so nine are refused at
  // once. The row without a port is exactly 4 + 1 + 5 = 10 bytes long: it passes that length check
  // and fails only where the port should begin. The cut IPv6 row has 12 bytes but just 8 of the 16
  // address bytes.
  struct Case {
    const char* name;
    std::string datagram;
    std::string error;
  } cases[] = {
      {"nine bytes", "\x00\x00\x00\x01\xc0\x00\x02\x07\x00"s, "invalid SOCKS5 UDP packet: too short"},
      {"reserved bytes", "\x01\x02\x00"s + ipv4Source, "invalid reserved bytes: expected 0x0000, got 0x10x2"},
      {"fragment", "\x00\x00\x01"s + ipv4Source + "x", "fragmentation is not supported"},
      {"address type 2", "\x00\x00\x00\x02\xc0\x00\x02\x07\x00\x35"s,
       "failed to read address: unrecognized address type"},
      {"cut IPv6 address", "\x00\x00\x00\x04"s + std::string(8, '\1'), "failed to read address: unexpected EOF"},
      {"name without port",
       "\x00\x00\x00\x03\x05"
       "a.tes"s,
       "failed to read address: EOF"},
      {"payload over the buffer", "\x00\x00\x00"s + ipv4Source + std::string(1000, 'p'), "short buffer"},
  };
  // Large enough for "answer" but not for the 1000-byte payload, which must be reported as an
  // error and not handed over in part.
  std::vector<uint8_t> buffer(100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelaySends(c.datagram);
    PacketReadResult read = RunTask(io_, (*conn)->ReadFrom(buffer));
    EXPECT_EQ(read.err.Message(), c.error);
    // A failed read gives neither a length nor a source, so a caller cannot mistake the buffer's
    // contents for a datagram.
    EXPECT_EQ(read.n, 0u);
    EXPECT_EQ(read.from, nullptr);
  }
  RelaySends("\x00\x00\x00"s + ipv4Source + "answer");
  PacketReadResult read = RunTask(io_, (*conn)->ReadFrom(buffer));
  ASSERT_FALSE(read.err) << read.err.Message();
  EXPECT_EQ(AsString(ConstBytes(buffer.data(), read.n)), "answer");

  // A missing destination and one without a port both fail while the header is being built. Only
  // the start of the message is compared, as the rest depends on the cause.
  IoResult unnamed = RunTask(io_, (*conn)->WriteTo(AsBytes("x"), nullptr));
  EXPECT_TRUE(unnamed.err.Message().starts_with("failed to append SOCKS5 address: ")) << unnamed.err.Message();
  IoResult no_port = RunTask(io_, (*conn)->WriteTo(AsBytes("x"), std::make_shared<transport::domainAddr>("udp", "h")));
  EXPECT_TRUE(no_port.err.Message().starts_with("failed to append SOCKS5 address: ")) << no_port.err.Message();
}

// A datagram too large for the pooled buffer still leaves whole.
TEST_F(UDPAssociationTest, LargeDatagramsLeaveWhole) {
  auto conn = Listen(Granted(LoopbackAddress(RelayPort())));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  // With the 10-byte header this makes 20010 bytes, well under the 65507 that one UDP datagram
  // over IPv4 can carry.
  std::string payload(20000, 'L');
  IoResult written =
      RunTask(io_, (*conn)->WriteTo(AsBytes(payload), std::make_shared<transport::domainAddr>("udp", "1.2.3.4:53")));
  ASSERT_FALSE(written.err) << written.err.Message();
  EXPECT_EQ(RelayReceives(), "\x00\x00\x00\x01\x01\x02\x03\x04\x00\x35"s + payload);
}

TEST_F(UDPAssociationTest, CloseEndsTheAssociation) {
  auto conn = Listen(Granted(LoopbackAddress(RelayPort())));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  EXPECT_FALSE((*conn)->Close());
  // Closing the packet connection must also close the TCP connection, since that is how the server
  // learns that the association is over.
  EXPECT_TRUE(ControlGone());
  std::vector<uint8_t> buffer(16);
  EXPECT_TRUE(RunTask(io_, (*conn)->ReadFrom(buffer)).err);
}

// The server closing the control connection wakes a waiting read, and every
// later operation reports the end of the association.
TEST_F(UDPAssociationTest, ServerEndingTheAssociationEndsReads) {
  auto conn = Listen(Granted(LoopbackAddress(RelayPort())));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  (*conn)->SetReadDeadline(TimePoint{});
  const std::string ended = "SOCKS5 UDP association ended: the server closed the control connection";
  // The zero time set above replaces the ten-second deadline from Listen, so what ends this read
  // is the server's close and not a timeout.
  PacketReadResult read = RunTask(io_, [&]() -> Task<PacketReadResult> {
    std::vector<uint8_t> buffer(16);
    // Posting the close lets ReadFrom start first: the handler cannot run until this coroutine
    // suspends, and by then the read is waiting. Closing directly would test a read begun after
    // the end.
    asio::post(io_, [this] { control_.close(); });
    co_return co_await (*conn)->ReadFrom(buffer);
  }());
  EXPECT_EQ(read.err.Message(), ended);
  std::vector<uint8_t> buffer(16);
  // The end is remembered, so a new read and a write get the same message as the read that was
  // interrupted.
  EXPECT_EQ(RunTask(io_, (*conn)->ReadFrom(buffer)).err.Message(), ended);
  auto to = std::make_shared<transport::domainAddr>("udp", "1.2.3.4:53");
  EXPECT_EQ(RunTask(io_, (*conn)->WriteTo(AsBytes("late"), to)).err.Message(), ended);
  // Closing after the server has ended the association is still no error.
  EXPECT_FALSE((*conn)->Close());
}

// In the first row the server refuses with code 7, so the address that follows must not be dialed
// and the expected list is empty. In the second, 13 88 is port 5000, and the fixture's dialer
// refuses the name after recording it.
TEST_F(UDPAssociationTest, ListenFailures) {
  struct Case {
    const char* name;
    std::string reply;
    std::string error;
    std::vector<std::string> dialed;
  } cases[] = {
      {"refused", "\x05\x00\x05\x07\x00"s + LoopbackAddress(1), "command not supported", {}},
      // A relay named by host name is dialed as named.
      {"relay by name",
       Granted("\x03\x0a"
               "relay.test\x13\x88"s),
       "could not connect to packet endpoint: ",
       {"relay.test:5000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one fixture, so the addresses recorded for the previous row have to go first.
    dialed_.clear();
    auto conn = Listen(c.reply);
    ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(conn.error().Message().starts_with(c.error)) << conn.error().Message();
    EXPECT_EQ(dialed_, c.dialed);
    // A failed ListenPacket returns no connection for the caller to close, so the client has to
    // let go of the control connection itself.
    EXPECT_TRUE(ControlGone());
    control_.close();
  }
}

// A control connection whose remote address is no IP cannot stand in for
// an unspecified relay address.
TEST(UDPAssociationSetupTest, UnspecifiedRelayNeedsAnIPControlAddress) {
  asio::io_context io;
  auto [ours, theirs] = corvane::testing::MemoryPipe::New(io.get_executor());
  auto reply = Granted("\x01\x00\x00\x00\x00\x13\x88"s);
  // The whole answer is put into the pipe before the client starts, so no server coroutine is
  // needed.
  RunTask(io, theirs->Write(AsBytes(reply)));
  auto control = std::make_shared<transport::FuncStreamDialer>(
      [ours = ours](Context, std::string) -> Task<Result<transport::StreamConnPtr>> { co_return ours; });
  auto client = NewClient(std::make_shared<transport::StreamDialerEndpoint>(control, "socks.test:1080"));
  client->EnablePacket(std::make_shared<transport::UDPDialer>());
  auto conn = RunTask(io, client->ListenPacket(Context::Background()));
  ASSERT_FALSE(conn.has_value());
  // "pipe" is the remote address the in-memory connection gives; with no IP in it, nothing can
  // replace 0.0.0.0.
  EXPECT_EQ(conn.error().Message(), "failed to parse bind address: not an IP address: \"pipe\"");
  EXPECT_TRUE(ours->Closed());
}

TEST(UDPAssociationSetupTest, ListeningNeedsAPacketDialer) {
  asio::io_context io;
  bool connected = false;
  auto control = std::make_shared<transport::FuncStreamDialer>(
      [&](Context, std::string) -> Task<Result<transport::StreamConnPtr>> {
        connected = true;
        co_return Fail(Error::New("unreachable"));
      });
  auto client = NewClient(std::make_shared<transport::StreamDialerEndpoint>(control, "socks.test:1080"));
  auto conn = RunTask(io, client->ListenPacket(Context::Background()));
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().Message(), "SOCKS5 client cannot listen for packets: no packet dialer enabled");
  // The missing packet dialer is noticed before the server is contacted, so no control connection
  // is opened for an association that could not be used.
  EXPECT_FALSE(connected);
}

}  // namespace
}  // namespace corvane::socks5
