#pragma once

#include <functional>
#include <memory>

#include "core/asio.h"
#include "core/context.h"
#include "core/error.h"

namespace corvane::transport {

// Ends every wait on a connection when a Context ends or the current phase of
// an exchange runs over its limit, by closing the connection. Closing is the
// one interruption every StreamConn honours: the Asio adapter runs each read
// and write as a task of its own, which per-operation cancellation does not
// reach, and wrapped connections wait on what lies beneath them. Err() then
// tells the caller why its read or write failed.
class ConnWatch {
 public:
  ConnWatch(asio::any_io_executor executor, Context ctx, std::function<void()> close);
  ~ConnWatch();
  ConnWatch(const ConnWatch&) = delete;
  ConnWatch& operator=(const ConnWatch&) = delete;

  // Closes the connection with `why` unless EndPhase() comes within `limit`;
  // a zero limit sets none.
  void LimitPhase(Clock::duration limit, Error why);
  void EndPhase();

  // Stops watching; the connection outlives the exchange.
  void Disarm();

  // Why the watch closed the connection; success while it has not.
  Error Err() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvane::transport
