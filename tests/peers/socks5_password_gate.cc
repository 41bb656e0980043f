/*
 * Implements a SOCKS5 front that checks a user name and password, then joins the client to an
 * upstream SOCKS5 server. Accept spawns one Serve coroutine per client; Serve runs Authenticate,
 * greets the upstream itself and then relays through two Pipe coroutines. The client's connect
 * request is not parsed here but relayed like any later bytes. The coroutines share ownership of
 * State, so they can outlive the gate object.
 */
#include "peers/socks5_password_gate.h"

#include <array>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string_view>
#include <vector>

namespace corvane::testing {

using asio::ip::tcp;
using namespace std::string_view_literals;

struct SOCKS5PasswordGate::State {
  State(asio::io_context& io, uint16_t upstream, std::string user, std::string pass)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        port(acceptor.local_endpoint().port()),
        upstream_port(upstream),
        username(std::move(user)),
        password(std::move(pass)) {}

  tcp::acceptor acceptor;
  // Must stay declared after acceptor: members are initialised in declaration order, and this
  // reads the port the system chose for the bind to port 0.
  const uint16_t port;
  const uint16_t upstream_port;
  const std::string username;
  const std::string password;
  // Atomic because the loop's thread increments it while a test may read it from another.
  std::atomic<int> refused{0};
};

namespace {

using StatePtr = std::shared_ptr<SOCKS5PasswordGate::State>;

Task<bool> ReadExactly(tcp::socket& socket, std::string& out, size_t n) {
  out.resize(n);
  // A connection that ends before n bytes arrive sets ec, so a short read counts as failure.
  auto [ec, read] = co_await asio::async_read(socket, asio::buffer(out), kUseTuple);
  co_return !ec;
}

Task<bool> WriteAll(tcp::socket& socket, std::string_view data) {
  auto [ec, written] = co_await asio::async_write(socket, asio::buffer(data), kUseTuple);
  co_return !ec;
}

// Reads a length byte and that many bytes.
Task<bool> ReadField(tcp::socket& socket, std::string& out) {
  bool ok = co_await ReadExactly(socket, out, 1);
  if (!ok) co_return false;
  // The cast matters where char is signed: byte 0xC8 would become -56 and then a huge size_t,
  // where 200 is meant.
  size_t length = static_cast<uint8_t>(out[0]);
  ok = co_await ReadExactly(socket, out, length);
  co_return ok;
}

// Greeting and sub-negotiation, field by field, so whatever the client sent
// after them is still unread. Every await is a statement of its own: g++ 12
// miscompiled awaits written inside the conditions.
Task<bool> Authenticate(SOCKS5PasswordGate::State& state, tcp::socket& client) {
  std::string header, methods, version, username, password;
  bool ok = co_await ReadExactly(client, header, 2);
  if (!ok || header[0] != 5) co_return false;
  // The second header byte counts the methods: 05 02 00 02 means two of them, 00 and 02. A count
  // of 0 leaves the list empty, and the client is turned down below.
  ok = co_await ReadExactly(client, methods, static_cast<uint8_t>(header[1]));
  if (!ok) co_return false;
  if (methods.find('\x02') == std::string::npos) {
    // 0xff tells the client that no offered method is acceptable. Such a client is not counted in
    // refused.
    co_await WriteAll(client, "\x05\xff"sv);
    co_return false;
  }
  ok = co_await WriteAll(client, "\x05\x02"sv);
  if (!ok) co_return false;
  ok = co_await ReadExactly(client, version, 1);
  // The sub-negotiation carries its own version number, 1 rather than 5.
  if (!ok || version[0] != 1) co_return false;
  ok = co_await ReadField(client, username);
  if (!ok) co_return false;
  ok = co_await ReadField(client, password);
  if (!ok) co_return false;
  if (username != state.username || password != state.password) {
    // Counted before the reply is sent, so a client that has received the refusal finds it in
    // Refused().
    ++state.refused;
    co_await WriteAll(client, "\x01\x01"sv);
    co_return false;
  }
  // The sv suffix keeps the zero status byte; a view made from a plain char pointer would stop
  // ahead of it.
  ok = co_await WriteAll(client, "\x01\x00"sv);
  co_return ok;
}

Task<void> Pipe(tcp::socket& from, tcp::socket& to) {
  std::array<char, 16384> buffer;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), kUseTuple);
    // Bytes that were read are forwarded before ec is looked at.
    if (n > 0) {
      auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kUseTuple);
      if (write_ec) break;
    }
    if (ec) break;
  }
  boost::system::error_code ignored;
  // Closing just the sending side passes the end of stream on while the opposite Pipe can still
  // deliver data.
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

Task<void> Serve(StatePtr state, tcp::socket client) {
  bool admitted = co_await Authenticate(*state, client);
  if (!admitted) co_return;
  tcp::socket upstream(client.get_executor());
  auto [ec] = co_await upstream.async_connect({asio::ip::make_address("127.0.0.1"), state->upstream_port}, kUseTuple);
  if (ec) co_return;
  // The server behind asks for nothing; its choice is read and dropped.
  std::string choice;
  bool ok = co_await WriteAll(upstream, "\x05\x01\x00"sv);
  if (!ok) co_return;
  ok = co_await ReadExactly(upstream, choice, 2);
  if (!ok) co_return;
  using namespace asio::experimental::awaitable_operators;
  // Waits for both directions to finish. The pipes hold references to sockets in this coroutine's
  // frame, so it must not return earlier.
  co_await (Pipe(client, upstream) && Pipe(upstream, client));
}

Task<void> Accept(StatePtr state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(kUseTuple);
    if (ec) co_return;
    asio::co_spawn(state->acceptor.get_executor(), Serve(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

SOCKS5PasswordGate::SOCKS5PasswordGate(asio::io_context& io, uint16_t upstream_port, std::string username,
                                       std::string password)
    : state_(std::make_shared<State>(io, upstream_port, std::move(username), std::move(password))) {
  asio::co_spawn(io, Accept(state_), asio::detached);
}

SOCKS5PasswordGate::~SOCKS5PasswordGate() {
  // The acceptor belongs to the loop, so it is closed there; the lambda's copy of state_ keeps it
  // alive until then. The pending accept then fails and Accept returns.
  asio::post(state_->acceptor.get_executor(), [state = state_] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  });
}

uint16_t SOCKS5PasswordGate::Port() const { return state_->port; }

int SOCKS5PasswordGate::Refused() const { return state_->refused; }

}  // namespace corvane::testing
