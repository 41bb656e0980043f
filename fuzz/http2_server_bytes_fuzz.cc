// What an HTTP/2 server sends to the client's connection, answering one
// request (GET, stream 1) or two (and a POST with a 3-byte body, stream 3):
//   byte 0: bit 0, the harness sends the server's preface (an empty SETTINGS
//     and the ACK of the client's) before the rest; bit 1, the second request
//   byte 1: the server writes in pieces of 2^(byte % 15) bytes
//   byte 2: the client reads response bodies 2^(byte % 15) bytes at a time
//   the rest: the server's bytes, at most 64 KiB, then its end
// Every request must end, and no later than the server's bytes do. One that
// ends in a response read to its end has a final status, and a body that is
// exactly what a plain decoding of the frames finds in the DATA of its stream
// up to the frame that ended it; any other ends in an error.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "http/http2/session.h"
#include "support/memory_pipe.h"

using namespace corvane;
using testing::MemoryPipe;

namespace {

constexpr size_t kMaxServerBytes = 64 * 1024;
constexpr std::string_view kPostBody = "xyz";

// The payload DATA frames carry for `stream_id` up to the DATA or HEADERS
// frame that ends the stream (padding taken off); none when no frame ends it
// or a frame on the way cannot be read.
std::optional<std::string> BodyOf(std::string_view s, uint32_t stream_id) {
  auto byte = [&s](size_t i) { return static_cast<uint8_t>(s[i]); };
  std::string body;
  for (size_t at = 0; s.size() - at >= 9;) {
    size_t length = static_cast<size_t>(byte(at)) << 16 | byte(at + 1) << 8 | byte(at + 2);
    uint8_t type = byte(at + 3);
    uint8_t flags = byte(at + 4);
    uint32_t id = (static_cast<uint32_t>(byte(at + 5)) << 24 | byte(at + 6) << 16 | byte(at + 7) << 8 | byte(at + 8)) &
                  0x7fffffff;
    if (s.size() - at - 9 < length) return std::nullopt;
    std::string_view payload = s.substr(at + 9, length);
    at += 9 + length;
    if (id != stream_id) continue;
    if (type == NGHTTP2_DATA) {
      if (flags & NGHTTP2_FLAG_PADDED) {
        if (payload.empty() || static_cast<uint8_t>(payload[0]) >= payload.size()) return std::nullopt;
        payload = payload.substr(1, payload.size() - 1 - static_cast<uint8_t>(payload[0]));
      }
      body += payload;
    }
    if ((type == NGHTTP2_DATA || type == NGHTTP2_HEADERS) && (flags & NGHTTP2_FLAG_END_STREAM)) return body;
  }
  return std::nullopt;
}

// kPostBody, then EOF.
class PostBody final : public Reader {
 public:
  Task<IoResult> Read(Bytes buffer) override {
    size_t n = std::min(buffer.size(), kPostBody.size() - offset_);
    std::copy_n(kPostBody.data() + offset_, n, buffer.data());
    offset_ += n;
    co_return IoResult{n, n == 0 ? ErrEOF() : Error()};
  }

 private:
  size_t offset_ = 0;
};

Task<void> Serve(std::shared_ptr<MemoryPipe> server, std::string bytes, size_t piece) {
  for (size_t at = 0; at < bytes.size(); at += piece) {
    size_t n = std::min(piece, bytes.size() - at);
    IoResult written = co_await server->Write(ConstBytes(reinterpret_cast<const uint8_t*>(bytes.data() + at), n));
    if (written.err) break;
  }
  co_await server->CloseWrite();
}

// Reads the response of `stream` to its end and checks it against `body`,
// what the server's frames carry for it.
Task<void> Check(http::Http2Stream& stream, size_t read_size, const std::optional<std::string>& body) {
  auto head = co_await stream.ReadHead();
  if (!head) {
    FUZZ_CHECK(!head.error().Message().empty());
    co_return;
  }
  FUZZ_CHECK(head->status >= 200 && head->status <= 999);
  std::string got;
  std::vector<uint8_t> buffer(read_size);
  for (;;) {
    IoResult read = co_await stream.ReadBody(buffer);
    FUZZ_CHECK(read.n <= buffer.size());
    got.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read.n));
    if (!read.err) continue;
    if (!Is(read.err, ErrEOF())) {
      FUZZ_CHECK(!read.err.Message().empty());
      co_return;
    }
    break;
  }
  FUZZ_CHECK(body.has_value());
  FUZZ_CHECK(got == *body);
}

Task<void> Exchange(bool preface, bool two_requests, size_t piece, size_t read_size, std::string input) {
  auto executor = co_await asio::this_coro::executor;
  auto [client, server] = MemoryPipe::New(executor);
  auto session = http::Http2Session::Start(executor, client);
  FUZZ_CHECK(session.has_value());

  boost::beast::http::fields none;
  http::RequestHead get{"GET", "/a", "origin.test", &none, false};
  http::RequestHead post{"POST", "/b", "origin.test", &none, false};
  auto first = (*session)->Submit(get, false, std::nullopt);
  FUZZ_CHECK(first.has_value());
  std::shared_ptr<http::Http2Stream> second;
  if (two_requests) {
    auto submitted = (*session)->Submit(post, true, kPostBody.size());
    FUZZ_CHECK(submitted.has_value());
    second = *submitted;
  }

  // An empty SETTINGS, then the ACK of the client's.
  static constexpr std::string_view kPreface("\0\0\0\4\0\0\0\0\0\0\0\0\4\1\0\0\0\0", 18);
  std::string bytes = preface ? std::string(kPreface) + input : input;
  asio::co_spawn(executor, Serve(server, std::move(bytes), piece), asio::detached);

  if (second) {
    PostBody body;
    Error sent = co_await second->SendBody(body, kPostBody.size());
    FUZZ_CHECK(!sent);
  }
  co_await Check(**first, read_size, BodyOf(input, 1));
  if (second) co_await Check(*second, read_size, BodyOf(input, 3));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool preface = data[0] & 1;
  const bool two_requests = data[0] & 2;
  const size_t piece = size_t{1} << (data[1] % 15);
  const size_t read_size = size_t{1} << (data[2] % 15);
  std::string input(reinterpret_cast<const char*>(data + 3), std::min(size - 3, kMaxServerBytes));
  asio::io_context io;
  fuzz::RunToEnd(io, Exchange(preface, two_requests, piece, read_size, std::move(input)));
  return 0;
}
