/*
 * Checks when the client keeps a connection for the next request, when it closes one, and when it
 * sends a request a second time. The tests see this from two sides: the origin counts connections,
 * requests and closes, while IdleConnections tells what the client's pool holds. Tests that must
 * watch a close as it happens run as one coroutine on the loop, so that client and origin both
 * make progress while the test waits. ClosingOriginTest sets up an origin that gives up on reused
 * connections, which forces the retry path.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/client/client_test_util.h"

namespace corvane::http::testing {
namespace {

TEST_F(ClientTest, ReusesAConnectionOnlyAfterACompleteKeepAliveExchange) {
  enum class First { kReadToEnd, kDropBodyUnread, kServerCloses, kCallerAsksToClose };
  // The number is how many connections the two requests of a case take together: 1 means the
  // second request reused the first one's, 2 that it had to dial.
  const std::pair<First, size_t> cases[] = {
      {First::kReadToEnd, 1},
      {First::kDropBodyUnread, 2},
      {First::kServerCloses, 2},
      {First::kCallerAsksToClose, 2},
  };
  for (const auto& [first, connections] : cases) {
    SCOPED_TRACE(static_cast<int>(first));
    auto client = NewClient();
    // The origin outlives each case's client and keeps counting, so a case compares against the
    // count at its start.
    size_t before = origin.Connections();
    Run([&]() -> Task<void> {
      auto request = NewRequest("GET", origin.URL(first == First::kServerCloses ? "/close" : "/bytes/100000"));
      if (first == First::kCallerAsksToClose) request.header.insert("Connection", "close");
      auto response = co_await client->Do(Context::Background(), std::move(request));
      EXPECT_TRUE(response);
      // The ASSERT macros leave with a plain return, which a coroutine may not contain, so the
      // check is an EXPECT followed by co_return.
      if (!response) co_return;
      if (first != First::kDropBodyUnread) co_await ReadAll(*response->body);
    }());
    auto second = Run(Fetch(*client, NewRequest("GET", origin.URL("/bytes/10"))));
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ(second->body, TestOrigin::Pattern(10));
    EXPECT_EQ(origin.Connections() - before, connections);
  }
}

TEST_F(ClientTest, DroppingAnUnreadBodyClosesItsConnection) {
  auto client = NewClient();
  Run([&]() -> Task<void> {
    auto response = co_await client->Do(Context::Background(), NewRequest("GET", origin.URL("/stall-body")));
    EXPECT_TRUE(response);
    // Overwriting the result destroys the response it held along with the unread body, while the
    // loop still runs and can carry out the close.
    response = Fail(Error::New("dropped"));
    co_await origin.WaitForClosedConnections(1);
  }());
  EXPECT_EQ(client->IdleConnections(), 0);
}

TEST_F(ClientTest, KeepsAtMostFourIdleConnectionsPerHost) {
  auto client = NewClient();
  Run([&]() -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    int finished = 0;
    // Used as a signal, not a clock: it never expires by itself, and cancelling it wakes the
    // waiter.
    asio::steady_timer all_done(executor, asio::steady_timer::time_point::max());
    // Parameters, unlike captures, live in the coroutine's own frame.
    auto fetch = [](Client& client, std::string url, int& finished, asio::steady_timer& all_done) -> Task<void> {
      auto fetched = co_await Fetch(client, NewRequest("GET", url));
      EXPECT_TRUE(fetched);
      if (++finished == 6) all_done.cancel();
    };
    for (int i = 0; i < 6; ++i) {
      // The detached coroutines hold references into this frame. They stay valid because the frame
      // waits below until the sixth fetch has finished.
      asio::co_spawn(executor, fetch(*client, origin.URL("/bytes/10"), finished, all_done), asio::detached);
    }
    co_await all_done.async_wait(kUseTuple);
    EXPECT_EQ(origin.Connections(), 6);
    // Six requests at once need six connections; four go to the pool as they finish, and the
    // origin must see the other 6 - 4 = 2 close.
    EXPECT_EQ(client->IdleConnections(), 4);
    co_await origin.WaitForClosedConnections(2);
  }());
}

TEST_F(ClientTest, ClosesConnectionsIdleForTooLong) {
  ClientOptions options;
  options.idle_timeout = std::chrono::milliseconds(50);
  auto client = NewClient(options);
  Run([&]() -> Task<void> {
    auto fetched = co_await Fetch(*client, NewRequest("GET", origin.URL("/bytes/10")));
    EXPECT_TRUE(fetched);
    EXPECT_EQ(client->IdleConnections(), 1);
    co_await origin.WaitForClosedConnections(1);
  }());
  EXPECT_EQ(client->IdleConnections(), 0);
}

TEST_F(ClientTest, NoticesAnIdleConnectionTheOriginClosed) {
  auto client = NewClient();
  Run([&]() -> Task<void> {
    auto first = co_await Fetch(*client, NewRequest("GET", origin.URL("/bytes/10")));
    EXPECT_TRUE(first);
    origin.CloseIdleConnections();
    co_await origin.WaitForClosedConnections(1);
    std::function<bool()> forgotten = [&] { return client->IdleConnections() == 0; };
    // The origin having closed its end does not mean the client has read that yet, so the test
    // also waits until the pool has dropped the connection.
    co_await YieldUntil(forgotten);
    // A request with a streamed body cannot be sent twice, so it must not
    // have been given the dead connection.
    auto post =
        co_await Fetch(*client, NewRequest("POST", origin.URL("/echo"), std::make_shared<StringReader>("body once")));
    EXPECT_TRUE(post) << post.error().Message();
    EXPECT_EQ(origin.LastBody(), "body once");
  }());
  EXPECT_EQ(origin.Connections(), 2);
}

class ClosingOriginTest : public ClientTest {
 protected:
  // Options is static because it is called before the base class is constructed.
  ClosingOriginTest() : ClientTest(Options()) {}

  static TestOrigin::Options Options() {
    TestOrigin::Options options;
    // A connection's first request is answered and the connection still goes back to the client's
    // pool; the hang-up comes only when a second request arrives on it.
    options.requests_per_connection = 1;
    return options;
  }
};

// What may go twice goes once more on a fresh connection: any request
// without a body, and one whose body was kept when its method or the caller
// says it changes nothing.
TEST_F(ClosingOriginTest, RetriesRequestsThatMayGoTwiceOnAFreshConnection) {
  struct Case {
    std::string method;
    bool body;
    std::string header;
    bool idempotent;
    bool succeeds;
  };
  const Case cases[] = {
      {"GET", false, "", false, true},    {"HEAD", false, "", false, true},
      {"DELETE", false, "", false, true}, {"POST", false, "", false, true},
      {"GET", true, "", false, true},     {"POST", true, "Idempotency-Key", false, true},
      {"POST", true, "", true, true},     {"POST", true, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + (c.body ? " with a body" : "") + (c.idempotent ? ", idempotent" : ""));
    auto client = NewClient();
    // This first fetch leaves an idle connection in the pool, for the request under test to run
    // into. The counts are taken after it.
    ASSERT_TRUE(Run(Fetch(*client, NewRequest("GET", origin.URL("/bytes/10")))));
    size_t connections = origin.Connections();
    size_t requests = origin.Requests();

    // The origin reads this request on the pooled connection and hangs up.
    auto request = NewRequest(c.method, origin.URL("/echo"), c.body ? std::make_shared<StringReader>("x") : nullptr);
    if (!c.header.empty()) request.header.insert(c.header, "1");
    request.idempotent = c.idempotent;
    auto fetched = Run(Fetch(*client, std::move(request)));
    if (c.succeeds) {
      ASSERT_TRUE(fetched) << fetched.error().Message();
      EXPECT_EQ(fetched->status, 200);
      EXPECT_EQ(origin.Connections(), connections + 1);
      // Both attempts reached the origin, the first on the pooled connection and the second on the
      // new one. The body check below shows that the second attempt carried the body in full
      // again.
      EXPECT_EQ(origin.Requests(), requests + 2);
      EXPECT_EQ(origin.LastBody(), c.body ? "x" : "");
    } else {
      ASSERT_FALSE(fetched);
      // Without a retry the caller gets the end of the connection itself as the error, and no new
      // connection is made.
      EXPECT_TRUE(Is(fetched.error(), ErrEOF())) << fetched.error().Message();
      EXPECT_EQ(origin.Connections(), connections);
      EXPECT_EQ(origin.Requests(), requests + 1);
    }
  }
}

}  // namespace
}  // namespace corvane::http::testing
