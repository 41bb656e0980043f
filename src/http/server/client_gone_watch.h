#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <functional>
#include <memory>

#include "core/asio.h"
#include "transport/connection.h"

namespace corvane::http {

// Notices a client that goes away while its request is being handled: once
// the request has been read, one read stays pending on the connection, and
// end of stream or an error there cancels the request. A byte that arrives
// instead is the start of a pipelined request and is handed back on Stop.
class ClientGoneWatch {
 public:
  ClientGoneWatch(transport::StreamConnPtr conn, std::function<void()> client_gone);
  void Start(const asio::any_io_executor& executor);
  // Ends the pending read and appends any byte it took to `buffer`.
  Task<void> Stop(boost::beast::flat_buffer& buffer);

 private:
  struct State;
  static Task<void> Watch(transport::StreamConnPtr conn, std::shared_ptr<State> state);

  transport::StreamConnPtr conn_;
  std::shared_ptr<State> state_;
};

}  // namespace corvane::http
