// The SOCKS side of the proxy's port: a client's greeting and request fed to
// the real server over an in-memory connection whose chain dials an
// in-memory destination, and, when the request opened a UDP association, a
// datagram sent to the relay from a real socket, relayed through a chain
// that echoes it. Layout of the input:
//   byte 0:    the largest piece the destination hands out per read (0: 4096)
//   bytes 1-2: big-endian length of the datagram, which is the end of the
//              input; the client's stream bytes are what lies between
// Whatever the input, serving must end (the loop runs dry); the replies are
// those of the version the client spoke; a datagram reaches the chain only
// if an independent decoding takes it, with exactly its target and payload,
// and the echo comes back naming that target.
#include <boost/asio/ip/udp.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "socksproxy/server.h"
#include "socksproxy/udp/datagram_header.h"
#include "support/memory_conn.h"
#include "support/memory_pipe.h"
#include "transport/adaptors.h"
#include "transport/address/address.h"
#include "transport/address/socks_address.h"

using namespace corvane;
using boost::asio::ip::udp;
using testing::MemoryConn;
using testing::MemoryPipe;

namespace {

struct Script {
  size_t piece = 4096;
  std::string stream;
  std::string datagram;
};

Script ReadScript(std::string_view input) {
  Script script;
  if (input.size() < 3) {
    script.stream = input;
    return script;
  }
  if (uint8_t piece = static_cast<uint8_t>(input[0])) script.piece = piece;
  size_t datagram_size = (size_t{static_cast<uint8_t>(input[1])} << 8) | static_cast<uint8_t>(input[2]);
  input.remove_prefix(3);
  datagram_size = std::min(datagram_size, input.size());
  script.stream = input.substr(0, input.size() - datagram_size);
  script.datagram = input.substr(input.size() - datagram_size);
  return script;
}

ConstBytes AsBytes(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

// The client's end of the control connection as the server sees it: a
// loopback peer at `client_port`, so the relay takes its datagrams.
class LoopbackConn final : public transport::StreamConn {
 public:
  LoopbackConn(std::shared_ptr<MemoryPipe> pipe, uint16_t client_port)
      : pipe_(std::move(pipe)),
        local_(std::make_shared<transport::IPNetAddr>("tcp", asio::ip::address_v4::loopback(), 1080)),
        remote_(std::make_shared<transport::IPNetAddr>("tcp", asio::ip::address_v4::loopback(), client_port)) {}
  Task<IoResult> Read(Bytes buffer) override { return pipe_->Read(buffer); }
  Task<IoResult> Write(ConstBytes data) override { return pipe_->Write(data); }
  Error Close() override { return pipe_->Close(); }
  Error CloseRead() override { return pipe_->CloseRead(); }
  Task<Error> CloseWrite() override { return pipe_->CloseWrite(); }
  transport::NetAddrPtr LocalAddr() const override { return local_; }
  transport::NetAddrPtr RemoteAddr() const override { return remote_; }
  Error SetDeadline(TimePoint deadline) override { return pipe_->SetDeadline(deadline); }
  Error SetReadDeadline(TimePoint deadline) override { return pipe_->SetReadDeadline(deadline); }
  Error SetWriteDeadline(TimePoint deadline) override { return pipe_->SetWriteDeadline(deadline); }

 private:
  std::shared_ptr<MemoryPipe> pipe_;
  transport::NetAddrPtr local_;
  transport::NetAddrPtr remote_;
};

struct Sent {
  std::string target;
  std::string payload;
};

// A chain whose packet side echoes every datagram at once, from its target.
class EchoingSide final : public socksproxy::PacketSide {
 public:
  explicit EchoingSide(std::vector<Sent>& sent) : sent_(sent) {}
  Task<Result<std::shared_ptr<socksproxy::ChainPackets>>> Open(Context, socksproxy::AnswerSink sink) const override {
    struct Packets final : socksproxy::ChainPackets {
      Packets(std::vector<Sent>& sent, socksproxy::AnswerSink sink) : sent(sent), sink(std::move(sink)) {}
      Task<Error> Send(ConstBytes payload, const transport::NetAddrPtr& target) override {
        sent.push_back({target->String(), std::string(payload.begin(), payload.end())});
        std::vector<uint8_t> buffer(socksproxy::kDatagramHeaderRoom + payload.size());
        std::copy(payload.begin(), payload.end(), buffer.begin() + socksproxy::kDatagramHeaderRoom);
        co_await sink(*target, buffer, payload.size());
        co_return Error();
      }
      void Close() override {}
      std::vector<Sent>& sent;
      socksproxy::AnswerSink sink;
    };
    co_return std::make_shared<Packets>(sent_, std::move(sink));
  }

 private:
  std::vector<Sent>& sent_;
};

// The datagram as the relay must read it, decoded here on its own: three
// bytes of which the third (the fragment) is 0, an address of a known type
// and whole length, the payload.
struct Decoded {
  std::string target;
  std::string payload;
};
std::optional<Decoded> Decode(std::string_view datagram) {
  if (datagram.size() < 4 || datagram[2] != 0) return std::nullopt;
  size_t address = 0;
  switch (datagram[3]) {
    case 1:
      address = 1 + 4 + 2;
      break;
    case 4:
      address = 1 + 16 + 2;
      break;
    case 3:
      address = datagram.size() > 4 ? 1 + 1 + static_cast<uint8_t>(datagram[4]) + 2 : SIZE_MAX;
      break;
    default:
      return std::nullopt;
  }
  if (datagram.size() < 3 + address) return std::nullopt;
  auto target = transport::SocksAddressString(AsBytes(datagram.substr(3, address)));
  if (!target) return std::nullopt;
  return Decoded{*target, std::string(datagram.substr(3 + address))};
}

// "host:port" with an IP host in its plain form (IPv4-mapped as IPv4), so
// that two texts for one address compare equal.
std::string Plain(const std::string& target) {
  auto split = transport::SplitHostPort(target);
  if (!split) return target;
  auto ip = transport::ParseIP(split->host);
  if (!ip) return target;
  if (ip->is_v6() && ip->to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip->to_v6());
  return transport::JoinHostPort(transport::IPString(*ip), split->port);
}

// The port a SOCKS5 UDP ASSOCIATE request in `stream` names for the client,
// when the stream holds one behind a one-method-or-more greeting.
std::optional<uint16_t> AssociatePort(std::string_view stream) {
  if (stream.size() < 2) return std::nullopt;
  size_t request = 2 + static_cast<uint8_t>(stream[1]);
  if (stream.size() < request + 4 || stream[request + 1] != 3) return std::nullopt;
  size_t address = 0;
  switch (stream[request + 3]) {
    case 1:
      address = 1 + 4 + 2;
      break;
    case 4:
      address = 1 + 16 + 2;
      break;
    case 3:
      address = stream.size() > request + 4 ? 1 + 1 + static_cast<uint8_t>(stream[request + 4]) + 2 : 0;
      break;
    default:
      return std::nullopt;
  }
  if (address == 0 || stream.size() < request + 3 + address) return std::nullopt;
  size_t port = request + 3 + address - 2;
  return static_cast<uint16_t>((static_cast<uint8_t>(stream[port]) << 8) | static_cast<uint8_t>(stream[port + 1]));
}

Task<std::string> ReadUpTo(MemoryPipe& client, size_t n) {
  std::string got;
  std::vector<uint8_t> buffer(4096);
  while (got.size() < n) {
    IoResult read = co_await client.Read(Bytes(buffer).first(std::min(buffer.size(), n - got.size())));
    got.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read.n));
    if (read.err) break;
  }
  co_return got;
}

// Sends the datagram and then a sentinel the relay surely takes; returns the
// answers that came back before the sentinel's.
Task<std::vector<std::string>> SendDatagram(udp::socket& socket, uint16_t relay, const std::string& datagram) {
  udp::endpoint to(asio::ip::address_v4::loopback(), relay);
  const std::string sentinel = std::string("\0\0\0\1\177\0\0\1\0\11", 10) + "sentinel";
  co_await socket.async_send_to(asio::buffer(datagram), to, kUseTuple);
  co_await socket.async_send_to(asio::buffer(sentinel), to, kUseTuple);
  std::vector<std::string> answers;
  std::vector<char> buffer(70000);
  asio::steady_timer limit(socket.get_executor(), std::chrono::seconds(5));
  limit.async_wait([&socket](boost::system::error_code ec) {
    if (!ec) socket.cancel();
  });
  for (;;) {
    auto [ec, n] = co_await socket.async_receive(asio::buffer(buffer), kUseTuple);
    FUZZ_CHECK(!ec);  // the sentinel always comes back
    std::string answer(buffer.data(), n);
    if (answer == sentinel) break;
    answers.push_back(answer);
  }
  limit.cancel();
  co_return answers;
}

// Keeps the server for as long as it serves the connection.
Task<void> Serve(std::shared_ptr<socksproxy::Server> server, transport::StreamConnPtr conn,
                 boost::beast::flat_buffer first) {
  co_await server->ServeConn(std::move(conn), std::move(first));
}

Task<void> Run(const Script& script, std::string& replies, std::vector<Sent>& sent, std::vector<std::string>& answers) {
  auto executor = co_await asio::this_coro::executor;
  auto dialer = std::make_shared<transport::FuncStreamDialer>(
      [executor, &script](Context, std::string) -> Task<Result<transport::StreamConnPtr>> {
        co_return std::make_shared<MemoryConn>(executor, "destination answer", script.piece);
      });
  socksproxy::ServerOptions options;
  // A client that says nothing more is let go at once.
  options.head_timeout = std::chrono::milliseconds(5);
  auto server = std::make_shared<socksproxy::Server>(dialer, std::make_shared<EchoingSide>(sent), options);

  udp::socket udp_client(executor);
  auto named_port = AssociatePort(script.stream);
  boost::system::error_code ec;
  udp_client.open(udp::v4(), ec);
  udp_client.bind(udp::endpoint(asio::ip::address_v4::loopback(), named_port.value_or(0)), ec);
  bool can_send = !ec;
  uint16_t client_port = can_send ? udp_client.local_endpoint().port() : 0;

  auto [client, server_end] = MemoryPipe::New(executor);
  boost::beast::flat_buffer first;
  auto room = first.prepare(1);
  *static_cast<uint8_t*>(room.data()) = static_cast<uint8_t>(script.stream[0]);
  first.commit(1);
  asio::co_spawn(executor, Serve(server, std::make_shared<LoopbackConn>(server_end, client_port), std::move(first)),
                 asio::detached);
  co_await client->Write(AsBytes(script.stream).subspan(1));
  if (script.stream[0] == 5) {
    replies = co_await ReadUpTo(*client, 2 + 10);
    if (server->Stats().associations == 1 && can_send && replies.size() == 12) {
      uint16_t relay =
          static_cast<uint16_t>((static_cast<uint8_t>(replies[10]) << 8) | static_cast<uint8_t>(replies[11]));
      answers = co_await SendDatagram(udp_client, relay, script.datagram);
    }
  }
  co_await client->CloseWrite();
  replies += co_await ReadUpTo(*client, SIZE_MAX);
  client->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script script = ReadScript(std::string_view(reinterpret_cast<const char*>(data), size));
  // The port hands only these to the SOCKS server.
  if (script.stream.empty() || (script.stream[0] != 4 && script.stream[0] != 5)) return 0;
  asio::io_context io;
  std::string replies;
  std::vector<Sent> sent;
  std::vector<std::string> answers;
  fuzz::RunToEnd(io, Run(script, replies, sent, answers));

  // Replies are those of the version the client spoke.
  if (script.stream[0] == 5 && !replies.empty()) FUZZ_CHECK(replies[0] == 5);
  if (script.stream[0] == 4 && !replies.empty()) {
    FUZZ_CHECK(replies.size() >= 8 && replies[0] == 0 && (replies[1] == 0x5A || replies[1] == 0x5B));
  }
  // The datagram, if relayed, went out as decoded; the sentinel is not in `sent` before it.
  auto decoded = Decode(script.datagram);
  FUZZ_CHECK(sent.size() <= 2);
  bool relayed = sent.size() == 2;
  if (relayed) {
    FUZZ_CHECK(decoded.has_value());
    FUZZ_CHECK(sent[0].payload == decoded->payload);
    FUZZ_CHECK(Plain(sent[0].target) == Plain(decoded->target));
    FUZZ_CHECK(answers.size() == 1);
    auto echoed = Decode(answers[0]);
    FUZZ_CHECK(echoed.has_value() && echoed->payload == decoded->payload);
    FUZZ_CHECK(Plain(echoed->target) == Plain(decoded->target));
  } else {
    FUZZ_CHECK(answers.empty());
  }
  return 0;
}
