/*
 * Tests a pool that runs blocking name lookups on its own threads while coroutines on one
 * io_context wait for the answers, and then the system lookup by itself. A scripted resolver
 * blocks the names it is told to hold, so a test decides when a lookup ends, and LookupInto brings
 * the outcome back to the loop. Order matters: names are held before their lookups are spawned,
 * the loop gets a turn before the test thread blocks in WaitStarted, and held names are released
 * before their completion is awaited.
 */
#include "transport/lookup/lookup.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

#include "core/await_context.h"
#include "support/run_task.h"

namespace corvane::transport {
namespace {

using corvane::testing::RunTask;

// A resolver whose lookups of names in `held` block until the test lets them
// go. It is shared with the pool's threads, which may outlive the test body.
struct HeldResolver {
  // The resolver function holds this whenever it touches the fields below. Its wait on `changed`
  // gives the mutex up, so several lookups can be blocked at once.
  std::mutex mutex;
  // Signals both a start and a release. The waiters have different conditions, hence notify_all
  // throughout.
  std::condition_variable changed;
  std::set<std::string> held;
  std::vector<std::string> started;
  int running = 0;
  int most_running = 0;

  void Release(const std::string& host) {
    std::lock_guard lock(mutex);
    held.erase(host);
    changed.notify_all();
  }
  // Blocks the calling thread, and with it the loop, so the lookup must already have reached the
  // pool or this never returns.
  void WaitStarted(const std::string& host) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return std::find(started.begin(), started.end(), host) != started.end(); });
  }
  std::vector<std::string> Started() {
    std::lock_guard lock(mutex);
    return started;
  }

  // The returned function owns a share of the resolver, which keeps the mutex valid for a pool
  // thread still inside it after the fixture is gone.
  static LookupFunc Func(std::shared_ptr<HeldResolver> self) {
    return [self](const std::string& host, const std::string& service, int) -> Result<ResolvedAddresses> {
      std::unique_lock lock(self->mutex);
      self->started.push_back(host);
      // Counted before the wait, so held lookups count as running: with one blocked, a second
      // raises the mark from 1 to 2.
      self->most_running = std::max(self->most_running, ++self->running);
      self->changed.notify_all();
      self->changed.wait(lock, [&] { return !self->held.contains(host); });
      --self->running;
      return ResolvedAddresses{{asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(service))}};
    };
  }
};

struct Outcome {
  bool done = false;
  Result<ResolvedAddresses> result;
};

// `pool` and `outcome` are references and must outlive the coroutine. `done` is set last, so
// whoever sees it true may read `result`.
Task<void> LookupInto(LookupPool& pool, std::string host, Outcome& outcome, Context ctx = Context::Background()) {
  outcome.result = co_await RunUnder(ctx, pool.Lookup(std::move(host), "80", SOCK_STREAM));
  outcome.done = true;
}

class LookupPoolTest : public ::testing::Test {
 protected:
  ~LookupPoolTest() override {
    // Let every held lookup finish so the pool's threads end.
    std::lock_guard lock(resolver_->mutex);
    resolver_->held.clear();
    resolver_->changed.notify_all();
  }

  // Runs the loop until `done` holds; a completion arrives from a pool thread.
  void RunUntil(std::function<bool()> done) {
    // Each post gives the loop a turn, in which completions can resume their coroutines. There is
    // no deadline: a condition that never holds hangs the test.
    RunTask(io_, [&]() -> Task<void> {
      while (!done()) co_await asio::post(io_, asio::use_awaitable);
    }());
  }

  std::shared_ptr<HeldResolver> resolver_ = std::make_shared<HeldResolver>();
  asio::io_context io_;
};

TEST_F(LookupPoolTest, ASlowLookupDoesNotHoldUpAnother) {
  LookupPool pool(HeldResolver::Func(resolver_), 4);
  resolver_->held = {"slow.test"};
  Outcome slow;
  asio::co_spawn(io_, LookupInto(pool, "slow.test", slow), asio::detached);
  Outcome fast;
  RunTask(io_, LookupInto(pool, "fast.test", fast));
  ASSERT_TRUE(fast.done);
  ASSERT_TRUE(fast.result.has_value()) << fast.result.error().Message();
  EXPECT_EQ(fast.result->front().port, 80);
  EXPECT_FALSE(slow.done);

  resolver_->Release("slow.test");
  RunUntil([&] { return slow.done; });
  EXPECT_TRUE(slow.result.has_value());
}

TEST_F(LookupPoolTest, GivingUpReturnsAtOnceAndANotStartedLookupIsDropped) {
  // One thread: the first lookup occupies it, the second waits in line.
  LookupPool pool(HeldResolver::Func(resolver_), 1);
  resolver_->held = {"first.test", "second.test"};
  Outcome first;
  asio::co_spawn(io_, LookupInto(pool, "first.test", first), asio::detached);
  // One turn of the loop lets the spawned coroutine hand its lookup to the pool before WaitStarted
  // blocks this thread.
  RunTask(io_, [&]() -> Task<void> { co_await asio::post(io_, asio::use_awaitable); }());
  resolver_->WaitStarted("first.test");

  auto [ctx, cancel] = WithCancel(Context::Background());
  Outcome second;
  asio::co_spawn(io_, LookupInto(pool, "second.test", second, ctx), asio::detached);
  cancel();
  RunUntil([&] { return second.done; });
  ASSERT_FALSE(second.result.has_value());
  EXPECT_TRUE(Is(second.result.error(), ErrCanceled()));

  Outcome third;
  asio::co_spawn(io_, LookupInto(pool, "third.test", third), asio::detached);
  // If the cancelled lookup still reached the resolver, it would block there, as second.test is
  // still held, and third.test would never get the only thread.
  resolver_->Release("first.test");
  RunUntil([&] { return first.done && third.done; });
  EXPECT_TRUE(third.result.has_value());
  EXPECT_EQ(resolver_->Started(), (std::vector<std::string>{"first.test", "third.test"}));
}

TEST_F(LookupPoolTest, RunsAtMostTheBoundAtOnce) {
  LookupPool pool(HeldResolver::Func(resolver_), 2);
  resolver_->held = {"a.test", "b.test", "c.test"};
  Outcome a, b, c;
  for (auto [host, outcome] : {std::pair{"a.test", &a}, std::pair{"b.test", &b}, std::pair{"c.test", &c}}) {
    asio::co_spawn(io_, LookupInto(pool, host, *outcome), asio::detached);
  }
  RunTask(io_, [&]() -> Task<void> { co_await asio::post(io_, asio::use_awaitable); }());
  resolver_->WaitStarted("a.test");
  resolver_->WaitStarted("b.test");
  EXPECT_EQ(resolver_->Started().size(), 2u);
  // c.test may start only after its own release, in which case it passes through without blocking.
  for (const char* host : {"a.test", "b.test", "c.test"}) resolver_->Release(host);
  RunUntil([&] { return a.done && b.done && c.done; });
  EXPECT_EQ(resolver_->most_running, 2);
  EXPECT_EQ(resolver_->Started().size(), 3u);
}

TEST(SystemLookupTest, ReadsTheHostsFileAndServiceNames) {
  auto found = SystemLookup("localhost", "http", SOCK_STREAM);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  bool loopback = false;
  for (const auto& address : *found) {
    EXPECT_EQ(address.port, 80);
    loopback = loopback || address.ip.is_loopback();
  }
  EXPECT_TRUE(loopback);

  auto unknown = SystemLookup("localhost", "no-such-service", SOCK_STREAM);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), FromBoost(asio::error::service_not_found).Message());
}

}  // namespace
}  // namespace corvane::transport
