#include "transport/blocking/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "core/await_context.h"

namespace corvane::transport {
namespace {

using namespace std::chrono_literals;

Task<Result<bool>> RunOnPool(BlockingPool& pool, std::function<void()> call) {
  if (Error err = co_await pool.Run(std::move(call))) co_return Fail(err);
  co_return true;
}

// A waiter that gives up is let go at once, however long the call goes on
// blocking its thread; the call's own results are not touched after.
TEST(BlockingPoolTest, ACancelledWaitEndsWhileTheCallStillBlocks) {
  asio::io_context io;
  BlockingPool pool(1);
  std::promise<void> release;
  auto call_started = std::make_shared<std::promise<void>>();
  auto started = call_started->get_future();
  auto released = release.get_future().share();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<Result<bool>> outcome;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        outcome = co_await RunUnder(ctx, RunOnPool(pool, [call_started, released] {
                                      call_started->set_value();
                                      released.wait();
                                    }));
      },
      asio::detached);
  io.poll();
  started.wait();
  cancel();
  io.run_for(20s);
  ASSERT_TRUE(outcome.has_value()) << "the wait outlasted its cancellation";
  ASSERT_FALSE(*outcome);
  EXPECT_TRUE(Is(outcome->error(), ErrCanceled())) << outcome->error().Message();
  release.set_value();
}

TEST(BlockingPoolTest, AWaitEndsWithTheCall) {
  asio::io_context io;
  BlockingPool pool(2);
  auto ran = std::make_shared<std::atomic<int>>(0);
  int done = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          // A local, not a temporary inside the co_await expression: g++ 12
          // may destroy such a temporary twice.
          std::function<void()> call = [ran] { ++*ran; };
          auto result = co_await RunOnPool(pool, std::move(call));
          EXPECT_TRUE(result) << result.error().Message();
          ++done;
        },
        asio::detached);
  }
  io.run_for(20s);
  EXPECT_EQ(done, 3);
  EXPECT_EQ(ran->load(), 3);
}

}  // namespace
}  // namespace corvane::transport
