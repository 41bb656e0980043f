/*
 * Runs a WebSocket echo server on an event loop and thread of its own. The constructor is already
 * listening before the thread starts, so clients can connect once it returns. Accept stores each
 * connection and spawns Echo, which records the handshake request, completes the upgrade and
 * returns messages until an operation fails. The session list stays on the loop's thread, while a
 * mutex guards the requests that Requests() copies out.
 */
#include "peers/websocket_echo_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <list>

namespace corvane::testing {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using WebSocket = beast::websocket::stream<tcp::socket>;

struct WebSocketEchoServer::State {
  explicit State(asio::io_context& io) : acceptor(io) {}

  tcp::acceptor acceptor;
  std::list<std::shared_ptr<WebSocket>> sessions;  // touched on the server's thread only
  mutable std::mutex mutex;
  std::vector<Request> requests;
};

namespace {

using StatePtr = std::shared_ptr<WebSocketEchoServer::State>;

Task<void> Echo(StatePtr state, std::shared_ptr<WebSocket> ws) {
  beast::flat_buffer buffer;
  http::request<http::empty_body> request;
  // The request is read here, not by async_accept, because its target and user agent are to be
  // recorded.
  auto [read_ec, read_n] = co_await http::async_read(ws->next_layer(), buffer, request, kUseTuple);
  if (read_ec) co_return;
  {
    // The lock is released before the next co_await, so it is not held while suspended. Recording
    // ahead of the accept means a client whose handshake succeeded finds its request listed.
    std::lock_guard lock(state->mutex);
    state->requests.push_back({std::string(request.target()), std::string(request[http::field::user_agent])});
  }
  auto [accept_ec] = co_await ws->async_accept(request, kUseTuple);
  if (accept_ec) co_return;
  while (true) {
    // Reads append to the buffer, so a fresh one per message keeps earlier messages out of the
    // echo.
    beast::flat_buffer message;
    auto [ec, n] = co_await ws->async_read(message, kUseTuple);
    if (ec) co_return;
    // Replies are binary even when a text message came in.
    ws->binary(true);
    auto [write_ec, written] = co_await ws->async_write(message.data(), kUseTuple);
    if (write_ec) co_return;
  }
}

Task<void> Accept(StatePtr state) {
  while (true) {
    auto [ec, socket] = co_await state->acceptor.async_accept(kUseTuple);
    if (ec) co_return;
    auto ws = std::make_shared<WebSocket>(std::move(socket));
    state->sessions.push_back(ws);
    asio::co_spawn(state->acceptor.get_executor(), Echo(state, ws), asio::detached);
  }
}

}  // namespace

WebSocketEchoServer::WebSocketEchoServer() : state_(std::make_shared<State>(io_)) {
  tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(loopback.protocol());
  state_->acceptor.bind(loopback);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, because run() returns at once on a loop without work.
  asio::co_spawn(io_, Accept(state_), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

WebSocketEchoServer::~WebSocketEchoServer() {
  // Closing the listener and every connection leaves the loop without work,
  // so its thread ends.
  asio::post(io_, [state = state_] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
    // Closes the TCP socket without a WebSocket closing handshake; a pending read or write then
    // fails and its Echo returns.
    for (auto& ws : state->sessions) beast::get_lowest_layer(*ws).close(ignored);
  });
  // The thread uses io_, so it must end before the members are destroyed.
  thread_.join();
}

std::vector<WebSocketEchoServer::Request> WebSocketEchoServer::Requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

}  // namespace corvane::testing
