#include "http/server/server.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "core/await_context.h"
#include "http/server/accept_loop.h"
#include "http/server/client_gone_watch.h"
#include "http/server/request_body.h"
#include "http/server/request_framing.h"
#include "http/server/request_target.h"
#include "transport/async_stream.h"
#include "transport/direct/tcp.h"

namespace corvane::http {

namespace bhttp = boost::beast::http;
using boost::asio::ip::tcp;

const Error& ErrServerClosed() {
  static const Error sentinel = Error::New("http: Server closed");
  return sentinel;
}

namespace {

constexpr size_t kFirstByteRead = 4096;

// The answer to a request the server cannot serve, `why` (if given) saying
// what was wrong with it; the connection closes after it.
std::string BadRequest(std::string_view why = {}) {
  std::string answer =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
  if (!why.empty()) answer += fmt::format(": {}", why);
  return answer;
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

ConstBytes AsBytes(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

Request MakeRequest(const RequestParser::value_type& head, std::shared_ptr<Reader> body, Context ctx) {
  Request request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  request.header = head.base();
  request.body = std::move(body);
  request.ctx = std::move(ctx);
  if (request.method == "CONNECT") {
    request.host = request.target;
  } else {
    RequestTarget target = ReadRequestTarget(request.target);
    request.url = std::move(target.url);
    request.origin_form = std::move(target.origin_form);
    request.host = std::string(head[bhttp::field::host]);
  }
  return request;
}

bool ExpectsContinue(const RequestParser::value_type& head) {
  return head.version() >= 11 && boost::beast::iequals(head[bhttp::field::expect], "100-continue");
}

// Reads the next request head. A connection between requests may sit idle
// for `options.idle_timeout` until the first byte; the head then has
// `options.header_timeout` to arrive whole. Fails with the read's error,
// which is a transport error for a timeout or a vanished client.
Task<boost::system::error_code> ReadHead(transport::StreamConn& conn, transport::StreamConnAsyncStream& stream,
                                         boost::beast::flat_buffer& buffer, RequestParser& parser,
                                         const ServerOptions& options, bool first) {
  if (!first && buffer.size() == 0) {
    conn.SetReadDeadline(Clock::now() + options.idle_timeout);
    auto room = buffer.prepare(kFirstByteRead);
    IoResult read = co_await conn.Read(Bytes(static_cast<uint8_t*>(room.data()), room.size()));
    buffer.commit(read.n);
    if (read.err) co_return transport::ToErrorCode(read.err);
  }
  conn.SetReadDeadline(Clock::now() + options.header_timeout);
  auto [ec, ignored] = co_await bhttp::async_read_header(stream, buffer, parser, kUseTuple);
  conn.SetReadDeadline(TimePoint{});
  co_return ec;
}

bool ClientGone(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == boost::asio::error::eof ||
         ec.category() == transport::TransportErrorCategory() || ec == boost::asio::error::connection_reset ||
         ec == boost::asio::error::operation_aborted;
}

}  // namespace

Task<Error> Server::Serve(tcp::acceptor& listener) {
  listener_ = &listener;
  changed_ = std::make_shared<asio::steady_timer>(listener.get_executor(), TimePoint::max());
  auto executor = co_await asio::this_coro::executor;
  Error ended = co_await AcceptLoop(listener, "http", [this, executor](transport::StreamConnPtr conn) {
    // Accepted just as Shutdown closed the listener.
    if (shutting_down_) {
      conn->Close();
      return;
    }
    auto tracked = conns_.insert(conns_.end(), Tracked{std::move(conn)});
    asio::co_spawn(executor, ServeConn(tracked, {}), asio::detached);
  });
  if (shutting_down_) co_return ErrServerClosed();
  co_return ended;
}

Task<void> Server::ServeStream(transport::StreamConnPtr conn, boost::beast::flat_buffer received) {
  // Connections accepted elsewhere are still waited for by Shutdown.
  if (!changed_) changed_ = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, TimePoint::max());
  auto tracked = conns_.insert(conns_.end(), Tracked{std::move(conn)});
  co_await ServeConn(tracked, std::move(received));
}

Task<void> Server::ServeConn(TrackedList::iterator tracked, boost::beast::flat_buffer buffer) {
  transport::StreamConnPtr conn = tracked->conn;
  auto executor = co_await asio::this_coro::executor;
  transport::StreamConnAsyncStream stream(executor, conn);
  bool hijacked = false;
  for (bool first = true;; first = false) {
    RequestParser parser;
    parser.body_limit(boost::none);
    if (auto ec = co_await ReadHead(*conn, stream, buffer, parser, options_, first)) {
      if (!ClientGone(ec)) co_await conn->Write(AsBytes(BadRequest()));
      break;
    }
    if (std::string_view fault = FramingFault(parser); !fault.empty()) {
      co_await conn->Write(AsBytes(BadRequest(fault)));
      break;
    }
    tracked->active = true;
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Once the request has been read, a vanished client cancels it. Bytes
    // already behind the head (a pipelined request, or a tunnel's first
    // bytes) mean the client is there.
    ClientGoneWatch watch(conn, cancel);
    bool handling = true;
    auto watch_when_read = [&] {
      if (handling && buffer.size() == 0) watch.Start(executor);
    };
    auto body = std::make_shared<RequestBodyReader>(stream, buffer, parser, watch_when_read);
    if (parser.is_done()) watch_when_read();
    Request request = MakeRequest(parser.get(), body, ctx);
    request.has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
    // A taken-over connection is the handler's: it leaves the server's
    // books at once, so shutdown neither waits for nor closes it.
    ResponseWriter response(conn, request.method == "HEAD", parser.get().version(),
                            [&]() -> Task<std::vector<uint8_t>> {
                              co_await watch.Stop(buffer);
                              auto data = buffer.data();
                              std::vector<uint8_t> rest(static_cast<const uint8_t*>(data.data()),
                                                        static_cast<const uint8_t*>(data.data()) + data.size());
                              buffer.consume(buffer.size());
                              // The connection's new owner reads on its own:
                              // the head's buffer goes now, not at its end.
                              buffer.shrink_to_fit();
                              conns_.erase(tracked);
                              hijacked = true;
                              Changed();
                              co_return rest;
                            });
    if (request.has_body && ExpectsContinue(parser.get())) {
      body->BeforeFirstRead([&response, conn]() -> Task<void> {
        if (!response.HeadSent()) co_await conn->Write(AsBytes(kContinue));
      });
    }
    co_await handler_(response, request);
    handling = false;
    body->BeforeFirstRead(nullptr);
    cancel();
    if (hijacked) co_return;
    co_await watch.Stop(buffer);
    Error finished = co_await response.Finish();
    bool keep_alive = !finished && !response.WantsClose() && parser.get().keep_alive() && !shutting_down_;
    // The next request starts where this body ends; read what the handler left.
    if (keep_alive && !parser.is_done()) {
      std::vector<uint8_t> drain(16 * 1024);
      for (int i = 0; i < 64 && !parser.is_done(); ++i) {
        IoResult read = co_await body->Read(drain);
        if (read.err) break;
      }
      keep_alive = parser.is_done();
    }
    tracked->active = false;
    Changed();
    if (!keep_alive) break;
  }
  conn->Close();
  conns_.erase(tracked);
  Changed();
}

void Server::Changed() {
  if (changed_) changed_->cancel();
}

void Server::CloseIdle() {
  for (auto& tracked : conns_) {
    if (!tracked.active) tracked.conn->Close();
  }
}

Task<Error> Server::Shutdown(Context ctx) {
  shutting_down_ = true;
  if (listener_) {
    boost::system::error_code ignored;
    listener_->close(ignored);
  }
  auto wait = [this]() -> Task<Result<bool>> {
    for (;;) {
      CloseIdle();
      bool busy = std::any_of(conns_.begin(), conns_.end(), [](const Tracked& t) { return t.active; });
      if (!busy || !changed_) co_return true;
      changed_->expires_at(TimePoint::max());
      co_await changed_->async_wait(kUseTuple);
    }
  };
  auto done = co_await RunUnder(ctx, wait());
  co_return done ? Error() : done.error();
}

}  // namespace corvane::http
