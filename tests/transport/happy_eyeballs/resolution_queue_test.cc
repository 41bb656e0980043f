#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support/run_task.h"
#include "transport/happy_eyeballs/resolution.h"

namespace corvane::transport {
namespace {

using corvane::testing::RunTask;

HappyEyeballsResolution Addresses(const char* ip) { return {{boost::asio::ip::make_address(ip)}, Error()}; }

// A waiter that gives up just as a resolution comes must leave it for the
// next look, and what came before the end is still there after it.
TEST(HappyEyeballsResolutionQueueTest, AWaitCalledOffTakesNothingAndTheEndComesLast) {
  asio::io_context io;
  HappyEyeballsResolutionQueue queue;
  const Error failed = Error::New("lookup failed");
  AsyncCondition changed;
  bool givingUp = false;
  RunTask(io, [&]() -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          queue.Send(Addresses("192.0.2.1"));
          givingUp = true;
          changed.NotifyAll();
          co_return;
        },
        asio::detached);
    Task<void> ready = queue.WaitReady();
    Task<void> enough = changed.WaitUntil([&] { return givingUp; });
    auto first = std::move(ready) || std::move(enough);
    co_await std::move(first);
    queue.Send({{}, failed});
    queue.Close();
  }());

  ASSERT_TRUE(queue.Ready());
  auto addresses = queue.TryReceive();
  ASSERT_TRUE(addresses);
  EXPECT_EQ(addresses->IPs, Addresses("192.0.2.1").IPs);
  auto failure = queue.TryReceive();
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->Err.SameAs(failed));
  EXPECT_TRUE(queue.Ready());
  EXPECT_FALSE(queue.TryReceive());
}

}  // namespace
}  // namespace corvane::transport
