#include "core/async_mutex.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <string>
#include <vector>

#include "support/run_task.h"

namespace corvane {
namespace {

using corvane::testing::RunTask;

Task<void> PassTurns(int times) {
  auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < times; ++i) co_await asio::post(executor, asio::use_awaitable);
}

// Holds the lock across several suspensions, logging when it starts and ends.
Task<void> Worker(AsyncMutex& mutex, std::vector<std::string>& log, std::string name) {
  auto guard = co_await mutex.Lock();
  EXPECT_TRUE(guard);
  log.push_back(name + " in");
  co_await PassTurns(3);
  log.push_back(name + " out");
}

TEST(AsyncMutexTest, HoldersDoNotOverlapAndWaitersGoInArrivalOrder) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<std::string> log;
  auto scenario = [](AsyncMutex& mutex, std::vector<std::string>& log) -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    for (const char* name : {"a", "b", "c"}) asio::co_spawn(executor, Worker(mutex, log, name), asio::detached);
    co_await PassTurns(30);
  };
  RunTask(io, scenario(mutex, log));
  EXPECT_EQ(log, (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out"}));
  EXPECT_FALSE(mutex.Locked());
}

TEST(AsyncMutexTest, CancelledWaiterGivesUpWithoutTakingTheLock) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<std::string> log;
  auto scenario = [](AsyncMutex& mutex, std::vector<std::string>& log) -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    auto held = co_await mutex.Lock();
    EXPECT_TRUE(held);

    asio::cancellation_signal cancel;
    bool gave_up = false;
    auto waiter = [](AsyncMutex& mutex, bool& gave_up) -> Task<void> {
      auto guard = co_await mutex.Lock();
      gave_up = !guard;
    };
    asio::co_spawn(executor, waiter(mutex, gave_up), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    asio::co_spawn(executor, Worker(mutex, log, "next"), asio::detached);
    co_await PassTurns(2);
    cancel.emit(asio::cancellation_type::terminal);
    co_await PassTurns(2);
    EXPECT_TRUE(gave_up);

    held->Unlock();
    co_await PassTurns(10);
  };
  RunTask(io, scenario(mutex, log));
  EXPECT_EQ(log, (std::vector<std::string>{"next in", "next out"}));
  EXPECT_FALSE(mutex.Locked());
}

}  // namespace
}  // namespace corvane
