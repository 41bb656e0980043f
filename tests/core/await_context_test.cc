#include "core/await_context.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <optional>

#include "support/run_task.h"

namespace corvane {
namespace {

using boost::asio::ip::tcp;
using corvane::testing::kLoopbackLimit;
using corvane::testing::RunTask;

// Races a real accept on a loopback listener: nobody connects unless a test
// says so, so only the Context can end it.
class RunUnderTest : public ::testing::Test {
 protected:
  // `once_waiting` runs as soon as the accept is pending: it is posted before
  // this coroutine suspends, and the loop has one thread.
  Task<Result<int>> Accept(std::function<void()> once_waiting = {}) {
    ++accepts_started;
    if (once_waiting) asio::post(io, std::move(once_waiting));
    auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
    accept_outcome = ec;
    if (ec) co_return Fail(FromBoost(ec));
    co_return 1;
  }

  // Connects a client in the background, so the pending accept completes.
  void ConnectClient() {
    client.async_connect(acceptor.local_endpoint(), [](const boost::system::error_code&) {});
  }

  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  tcp::socket client{io};
  int accepts_started = 0;
  std::optional<boost::system::error_code> accept_outcome;
};

TEST_F(RunUnderTest, CancelCutsPendingOperation) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<int> result = RunTask(io, RunUnder(ctx, Accept(cancel)), kLoopbackLimit);

  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().SameAs(ErrCanceled()));
  // The accept itself was cancelled, not left behind.
  EXPECT_EQ(accept_outcome, asio::error::operation_aborted);
}

TEST_F(RunUnderTest, DeadlineCutsPendingOperation) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  Result<int> result = RunTask(io, RunUnder(ctx, Accept()), kLoopbackLimit);

  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().SameAs(ErrDeadlineExceeded()));
  EXPECT_EQ(accept_outcome, asio::error::operation_aborted);
}

TEST_F(RunUnderTest, CancelOfParentCutsOperationUnderChild) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithTimeout(parent, std::chrono::hours(1));
  Result<int> result = RunTask(io, RunUnder(child, Accept(cancel_parent)), kLoopbackLimit);

  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().SameAs(ErrCanceled()));
  EXPECT_EQ(accept_outcome, asio::error::operation_aborted);
}

TEST_F(RunUnderTest, SocketIsUsableAfterTheOperationWasCut) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_FALSE(RunTask(io, RunUnder(ctx, Accept(cancel)), kLoopbackLimit).has_value());

  ConnectClient();
  Result<int> again = RunTask(io, RunUnder(Context::Background(), Accept()), kLoopbackLimit);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(*again, 1);
}

TEST_F(RunUnderTest, EndedContextNeverStartsTheOperation) {
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  auto [expired, cancel_expired] = WithDeadline(Context::Background(), Clock::now() - std::chrono::seconds(1));

  Result<int> on_cancelled = RunTask(io, RunUnder(cancelled, Accept()), kLoopbackLimit);
  ASSERT_FALSE(on_cancelled.has_value());
  EXPECT_TRUE(on_cancelled.error().SameAs(ErrCanceled()));

  Result<int> on_expired = RunTask(io, RunUnder(expired, Accept()), kLoopbackLimit);
  ASSERT_FALSE(on_expired.has_value());
  EXPECT_TRUE(on_expired.error().SameAs(ErrDeadlineExceeded()));

  EXPECT_EQ(accepts_started, 0);
}

TEST_F(RunUnderTest, OperationThatFinishesFirstWins) {
  // Neither a Context that never ends nor a far deadline may hold the result back.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::hours(1));
  for (const Context& under : {Context::Background(), ctx}) {
    ConnectClient();
    Result<int> result = RunTask(io, RunUnder(under, Accept()), kLoopbackLimit);
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    EXPECT_EQ(*result, 1);
    client = tcp::socket(io);
  }
  // Cancelling afterwards must find nothing of the finished race registered.
  cancel();
}

TEST_F(RunUnderTest, OperationErrorPassesThroughUnchanged) {
  Error own = Error::New("own failure");
  auto failing = [own]() -> Task<Result<int>> { co_return Fail(own); };
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<int> result = RunTask(io, RunUnder(ctx, failing()), kLoopbackLimit);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().SameAs(own));
}

}  // namespace
}  // namespace corvane
