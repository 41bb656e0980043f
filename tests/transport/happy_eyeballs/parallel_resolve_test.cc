/*
 * Checks the resolve function that runs several lookups side by side and passes their results to
 * one reader through a queue. GatedLookups stands in for the lookups: each notes its call, then
 * blocks until the test finishes it by index, which gives the test control over the order of
 * completion. The tests cover a queue with no lookups behind it, results arriving in completion
 * order, and a dial that ends with nobody reading.
 */
#include "transport/happy_eyeballs/parallel_resolve.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "support/run_task.h"

namespace corvane::transport {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::make_address;
using corvane::testing::kLoopbackLimit;
using corvane::testing::RunTask;

// Lookups that each finish when the test says, with what it planned.
class GatedLookups {
 public:
  struct Lookup {
    Result<std::vector<address>> result;
    std::string host;
    Error ctxErr;  // of its Context, when it finished
    // Set on entry, before the lookup blocks, while open is set by the test to let it go on.
    bool called = false;
    bool open = false;
  };

  explicit GatedLookups(std::vector<Result<std::vector<address>>> results) {
    for (auto& result : results) lookups_.push_back({std::move(result), "", Error(), false, false});
  }

  // The functions hold a pointer to this object, so it must outlive the lookups they start.
  std::vector<ResolveFunc> Funcs() {
    std::vector<ResolveFunc> funcs;
    for (size_t i = 0; i < lookups_.size(); ++i) {
      // The lambda is no coroutine itself: it hands index, Context and host to Run, whose frame
      // keeps them while the lookup is blocked.
      funcs.push_back([this, i](Context ctx, std::string host) { return Run(i, std::move(ctx), std::move(host)); });
    }
    return funcs;
  }

  Task<void> WaitAllCalled() {
    return changed_.WaitUntil([this] {
      for (const Lookup& lookup : lookups_) {
        if (!lookup.called) return false;
      }
      return true;
    });
  }
  void Finish(size_t i) {
    lookups_[i].open = true;
    changed_.NotifyAll();
  }
  const Lookup& operator[](size_t i) const { return lookups_[i]; }

 private:
  Task<Result<std::vector<address>>> Run(size_t i, Context ctx, std::string host) {
    Lookup& lookup = lookups_[i];
    lookup.called = true;
    lookup.host = std::move(host);
    changed_.NotifyAll();
    // All lookups share changed_, so finishing one wakes the others too; each checks its own flag
    // and goes back to waiting.
    Task<void> opened = changed_.WaitUntil([&lookup] { return lookup.open; });
    co_await std::move(opened);
    // Read after the gate opens, so it tells whether the Context had ended by the time the lookup
    // finished.
    lookup.ctxErr = ctx.Err();
    co_return lookup.result;
  }

  std::deque<Lookup> lookups_;
  AsyncCondition changed_;
};

TEST(ParallelResolveTest, WithoutLookupsTheQueueComesBackEnded) {
  asio::io_context io;
  auto queue = RunTask(io, NewParallelHappyEyeballsResolveFunc({})(Context::Background(), "example.test"));
  ASSERT_TRUE(queue);
  // Ready with nothing to receive is how an ended queue looks; one still waiting for a lookup is
  // not ready.
  EXPECT_TRUE(queue->Ready());
  EXPECT_FALSE(queue->TryReceive());
}

// One resolution per lookup, in the order they finish, then the end; the
// queue is there before any lookup has finished.
TEST(ParallelResolveTest, QueuesEachLookupAsItFinishes) {
  asio::io_context io;
  const Error failed = Error::New("lookup example.test AAAA: server misbehaving");
  GatedLookups lookups({Fail(failed), std::vector<address>{make_address("192.0.2.1"), make_address("192.0.2.2")},
                        std::vector<address>{}});
  auto resolve = NewParallelHappyEyeballsResolveFunc(lookups.Funcs());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<HappyEyeballsResolution> received;
  RunTask(
      io,
      [&]() -> Task<void> {
        Task<HappyEyeballsResolutionQueuePtr> resolving = resolve(ctx, "example.test");
        HappyEyeballsResolutionQueuePtr queue = co_await std::move(resolving);
        EXPECT_FALSE(queue->Ready());
        co_await lookups.WaitAllCalled();
        // Finishing 2, 0, 1 must yield the empty answer, the failure, then the two addresses,
        // whatever order the lookups were passed in.
        for (size_t i : {2, 0, 1}) {
          // The earlier result has been taken and other lookups are still running, so the queue is
          // neither filled nor ended.
          EXPECT_FALSE(queue->Ready());
          lookups.Finish(i);
          co_await queue->WaitReady();
          auto next = queue->TryReceive();
          if (next) received.push_back(std::move(*next));
        }
        EXPECT_TRUE(queue->Ready());
        EXPECT_FALSE(queue->TryReceive());
      }(),
      kLoopbackLimit);

  ASSERT_EQ(received.size(), 3u);
  EXPECT_TRUE(received[0].IPs.empty());
  EXPECT_FALSE(received[0].Err);
  EXPECT_TRUE(received[1].IPs.empty());
  EXPECT_TRUE(received[1].Err.SameAs(failed));
  EXPECT_EQ(received[2].IPs, (std::vector<address>{make_address("192.0.2.1"), make_address("192.0.2.2")}));
  EXPECT_FALSE(received[2].Err);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lookups[i].host, "example.test");
    // The Context must stay live for a lookup even though the resolve call returned long before it
    // finished.
    EXPECT_FALSE(lookups[i].ctxErr);
  }
}

// Nobody reads the queue: the lookups still hand their results over and end.
TEST(ParallelResolveTest, LookupsEndWhenNobodyReads) {
  asio::io_context io;
  GatedLookups lookups({std::vector<address>{make_address("2001:db8::1")}, std::vector<address>{}});
  auto resolve = NewParallelHappyEyeballsResolveFunc(lookups.Funcs());
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto queue = RunTask(io, resolve(ctx, "example.test"));
  RunTask(
      io,
      [&]() -> Task<void> {
        co_await lookups.WaitAllCalled();
        cancel();  // The dial is over...
        lookups.Finish(0);
        lookups.Finish(1);
      }(),
      kLoopbackLimit);
  // An io_context that has stopped runs nothing more until it is restarted.
  io.restart();
  io.run_for(kLoopbackLimit);
  EXPECT_TRUE(io.stopped());  // ... and so is every lookup task.

  EXPECT_TRUE(Is(lookups[0].ctxErr, ErrCanceled()));  // The lookups saw the dial end.
  size_t resolutions = 0;
  while (queue->TryReceive()) ++resolutions;
  // Both results were queued although the Context was cancelled before either lookup finished.
  EXPECT_EQ(resolutions, 2u);
  EXPECT_TRUE(queue->Ready());  // The end.
}

}  // namespace
}  // namespace corvane::transport
