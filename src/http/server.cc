/*
 * Accepts client connections and runs one coroutine for each, which reads request heads in a loop,
 * passes each request to the handler and finishes its response before reading the next. The
 * stream, the read buffer and the entry in conns_ live as long as the connection; the parser,
 * context, watch and response are made anew per request. An entry's active flag tells Shutdown
 * whether a request is in progress, and changed_ wakes Shutdown whenever a flag or the list
 * changes. Serve has to run first, because it sets up listener_ and changed_.
 */
#include "http/server.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <iostream>

#include "core/await_context.h"
#include "core/multi_reader.h"
#include "http/client_gone_watch.h"
#include "transport/async_stream.h"
#include "transport/tcp.h"

namespace corvane::http {

namespace bhttp = boost::beast::http;
using boost::asio::ip::tcp;

const Error& ErrServerClosed() {
  static const Error sentinel = Error::New("http: Server closed");
  return sentinel;
}

namespace {

using RequestParser = bhttp::request_parser<bhttp::buffer_body>;

// Reads a request body out of the parser that read its head; `at_end` runs
// once the whole body has been read.
class ParserBodyReader final : public Reader {
 public:
  ParserBodyReader(transport::StreamConnAsyncStream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser,
                   std::function<void()> at_end)
      : stream_(stream), buffer_(buffer), parser_(parser), at_end_(std::move(at_end)) {}

  Task<IoResult> Read(Bytes out) override {
    if (parser_.is_done()) {
      // The callback is cleared before it runs, so further reads at the end of the body return EOF
      // without running it again.
      if (at_end_) std::exchange(at_end_, nullptr)();
      co_return IoResult{0, ErrEOF()};
    }
    if (out.empty()) co_return IoResult{};
    auto& body = parser_.get().body();
    body.data = out.data();
    body.size = out.size();
    // The parser moves body.data and body.size along as it fills `out`, so what is left of size
    // gives the count: 4096 offered with 1000 left means 3096 read. need_buffer only says that
    // `out` is full.
    auto [ec, ignored] = co_await bhttp::async_read_some(stream_, buffer_, parser_, kUseTuple);
    size_t n = out.size() - body.size;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return IoResult{n, ec == bhttp::error::end_of_stream ? ErrUnexpectedEOF() : stream_.ErrorFor(ec)};
    co_return IoResult{n, {}};
  }

 private:
  transport::StreamConnAsyncStream& stream_;
  boost::beast::flat_buffer& buffer_;
  RequestParser& parser_;
  std::function<void()> at_end_;
};

// Sent as raw bytes because no request, and so no ResponseWriter, exists when the head cannot be
// parsed. It carries no length; the close that follows ends the body.
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";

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
    // A target that does not parse leaves url empty and the request still reaches the handler,
    // which has target as it was sent.
    if (auto parsed = boost::urls::parse_uri_reference(request.target)) request.url = *parsed;
    request.host = std::string(head[bhttp::field::host]);
  }
  return request;
}

}  // namespace

Task<Error> Server::Serve(tcp::acceptor& listener) {
  listener_ = &listener;
  // Serves as a signal, not a clock: it never expires by itself, and cancelling it wakes whoever
  // waits on it.
  changed_ = std::make_shared<asio::steady_timer>(listener.get_executor(), TimePoint::max());
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(kUseTuple);
    // Comes before the check of `ec`, since Shutdown closes the listener and the aborted accept
    // must be reported as ErrServerClosed.
    if (shutting_down_) co_return ErrServerClosed();
    if (ec) {
      if (ec == boost::asio::error::operation_aborted || ec == boost::asio::error::bad_descriptor) {
        co_return FromBoost(ec);
      }
      // Out of descriptors and the like pass; keep serving.
      std::cerr << "http: Accept error: " << ec.message() << "; retrying in 5ms" << std::endl;
      asio::steady_timer pause(executor, std::chrono::milliseconds(5));
      co_await pause.async_wait(kUseTuple);
      continue;
    }
    // ServeConn keeps this iterator across suspensions; a std::list leaves it valid while other
    // connections come and go.
    auto tracked = conns_.insert(conns_.end(), Tracked{std::make_shared<transport::TCPConn>(std::move(socket))});
    asio::co_spawn(executor, ServeConn(tracked), asio::detached);
  }
}

Task<void> Server::ServeConn(TrackedList::iterator tracked) {
  transport::StreamConnPtr conn = tracked->conn;
  auto executor = co_await asio::this_coro::executor;
  transport::StreamConnAsyncStream stream(executor, conn);
  // Declared outside the loop because it may already hold the start of the next pipelined request
  // when one ends.
  boost::beast::flat_buffer buffer;
  bool hijacked = false;
  for (;;) {
    RequestParser parser;
    // Lifts Beast's default limit on request bodies; the handler reads the body piece by piece.
    parser.body_limit(boost::none);
    auto [ec, ignored] = co_await bhttp::async_read_header(stream, buffer, parser, kUseTuple);
    if (ec) {
      // With the client gone there is nobody to answer; other errors mean a malformed head, which
      // gets the 400.
      bool client_gone = ec == bhttp::error::end_of_stream || ec == boost::asio::error::eof ||
                         ec.category() == transport::TransportErrorCategory() || ec == boost::asio::error::connection_reset ||
                         ec == boost::asio::error::operation_aborted;
      if (!client_gone) co_await conn->Write(ConstBytes(reinterpret_cast<const uint8_t*>(kBadRequest.data()), kBadRequest.size()));
      break;
    }
    tracked->active = true;
    auto [ctx, cancel] = WithCancel(Context::Background());
    // A CONNECT's connection is taken over, and bytes behind its head belong
    // to the tunnel, so it is not watched.
    bool watchable = parser.get().method() != bhttp::verb::connect;
    ClientGoneWatch watch(conn, cancel);
    // The watch reads from the connection itself, so it may start only when the body has been read
    // and no later bytes wait in the buffer. A request without a body gets there right after its
    // head, others through the body reader's at_end callback.
    auto watch_when_read = [&] {
      if (watchable && buffer.size() == 0) watch.Start(executor);
    };
    auto body = std::make_shared<ParserBodyReader>(stream, buffer, parser, watch_when_read);
    if (parser.is_done()) watch_when_read();
    Request request = MakeRequest(parser.get(), body, ctx);
    request.has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
    // A taken-over connection is the handler's: it leaves the server's
    // books at once, so shutdown neither waits for nor closes it.
    ResponseWriter response(conn, request.method == "HEAD", [&] {
      auto data = buffer.data();
      std::vector<uint8_t> rest(static_cast<const uint8_t*>(data.data()),
                                static_cast<const uint8_t*>(data.data()) + data.size());
      buffer.consume(buffer.size());
      // Ends the life of `tracked`; the hijacked flag makes ServeConn return before it would use
      // the iterator again.
      conns_.erase(tracked);
      hijacked = true;
      Changed();
      return rest;
    });
    co_await handler_(response, request);
    cancel();
    if (hijacked) co_return;
    // Must come before anything else reads the connection: two reads would compete, and a byte the
    // watch took belongs at the end of the buffer.
    co_await watch.Stop(buffer);
    Error finished = co_await response.Finish();
    bool keep_alive = !finished && !response.WantsClose() && parser.get().keep_alive() && !shutting_down_;
    // The next request starts where this body ends; read what the handler left.
    if (keep_alive && !parser.is_done()) {
      // Drains at most 64 reads of 16 KiB, 1 MiB in all; if more is left the connection is closed.
      // The loop makes no read past the end of the body, so at_end cannot start the watch again
      // after Stop.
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

// Only closes; each ServeConn erases its own entry once its read fails.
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
  // The closure is a named local because the coroutine reaches `this` through it, so it has to
  // live until the wait is over. Each wake closes the connections that have turned idle since,
  // then checks again; without changed_ Serve never ran and there is nothing to wait for.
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
