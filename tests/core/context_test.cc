/*
 * Checks how contexts end, whether by an explicit cancel, by a deadline or because their parent
 * ended, and what callbacks registered with OnCancel then do. Each test builds its chain from
 * Context::Background() and reads the outcome back through Err(), Deadline() or a callback
 * counter. Nothing here runs an event loop or sleeps, so an ended state must show as soon as the
 * call that caused it returns. Deadlines are therefore either a second in the past or at least an
 * hour ahead, which keeps the results independent of how fast the tests run.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace corvane {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

TEST(ContextTest, BackgroundNeverEnds) {
  Context background = Context::Background();
  EXPECT_FALSE(background.Err());
  EXPECT_FALSE(background.Deadline().has_value());
}

TEST(ContextTest, CancelReportsContextCanceled) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.Err());
  EXPECT_FALSE(ctx.Deadline().has_value());
  cancel();
  EXPECT_TRUE(ctx.Err().SameAs(ErrCanceled()));
  EXPECT_EQ(ctx.Err().Message(), "context canceled");
  cancel();  // A second cancel changes nothing.
  EXPECT_TRUE(ctx.Err().SameAs(ErrCanceled()));
}

TEST(ContextTest, CancelGoesFromParentToChildrenOnly) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [sibling, cancel_sibling] = WithCancel(parent);
  // The one-hour timeout cannot pass during the test, so the grandchild's ErrCanceled can only
  // have come down from the child.
  auto [grandchild, cancel_grandchild] = WithTimeout(child, hours(1));

  cancel_child();
  EXPECT_TRUE(child.Err().SameAs(ErrCanceled()));
  EXPECT_TRUE(grandchild.Err().SameAs(ErrCanceled()));
  EXPECT_FALSE(parent.Err());
  EXPECT_FALSE(sibling.Err());

  // The first child has already ended by now; the parent's cancel must still reach the sibling.
  cancel_parent();
  EXPECT_TRUE(parent.Err().SameAs(ErrCanceled()));
  EXPECT_TRUE(sibling.Err().SameAs(ErrCanceled()));
}

TEST(ContextTest, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Err().SameAs(ErrCanceled()));

  // A child takes over the reason its parent ended with. Here that is the deadline error, not
  // ErrCanceled.
  auto [expired, cancel_expired] = WithDeadline(Context::Background(), Clock::now() - seconds(1));
  auto [late_child, cancel_late_child] = WithCancel(expired);
  EXPECT_TRUE(late_child.Err().SameAs(ErrDeadlineExceeded()));
}

TEST(ContextTest, PassedDeadlineReportsDeadlineExceeded) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), Clock::now() - seconds(1));
  EXPECT_TRUE(ctx.Err().SameAs(ErrDeadlineExceeded()));
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");

  auto [timed, cancel_timed] = WithTimeout(Context::Background(), -seconds(1));
  EXPECT_TRUE(timed.Err().SameAs(ErrDeadlineExceeded()));
}

TEST(ContextTest, WithTimeoutSetsDeadlineFromNow) {
  TimePoint before = Clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), hours(1));
  TimePoint after = Clock::now();
  ASSERT_TRUE(ctx.Deadline().has_value());
  // WithTimeout reads the clock somewhere between before and after, so the deadline must lie
  // between those two readings plus one hour.
  EXPECT_GE(*ctx.Deadline(), before + hours(1));
  EXPECT_LE(*ctx.Deadline(), after + hours(1));
  EXPECT_FALSE(ctx.Err());
}

// Now plus such a timeout can lie beyond the clock's largest time point, and an overflowed sum
// would look like a deadline long gone. The context must have no deadline at all instead.
TEST(ContextTest, WithTimeoutTooLongForTheClockNeverWrapsIntoThePast) {
  // Around the longest duration the command line takes, about 292 years.
  for (Clock::duration timeout : {Clock::duration::max(), Clock::duration::max() - seconds(1)}) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
    EXPECT_FALSE(ctx.Err());
    EXPECT_FALSE(ctx.Deadline().has_value());
  }
}

TEST(ContextTest, DeadlineIsTheEarlierOfParentAndChild) {
  const TimePoint base = Clock::now() + hours(10);
  struct Case {
    const char* name;
    std::optional<TimePoint> parent;
    TimePoint child;  // TimePoint::max() for a plain WithCancel child.
    std::optional<TimePoint> want;
  };
  const Case cases[] = {
      {"child earlier", base + hours(2), base + hours(1), base + hours(1)},
      {"parent earlier", base + hours(1), base + hours(2), base + hours(1)},
      {"parent only", base, TimePoint::max(), base},
      {"child only", std::nullopt, base, base},
      {"neither", std::nullopt, TimePoint::max(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [parent, cancel_parent] =
        c.parent ? WithDeadline(Context::Background(), *c.parent) : WithCancel(Context::Background());
    // A child deadline of TimePoint::max() counts as none: "parent only" then inherits base from
    // the parent, and "neither" yields nullopt.
    auto [child, cancel_child] = WithDeadline(parent, c.child);
    EXPECT_EQ(child.Deadline(), c.want);
  }
}

TEST(ContextTest, ParentDeadlineEndsChild) {
  auto [parent, cancel_parent] = WithDeadline(Context::Background(), Clock::now() - seconds(1));
  auto [child, cancel_child] = WithTimeout(parent, hours(1));
  EXPECT_TRUE(child.Err().SameAs(ErrDeadlineExceeded()));
}

TEST(ContextTest, OnCancelRunsOnceOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0;
  // The registration has to be kept in a variable, since destroying the returned object would
  // remove the callback before cancel() runs.
  auto registration = ctx.OnCancel([&runs] { ++runs; });
  EXPECT_EQ(runs, 0);
  cancel();
  EXPECT_EQ(runs, 1);
  cancel();
  EXPECT_EQ(runs, 1);
}

TEST(ContextTest, OnCancelOfChildRunsWhenParentIsCancelled) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  int runs = 0;
  auto registration = child.OnCancel([&runs] { ++runs; });
  cancel_parent();
  EXPECT_EQ(runs, 1);
}

TEST(ContextTest, OnCancelRunsAtOnceWhenAlreadyCancelled) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  int runs = 0;
  // The context has already ended, so the callback must run before OnCancel returns.
  auto registration = ctx.OnCancel([&runs] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST(ContextTest, DestroyedRegistrationNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int dropped = 0;
  int kept = 0;
  auto keep = ctx.OnCancel([&kept] { ++kept; });
  {
    auto drop = ctx.OnCancel([&dropped] { ++dropped; });
  }
  // Replacing a registration by assignment also removes the old callback.
  auto replaced = ctx.OnCancel([&dropped] { ++dropped; });
  replaced = ctx.OnCancel([&kept] { ++kept; });
  cancel();
  EXPECT_EQ(dropped, 0);
  // One run comes from keep and one from the callback assigned to replaced.
  EXPECT_EQ(kept, 2);
}

TEST(ContextTest, MovedRegistrationStaysRegistered) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0;
  std::optional<Context::Registration> moved;
  {
    auto registration = ctx.OnCancel([&runs] { ++runs; });
    // The emptied source object is destroyed at the closing brace, and that must not unregister
    // the callback that moved now owns.
    moved.emplace(std::move(registration));
  }
  cancel();
  EXPECT_EQ(runs, 1);
}

TEST(ContextTest, RegistrationMayOutliveItsContext) {
  std::optional<Context::Registration> registration;
  {
    // The context goes away without cancel() being called, which must not count as a cancellation,
    // so the callback reports a failure if it runs.
    auto [ctx, cancel] = WithCancel(Context::Background());
    registration.emplace(ctx.OnCancel([] { ADD_FAILURE() << "callback of a dropped context ran"; }));
  }
  registration.reset();  // Must not touch the freed state.
}

}  // namespace
}  // namespace corvane
