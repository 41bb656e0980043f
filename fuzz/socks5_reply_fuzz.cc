// The SOCKS5 client's negotiation against a server whose answer is the
// input, handed out by an in-memory connection:
//   byte 0: bit 0 send credentials, bits 1-7 the largest piece per read (0: 1)
//   the rest: everything the server sends, reply and destination bytes alike
// The harness reads the answer by the protocol itself. The client must send
// exactly the combined request in one write, succeed exactly when the answer
// is a grant with a well-formed bound address, read nothing past it, close
// the connection on every failure, and never show the password.
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "support/memory_conn.h"
#include "transport/adaptors.h"
#include "transport/socks5/client.h"

using namespace corvane;
using namespace std::string_literals;

namespace {

constexpr std::string_view kUsername = "fuzzuser";
constexpr std::string_view kPassword = "Pw7hxQ2mZr";
const std::string kDestination = "example.com:443";

std::string ExpectedRequest(bool credentials) {
  std::string greeting = credentials
                             ? "\x05\x01\x02\x01\x08"s + std::string(kUsername) + "\x0a"s + std::string(kPassword)
                             : "\x05\x01\x00"s;
  return greeting + "\x05\x01\x00\x03\x0b"s + "example.com\x01\xbb"s;
}

// What a correct client makes of `answer`: the bound address text and where
// the destination's bytes begin, or nothing when the dial must fail.
struct Grant {
  std::string bound;
  size_t end = 0;
};

std::optional<Grant> ReadGrant(const std::string& answer) {
  auto at = [&](size_t i) { return static_cast<uint8_t>(answer[i]); };
  size_t pos = 0;
  if (answer.size() < 2 || at(0) != 5) return std::nullopt;
  pos = 2;
  if (at(1) == 2) {
    if (answer.size() < 4 || at(2) != 1 || at(3) != 0) return std::nullopt;
    pos = 4;
  } else if (at(1) != 0) {
    return std::nullopt;
  }
  if (answer.size() < pos + 4 || at(pos) != 5 || at(pos + 1) != 0) return std::nullopt;
  size_t type = at(pos + 3);
  pos += 4;
  std::string host;
  if (type == 1) {
    if (answer.size() < pos + 4) return std::nullopt;
    host = std::to_string(at(pos)) + "." + std::to_string(at(pos + 1)) + "." + std::to_string(at(pos + 2)) + "." +
           std::to_string(at(pos + 3));
    pos += 4;
  } else if (type == 3) {
    if (answer.size() < pos + 1 || answer.size() < pos + 1 + at(pos)) return std::nullopt;
    host = answer.substr(pos + 1, at(pos));
    pos += 1 + at(pos);
  } else if (type == 4) {
    if (answer.size() < pos + 16) return std::nullopt;
    host = "[v6]";  // Its text form is the address printer's business; only the length is checked.
    pos += 16;
  } else {
    return std::nullopt;
  }
  if (answer.size() < pos + 2) return std::nullopt;
  uint16_t port = static_cast<uint16_t>((at(pos) << 8) | at(pos + 1));
  pos += 2;
  bool bracketed = type != 4 && host.find(':') != std::string::npos;
  std::string bound = (bracketed ? "[" + host + "]" : host) + ":" + std::to_string(port);
  return Grant{bound, pos};
}

Task<std::string> ReadRest(transport::StreamConn& conn) {
  std::string rest;
  std::vector<uint8_t> buffer(256);
  for (;;) {
    IoResult read = co_await conn.Read(buffer);
    rest.append(buffer.begin(), buffer.begin() + static_cast<long>(read.n));
    if (read.err) co_return rest;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool credentials = data[0] & 1;
  size_t piece = data[0] >> 1;
  std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);

  asio::io_context io;
  std::shared_ptr<testing::MemoryConn> server;
  auto endpoint = std::make_shared<transport::FuncStreamDialer>(
      [&](Context, std::string) -> Task<Result<transport::StreamConnPtr>> {
        server = std::make_shared<testing::MemoryConn>(io.get_executor(), answer, piece);
        co_return server;
      });
  auto client = socks5::NewClient(std::make_shared<transport::StreamDialerEndpoint>(endpoint, "socks.test:1080"));
  if (credentials) FUZZ_CHECK(!client->SetCredentials(kUsername, kPassword));

  fuzz::RunToEnd(io, [&]() -> Task<void> {
    auto dialed = co_await client->connectAndRequest(Context::Background(), socks5::CmdConnect, kDestination);
    FUZZ_CHECK(server->Written() == ExpectedRequest(credentials));
    FUZZ_CHECK(server->WriteCalls() == 1);
    std::optional<Grant> grant = ReadGrant(answer);
    FUZZ_CHECK(dialed.has_value() == grant.has_value());
    if (!dialed) {
      FUZZ_CHECK(server->Closed());
      FUZZ_CHECK(dialed.error().Message().find(kPassword) == std::string::npos);
      co_return;
    }
    std::string bound = socks5::addrToString(dialed->second);
    if (grant->bound.starts_with("[v6]")) {
      FUZZ_CHECK(bound.starts_with("[") && bound.ends_with(grant->bound.substr(4)));
    } else {
      FUZZ_CHECK(bound == grant->bound);
    }
    std::string rest = co_await ReadRest(*dialed->first);
    FUZZ_CHECK(rest == answer.substr(grant->end));
  }());
  return 0;
}
