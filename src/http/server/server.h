#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <memory>

#include "http/server/request.h"
#include "http/server/response_writer.h"

namespace corvane::http {

using Handler = std::function<Task<void>(ResponseWriter&, Request&)>;

// Serve's result after Shutdown: "http: Server closed".
const Error& ErrServerClosed();

struct ServerOptions {
  // A request head must arrive whole within this time of its first byte (of
  // the connection, for the first request), so a client cannot hold a
  // connection open by trickling it.
  Clock::duration header_timeout = std::chrono::seconds(60);
  // A keep-alive connection waits this long for the next request.
  Clock::duration idle_timeout = std::chrono::seconds(120);
};

// An HTTP/1.1 server: one coroutine per client connection, keep-alive,
// connection takeover, graceful shutdown. Its own failures are printed as
// bare lines on standard error.
class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {}) : handler_(std::move(handler)), options_(options) {}

  // Accepts until Shutdown (ErrServerClosed) or a listener failure.
  Task<Error> Serve(boost::asio::ip::tcp::acceptor& listener);
  // Serves one connection that is already open, as Serve does each accepted
  // one, until it ends or is taken over. `received` holds what was already
  // read from it: the start of its first request.
  Task<void> ServeStream(transport::StreamConnPtr conn, boost::beast::flat_buffer received = {});
  // Stops accepting, closes idle connections and waits, bounded by `ctx`,
  // for requests in progress. Taken-over connections are not waited for.
  Task<Error> Shutdown(Context ctx);

 private:
  struct Tracked {
    transport::StreamConnPtr conn;
    bool active = false;
  };
  using TrackedList = std::list<Tracked>;

  Task<void> ServeConn(TrackedList::iterator tracked, boost::beast::flat_buffer buffer);
  void CloseIdle();
  void Changed();

  Handler handler_;
  ServerOptions options_;
  TrackedList conns_;
  boost::asio::ip::tcp::acceptor* listener_ = nullptr;
  bool shutting_down_ = false;
  std::shared_ptr<asio::steady_timer> changed_;
};

}  // namespace corvane::http
