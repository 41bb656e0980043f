// The proxy's request path: bytes from a client fed to the HTTP server over
// an in-memory connection, served by the proxy handler whose chain dials an
// in-memory destination with a scripted answer. Layout of the input:
//   byte 0:    bit 0 set: the client holds its side open until the proxy
//              ends its own or it runs out of patience (otherwise it ends
//              right after its bytes)
//   byte 1:    the largest piece either connection hands out per read (0: 4096)
//   bytes 2-3: big-endian length of the destination's answer, which is the
//              end of the input; the client's bytes are what lies between
// Whatever the input, serving must end (the loop runs dry), and what the
// client receives, if anything, starts with a status line.
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "http/server/server.h"
#include "httpproxy/proxy_handler.h"
#include "support/memory_conn.h"
#include "transport/adaptors.h"

using namespace corvane;
using testing::MemoryConn;

namespace {

struct Script {
  MemoryConn::End client_end = MemoryConn::End::kAtOnce;
  size_t piece = 4096;
  std::string request;
  std::string answer;
};

Script ReadScript(std::string_view input) {
  Script script;
  if (input.size() < 4) {
    script.request = input;
    return script;
  }
  if (input[0] & 1) script.client_end = MemoryConn::End::kAfterOurs;
  if (uint8_t piece = static_cast<uint8_t>(input[1])) script.piece = piece;
  size_t answer_size = (size_t{static_cast<uint8_t>(input[2])} << 8) | static_cast<uint8_t>(input[3]);
  input.remove_prefix(4);
  answer_size = std::min(answer_size, input.size());
  script.request = input.substr(0, input.size() - answer_size);
  script.answer = input.substr(input.size() - answer_size);
  return script;
}

Task<void> Serve(const Script& script, std::string& received) {
  auto executor = co_await asio::this_coro::executor;
  auto dialer = std::make_shared<transport::FuncStreamDialer>(
      [executor, &script](Context, std::string) -> Task<Result<transport::StreamConnPtr>> {
        co_return std::make_shared<MemoryConn>(executor, script.answer, script.piece);
      });
  auto handler = httpproxy::NewProxyHandler(dialer);
  // Short waits for a head or the next request: a held-open client that says
  // nothing more is let go before it gives up itself.
  http::ServerOptions options{std::chrono::milliseconds(5), std::chrono::milliseconds(5)};
  http::Server server([handler](http::ResponseWriter& response,
                                http::Request& request) { return handler->ServeHTTP(response, request); },
                      options);
  auto client = std::make_shared<MemoryConn>(executor, script.request, script.piece, script.client_end);
  co_await server.ServeStream(client);
  received = client->Written();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script script = ReadScript(std::string_view(reinterpret_cast<const char*>(data), size));
  asio::io_context io;
  std::string received;
  fuzz::RunToEnd(io, Serve(script, received));
  FUZZ_CHECK(received.empty() || received.starts_with("HTTP/1.1 ") || received.starts_with("HTTP/1.0 "));
  return 0;
}
