#include "helper/mixed_port.h"

#include "http/server/accept_loop.h"

namespace corvane::helper {

namespace {

using boost::asio::ip::tcp;

// As much as an HTTP server reads at once: usually the whole first request.
constexpr size_t kFirstRead = 4096;
constexpr uint8_t kSocks4 = 4;
constexpr uint8_t kSocks5 = 5;

// The first read goes into the buffer the protocol's server goes on with,
// so telling them apart costs HTTP neither a round trip nor a copy.
Task<void> Dispatch(transport::StreamConnPtr conn, http::Server& http, socksproxy::Server& socks,
                    Clock::duration head_timeout) {
  conn->SetReadDeadline(Clock::now() + head_timeout);
  boost::beast::flat_buffer received;
  auto room = received.prepare(kFirstRead);
  IoResult read = co_await conn->Read(Bytes(static_cast<uint8_t*>(room.data()), room.size()));
  received.commit(read.n);
  if (read.n == 0) {
    conn->Close();
    co_return;
  }
  uint8_t first = *static_cast<const uint8_t*>(received.data().data());
  if (first == kSocks4 || first == kSocks5) {
    co_await socks.ServeConn(std::move(conn), std::move(received));
  } else {
    co_await http.ServeStream(std::move(conn), std::move(received));
  }
}

}  // namespace

Task<Error> ServeMixedPort(tcp::acceptor& listener, http::Server& http, socksproxy::Server& socks,
                           Clock::duration head_timeout) {
  auto executor = co_await asio::this_coro::executor;
  co_return co_await http::AcceptLoop(listener, "proxy", [&, executor](transport::StreamConnPtr conn) {
    asio::co_spawn(executor, Dispatch(std::move(conn), http, socks, head_timeout), asio::detached);
  });
}

}  // namespace corvane::helper
