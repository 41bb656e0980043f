#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <list>
#include <memory>

#include "http/request.h"
#include "http/response_writer.h"

namespace corvane::http {

using Handler = std::function<Task<void>(ResponseWriter&, Request&)>;

// Serve's result after Shutdown: "http: Server closed".
const Error& ErrServerClosed();

// An HTTP/1.1 server: one coroutine per client connection, keep-alive,
// connection takeover, graceful shutdown. Its own failures are printed as
// bare lines on standard error.
class Server {
 public:
  explicit Server(Handler handler) : handler_(std::move(handler)) {}

  // Accepts until Shutdown (ErrServerClosed) or a listener failure.
  Task<Error> Serve(boost::asio::ip::tcp::acceptor& listener);
  // Stops accepting, closes idle connections and waits, bounded by `ctx`,
  // for requests in progress. Taken-over connections are not waited for.
  Task<Error> Shutdown(Context ctx);

 private:
  struct Tracked {
    transport::StreamConnPtr conn;
    bool active = false;
  };
  using TrackedList = std::list<Tracked>;

  Task<void> ServeConn(TrackedList::iterator tracked);
  void CloseIdle();
  void Changed();

  Handler handler_;
  TrackedList conns_;
  boost::asio::ip::tcp::acceptor* listener_ = nullptr;
  bool shutting_down_ = false;
  std::shared_ptr<asio::steady_timer> changed_;
};

}  // namespace corvane::http
