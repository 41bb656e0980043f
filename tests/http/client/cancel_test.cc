/*
 * Pins down what becomes of an exchange whose context is cancelled or whose time runs out: the
 * pending wait ends with the matching error and the origin sees the connection close. Where a
 * cancel must hit a pending call, it comes from a second coroutine on the same event loop, since
 * the test's own coroutine is suspended in that call. A context cancelled beforehand must fail
 * without a dial.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/await_context.h"
#include "http/client/client_test_util.h"

namespace corvane::http::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Cancels `cancel` once the origin has received `requests` requests.
Task<void> CancelAfterRequests(TestOrigin& origin, size_t requests, CancelFunc cancel) {
  // The origin is held by reference in a detached coroutine, so it must outlive the wait; the
  // fixture's member does.
  co_await origin.WaitForRequests(requests);
  cancel();
}

TEST_F(ClientTest, CancelWhileWaitingForTheHeadAbortsTheConnection) {
  auto client = NewClient();
  Run(
      [&]() -> Task<void> {
        auto [ctx, cancel] = WithCancel(Context::Background());
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, CancelAfterRequests(origin, 1, cancel), asio::detached);
        auto response = co_await client->Do(ctx, NewRequest("GET", origin.URL("/stall")));
        EXPECT_FALSE(response);
        if (!response) {
          EXPECT_TRUE(response.error().SameAs(ErrCanceled())) << response.error().Message();
        }
        co_await origin.WaitForClosedConnections(1);
      }(),
      seconds(5));
  // An abandoned exchange must not return its connection to the pool, where a late answer could be
  // taken for the next request's.
  EXPECT_EQ(client->IdleConnections(), 0);
}

TEST_F(ClientTest, CancelWhileReadingTheBodyEndsTheRead) {
  auto client = NewClient();
  Run(
      [&]() -> Task<void> {
        auto [ctx, cancel] = WithCancel(Context::Background());
        auto response = co_await client->Do(ctx, NewRequest("GET", origin.URL("/stall-body")));
        EXPECT_TRUE(response);
        if (!response) co_return;
        std::vector<uint8_t> buffer(100);
        IoResult first = co_await response->body->Read(buffer);
        // Ten bytes arrive although the buffer holds 100: a read returns what is there instead of
        // waiting to fill it.
        EXPECT_EQ(first.n, 10);
        // The origin sends nothing more: this read waits until the cancel, which
        // runs once it is pending.
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, CancelAfterRequests(origin, 1, cancel), asio::detached);
        IoResult second = co_await response->body->Read(buffer);
        EXPECT_EQ(second.n, 0);
        EXPECT_TRUE(second.err.SameAs(ErrCanceled())) << second.err.Message();
        // The error sticks: a further read reports the cancel again, not a clean end of the body.
        IoResult after = co_await response->body->Read(buffer);
        EXPECT_TRUE(after.err.SameAs(ErrCanceled())) << after.err.Message();
        co_await origin.WaitForClosedConnections(1);
      }(),
      seconds(5));
}

TEST_F(ClientTest, DeadlineAndHeaderTimeoutEndTheWait) {
  struct Case {
    std::string name;
    milliseconds deadline;
    milliseconds header_timeout;
    std::string error;
  };
  // Zero leaves the deadline out, so each case has one limit of 100 ms that can fire.
  const Case cases[] = {
      {"context deadline", milliseconds(100), milliseconds(0), "context deadline exceeded"},
      {"header timeout", milliseconds(0), milliseconds(100), "timeout awaiting response headers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions options;
    options.response_header_timeout = c.header_timeout;
    auto client = NewClient(options);
    auto ctx = Context::Background();
    CancelFunc cancel;
    if (c.deadline.count() > 0) std::tie(ctx, cancel) = WithTimeout(ctx, c.deadline);
    // The origin's count runs on across the cases, so each waits for one more than it found: the
    // first for 1, the second for 2.
    size_t closed = origin.ClosedConnections();
    auto fetched = Run(Fetch(*client, NewRequest("GET", origin.URL("/stall")), ctx), seconds(5));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().Message(), c.error);
    if (c.header_timeout.count() > 0) {
      EXPECT_TRUE(Is(fetched.error(), ErrTimeout()));
    }
    Run(origin.WaitForClosedConnections(closed + 1), seconds(5));
  }
}

TEST_F(ClientTest, CancelledContextFailsBeforeDialing) {
  auto client = NewClient();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto fetched = Run(Fetch(*client, NewRequest("GET", origin.URL("/bytes/1")), ctx));
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(fetched.error().SameAs(ErrCanceled()));
  EXPECT_THAT(dials, ::testing::IsEmpty());
}

}  // namespace
}  // namespace corvane::http::testing
