#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/asio.h"
#include "core/context.h"
#include "core/result.h"

namespace corvane {

// Completes when `ctx` is cancelled or its deadline passes.
Task<void> WaitDone(Context ctx);

// Runs `op` under `ctx`: if the Context ends first, `op` is cancelled through
// Asio's per-operation cancellation and the Context's error is returned.
template <typename T>
Task<Result<T>> RunUnder(const Context& ctx, Task<Result<T>> op) {
  if (Error err = ctx.Err()) co_return Fail(err);
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (std::move(op) || WaitDone(ctx));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return Fail(ctx.Err());
}

}  // namespace corvane
