// The Happy Eyeballs dialer against lookups the test answers when it chooses
// and a base dialer whose attempts connect, fail or hang as planned. Delays
// are checked from below only (an attempt never starts early); where a test
// needs "at once", it races with delays far longer than its time limit.
#include "transport/happy_eyeballs/dialer.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <functional>
#include <string>
#include <vector>

#include "transport/address/address.h"
#include "transport/happy_eyeballs/scene.h"

namespace corvane::transport {
namespace {

using namespace std::chrono_literals;
using corvane::testing::RunTask;
using corvane::testing::Scene;
using corvane::testing::ScriptedLookups;
using Plan = corvane::testing::ScriptedDialer::Plan;

// The attempt texts are what the base dialer is handed for a dial to port 443: the IP joined to
// the port, with brackets around the IPv6 one. Plans are arranged under these exact strings, so an
// address and its attempt text have to change together.
constexpr const char* kIPv6 = "2001:db8::6";
constexpr const char* kIPv4 = "192.0.2.4";
constexpr const char* kIPv6Attempt = "[2001:db8::6]:443";
constexpr const char* kIPv4Attempt = "192.0.2.4:443";

// Pauses the calling script on its own executor, so the loop goes on serving the dial meanwhile.
// With kUseTuple the wait's error code comes back as a value, dropped here, instead of being
// thrown.
Task<void> SleepFor(Clock::duration pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  co_await timer.async_wait(kUseTuple);
}

// Answers the lookups somehow; returns when the IPv6 address was given.
using AnswerScript = std::function<Task<TimePoint>(ScriptedLookups&)>;

struct FirstAttemptCase {
  const char* name;
  AnswerScript answer;
};

// While the IPv6 attempt hangs, the IPv4 one starts 250 ms after it and wins;
// the IPv6 attempt is called off when the dial returns.
TEST(HappyEyeballsDialerTest, FirstAttemptGoesToIPv6AndIPv4FollowsAfterTheAttemptDelay) {
  // Three ways for the same two addresses to arrive, all with one expected result. Neither the
  // order inside an answer nor a slightly earlier IPv4 answer may put IPv4 first.
  const std::vector<FirstAttemptCase> cases = {
      {"IPv6 answered first",
       [](ScriptedLookups& lookups) -> Task<TimePoint> {
         // The time is taken from the IPv6 answer, not the later IPv4 one, because the attempt
         // delay is measured against it below.
         TimePoint answered = lookups.Answer({kIPv6});
         lookups.Answer({kIPv4});
         co_return answered;
       }},
      {"one answer listing IPv4 first",
       [](ScriptedLookups& lookups) -> Task<TimePoint> {
         co_return lookups.Answer({kIPv4, kIPv6});
       }},
      {"IPv6 answered 10 ms after IPv4",
       [](ScriptedLookups& lookups) -> Task<TimePoint> {
         lookups.Answer({kIPv4});
         // 10 ms is well inside the 50 ms that an IPv4 address is held back for IPv6, so the IPv4
         // address is still untried when the IPv6 one arrives.
         co_await SleepFor(10ms);
         co_return lookups.Answer({kIPv6});
       }},
  };
  for (const FirstAttemptCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    // Only the IPv4 attempt gets a plan. The IPv6 attempt is left to hang, so it can end only by
    // being called off.
    scene.base.Arrange(kIPv4Attempt, Plan::kConnect);
    TimePoint ipv6Answered;
    scene.Run([&]() -> Task<void> {
      co_await scene.StartDial("example.test:443");
      ipv6Answered = co_await c.answer(scene.lookups);
      co_await scene.WaitForOutcome();
    }());
    // The dial returns before the losing attempt has wound up. Running the loop dry lets that
    // attempt return and record its error, which the checks below read.
    ASSERT_TRUE(scene.RunsDry());

    const auto& attempts = scene.base.Attempts();
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[0].address, kIPv6Attempt);
    EXPECT_EQ(attempts[1].address, kIPv4Attempt);
    // The IPv6 attempt cannot start before its address is known, so 250 ms between the two
    // attempts means at least 250 ms since the answer.
    EXPECT_GE(attempts[1].started - ipv6Answered, 250ms);
    // The outer optional says whether the dial has returned, the Result inside it whether it
    // connected. Both are checked first because the double dereference below needs both.
    ASSERT_TRUE(scene.outcome && *scene.outcome);
    EXPECT_EQ(**scene.outcome, attempts[1].conn);
    EXPECT_FALSE(attempts[1].conn->closed);
    EXPECT_TRUE(attempts[0].err.SameAs(ErrCanceled()));
    ASSERT_EQ(scene.lookups.Calls().size(), 1u);
    EXPECT_EQ(scene.lookups.Calls()[0].host, "example.test");
    EXPECT_TRUE(scene.lookups.Calls()[0].ctx.Err().SameAs(ErrCanceled()));  // The lookups are told to stop.
  }
}

// The lookups are neither ended nor given an IPv6 address, so the resolution delay running out is
// the one thing that can start this attempt. Calling End() here would start it at once and defeat
// the lower bound.
TEST(HappyEyeballsDialerTest, IPv4AloneWaitsTheResolutionDelayForIPv6) {
  Scene scene;
  scene.base.Arrange(kIPv4Attempt, Plan::kConnect);
  TimePoint answered;
  scene.Run([&]() -> Task<void> {
    co_await scene.StartDial("example.test:443");
    answered = scene.lookups.Answer({kIPv4});
    co_await scene.WaitForOutcome();
  }());
  ASSERT_TRUE(scene.RunsDry());

  const auto& attempts = scene.base.Attempts();
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].address, kIPv4Attempt);
  EXPECT_GE(attempts[0].started - answered, 50ms);
  ASSERT_TRUE(scene.outcome && *scene.outcome);
  EXPECT_EQ(**scene.outcome, attempts[0].conn);
}

struct FailureCase {
  const char* name;
  std::function<void(ScriptedLookups&)> answer;
  // The addresses expected to be tried, in order; empty when no lookup gave any.
  std::vector<std::string> attempts;
  std::string message;
  // Whether the lookup errors can be found inside the dial's error. They are left out as soon as
  // there are attempt errors to report.
  bool lookupErrorsReported;
};

// Attempt errors, else lookup errors, else none at all; every one of them
// joined, one per line, and reported only once the lookups are over.
TEST(HappyEyeballsDialerTest, ReportsWhatFailedOnceEverythingHas) {
  const Error aaaaFailed = Error::New("lookup example.test AAAA: server misbehaving");
  const Error aFailed = Error::New("lookup example.test A: i/o timeout");
  const std::vector<FailureCase> cases = {
      {"both lookups fail",
       [&](ScriptedLookups& lookups) {
         lookups.Fail(aaaaFailed);
         lookups.Fail(aFailed);
         // End() comes last in each script because the dial does not report failure while a lookup
         // could still bring an address.
         lookups.End();
       },
       {},
       "lookup example.test AAAA: server misbehaving\nlookup example.test A: i/o timeout",
       true},
      {"both lookups find nothing",
       [](ScriptedLookups& lookups) {
         // An empty answer is not an error, so two of them leave nothing to join and the dial
         // falls back to its own message, the same as when no answer came at all.
         lookups.Answer({});
         lookups.Answer({});
         lookups.End();
       },
       {},
       "address lookup returned no IPs",
       false},
      {"the lookups end without an answer",
       [](ScriptedLookups& lookups) { lookups.End(); },
       {},
       "address lookup returned no IPs",
       false},
      {"every attempt fails after a lookup failed",
       [&](ScriptedLookups& lookups) {
         // The AAAA failure comes first but must not show up in the message: two attempts were
         // made, so their two errors are the whole report. The answer lists IPv4 first, yet IPv6
         // is tried first and its error heads the message.
         lookups.Fail(aaaaFailed);
         lookups.Answer({kIPv4, kIPv6});
         lookups.End();
       },
       {kIPv6Attempt, kIPv4Attempt},
       "dial [2001:db8::6]:443: connection refused\ndial 192.0.2.4:443: connection refused",
       false},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    // Both attempts are planned to fail in all the cases; the plans go unused where the lookups
    // give no address.
    scene.base.Arrange(kIPv6Attempt, Plan::kFail);
    scene.base.Arrange(kIPv4Attempt, Plan::kFail);
    scene.Run([&]() -> Task<void> {
      co_await scene.StartDial("example.test:443");
      c.answer(scene.lookups);
      co_await scene.WaitForOutcome();
    }());
    ASSERT_TRUE(scene.RunsDry());

    ASSERT_TRUE(scene.outcome && !*scene.outcome);
    const Error& err = scene.outcome->error();
    EXPECT_EQ(err.Message(), c.message);
    std::vector<std::string> tried;
    for (const auto& attempt : scene.base.Attempts()) {
      tried.push_back(attempt.address);
      // Is() looks inside the joined error, so each attempt's own error must still be reachable
      // there and not merely quoted in the text.
      EXPECT_TRUE(Is(err, attempt.err)) << attempt.address;
    }
    EXPECT_EQ(tried, c.attempts);
    EXPECT_EQ(Is(err, aaaaFailed), c.lookupErrorsReported);
    if (c.lookupErrorsReported) {
      EXPECT_TRUE(Is(err, aFailed));
    }
  }
}

// Both attempts are held until two are under way and then released together, so both connect.
// Which one wins is left to the loop's scheduling, so the test accepts either and checks that
// exactly the other one is closed.
TEST(HappyEyeballsDialerTest, OfTwoConnectionsOneIsReturnedAndTheOtherClosed) {
  Scene scene;
  scene.base.Arrange(kIPv6Attempt, Plan::kConnectLate);
  scene.base.Arrange(kIPv4Attempt, Plan::kConnectLate);
  scene.Run([&]() -> Task<void> {
    co_await scene.StartDial("example.test:443");
    scene.lookups.Answer({kIPv6, kIPv4});
    co_await scene.base.WaitForAttempts(2);
    scene.base.ReleaseAll();
    co_await scene.WaitForOutcome();
  }());
  ASSERT_TRUE(scene.RunsDry());

  ASSERT_TRUE(scene.outcome && *scene.outcome);
  const auto& attempts = scene.base.Attempts();
  ASSERT_EQ(attempts.size(), 2u);
  ASSERT_TRUE(attempts[0].conn && attempts[1].conn);
  const bool firstWon = **scene.outcome == attempts[0].conn;
  EXPECT_TRUE(firstWon || **scene.outcome == attempts[1].conn);
  EXPECT_FALSE((firstWon ? attempts[0] : attempts[1]).conn->closed);
  EXPECT_TRUE((firstWon ? attempts[1] : attempts[0]).conn->closed);
}

struct EndCase {
  const char* name;
  // The zero also steers the script below: it picks WithCancel over WithTimeout and makes the
  // script call cancel() itself.
  Clock::duration timeout;  // zero: the caller cancels instead
  const Error& expected;
};

// The dial returns the Context's error without waiting for the attempt,
// which connects later and has its connection closed.
TEST(HappyEyeballsDialerTest, ReturnsAtOnceWhenTheCallersContextEnds) {
  const std::vector<EndCase> cases = {
      {"the caller cancels", Clock::duration::zero(), ErrCanceled()},
      {"the caller's deadline passes", 200ms, ErrDeadlineExceeded()},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    scene.base.Arrange(kIPv6Attempt, Plan::kConnectLate);
    auto [ctx, cancel] = c.timeout == Clock::duration::zero() ? WithCancel(Context::Background())
                                                              : WithTimeout(Context::Background(), c.timeout);
    bool attemptsStillDialing = false;
    scene.Run([&]() -> Task<void> {
      co_await scene.StartDial("example.test:443", ctx);
      scene.lookups.Answer({kIPv6});
      if (c.timeout == Clock::duration::zero()) {
        // Cancelling before the attempt exists would end the dial while it still waits for
        // addresses, and there would be no late connection to check. The deadline case needs no
        // such step, as its 200 ms start when the Context is made.
        co_await scene.base.WaitForAttempts(1);
        cancel();
      }
      co_await scene.WaitForOutcome();
      // Read after the dial has returned and before ReleaseAll() lets the attempts finish; at any
      // other moment it would prove nothing. A single attempt that has already returned turns the
      // flag false.
      attemptsStillDialing = true;
      for (const auto& attempt : scene.base.Attempts()) attemptsStillDialing &= !attempt.returned;
      scene.base.ReleaseAll();
    }());
    ASSERT_TRUE(scene.RunsDry());

    ASSERT_TRUE(scene.outcome && !*scene.outcome);
    EXPECT_TRUE(scene.outcome->error().SameAs(c.expected)) << scene.outcome->error().Message();
    EXPECT_TRUE(attemptsStillDialing);
    // The attempts did connect after the release, with no caller left to take the connections, so
    // the dialer has to close them itself.
    for (const auto& attempt : scene.base.Attempts()) {
      ASSERT_TRUE(attempt.conn);
      EXPECT_TRUE(attempt.conn->closed);
    }
    EXPECT_TRUE(scene.lookups.Calls()[0].ctx.Err());
  }
}

// A caller that stops awaiting the dial (here through an awaitable operator)
// ends the race as a cancelled Context does.
TEST(HappyEyeballsDialerTest, ADialItsCallerStopsAwaitingLeavesNothingBehind) {
  Scene scene;
  scene.base.Arrange(kIPv6Attempt, Plan::kConnectLate);
  bool enough = false;
  bool callerDone = false;
  // One condition serves two flags: the script sets enough to make the caller give up, and the
  // caller sets callerDone in reply. Each flag is set before NotifyAll(), since a woken waiter
  // checks its predicate again.
  AsyncCondition changed;
  auto impatientCaller = [&]() -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    Task<Result<StreamConnPtr>> dial = scene.dialer.DialStream(Context::Background(), "example.test:443");
    Task<void> givingUp = changed.WaitUntil([&] { return enough; });
    auto first = std::move(dial) || std::move(givingUp);
    auto outcome = co_await std::move(first);
    // Index 1 is the second operand, givingUp: the dial did not finish first.
    EXPECT_EQ(outcome.index(), 1u);
    callerDone = true;
    changed.NotifyAll();
  };
  scene.Run([&]() -> Task<void> {
    // The caller runs as a task of its own so that the script can go on to answer its lookup.
    // StartDial is not used, hence the explicit WaitForCall() before the answer.
    asio::co_spawn(scene.io, impatientCaller(), asio::detached);
    co_await scene.lookups.WaitForCall();
    scene.lookups.Answer({kIPv6});
    co_await scene.base.WaitForAttempts(1);
    enough = true;
    changed.NotifyAll();
    // The || operator resumes its caller only when both sides have ended. Getting here before
    // ReleaseAll() therefore shows that the cancelled dial ended while its attempt was still held.
    co_await changed.WaitUntil([&] { return callerDone; });
    scene.base.ReleaseAll();
  }());
  ASSERT_TRUE(scene.RunsDry());

  ASSERT_TRUE(callerDone);
  ASSERT_TRUE(scene.base.Attempts()[0].conn);
  EXPECT_TRUE(scene.base.Attempts()[0].conn->closed);
  EXPECT_TRUE(scene.lookups.Calls()[0].ctx.Err());
}

TEST(HappyEyeballsDialerTest, IPLiteralsGoStraightToTheBaseWithTheCallersContext) {
  for (const char* address : {"192.0.2.1:80", "[2001:db8::1]:443", "[fe80::1%eth0]:80"}) {
    SCOPED_TRACE(address);
    Scene scene;
    scene.base.Arrange(address, Plan::kConnect);
    auto [ctx, cancel] = WithCancel(Context::Background());
    // StartDial would wait for a lookup call, and a literal makes none, so the dial is run
    // directly.
    auto dialed = RunTask(scene.io, scene.dialer.DialStream(ctx, address), Scene::kLimit);

    ASSERT_TRUE(dialed) << dialed.error().Message();
    const auto& attempts = scene.base.Attempts();
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0].address, address);
    EXPECT_EQ(*dialed, attempts[0].conn);
    EXPECT_TRUE(scene.lookups.Calls().empty());
    // A Context of the dial's own would have ended with it.
    EXPECT_FALSE(attempts[0].ctx.Err());
    // The attempt's Context was still live after the dial; now it must follow the caller's cancel,
    // which shows that it is tied to the caller's.
    cancel();
    EXPECT_TRUE(attempts[0].ctx.Err());
  }
}

// A missing port, a bracketed IP without one, and one colon too many. The expected text is built
// from SplitHostPort's own error, so the test pins the prefix and the single cause but not the
// wording of the split error.
TEST(HappyEyeballsDialerTest, AnAddressThatDoesNotSplitFails) {
  for (const char* address : {"example.test", "[2001:db8::1]", "example.test:443:1"}) {
    SCOPED_TRACE(address);
    Scene scene;
    auto dialed = RunTask(scene.io, scene.dialer.DialStream(Context::Background(), address), Scene::kLimit);

    ASSERT_FALSE(dialed);
    Error splitErr = SplitHostPort(address).error();
    EXPECT_EQ(dialed.error().Message(), "failed to parse address: " + splitErr.Message());
    ASSERT_EQ(dialed.error().Causes().size(), 1u);
    EXPECT_EQ(dialed.error().Causes()[0].Message(), splitErr.Message());
    EXPECT_TRUE(scene.lookups.Calls().empty());
    EXPECT_TRUE(scene.base.Attempts().empty());
  }
}

struct AttemptAddressCase {
  const char* address;
  // What the lookup answers with, which need not be in standard form: 2001:0db8:0:0:0:0:0:6 is
  // dialed as 2001:db8::6.
  const char* ip;
  const char* attempt;
};

// The IP's standard text, bracketed when it holds a colon, and the port text
// as the caller wrote it.
TEST(HappyEyeballsDialerTest, AttemptsDialTheIPWithTheCallersPort) {
  // A mapped address keeps its IPv6 form and so its brackets, the service name https is passed on
  // unresolved, and a zone stays inside the brackets.
  const std::vector<AttemptAddressCase> cases = {
      {"example.test:443", "192.0.2.4", "192.0.2.4:443"},
      {"example.test:443", "2001:0db8:0:0:0:0:0:6", "[2001:db8::6]:443"},
      {"example.test:443", "::ffff:192.0.2.4", "[::ffff:192.0.2.4]:443"},
      {"example.test:https", "2001:db8::6", "[2001:db8::6]:https"},
      {"example.test:80", "fe80::1%lo", "[fe80::1%lo]:80"},
  };
  for (const AttemptAddressCase& c : cases) {
    SCOPED_TRACE(c.attempt);
    Scene scene;
    scene.base.Arrange(c.attempt, Plan::kConnect);
    scene.Run([&]() -> Task<void> {
      co_await scene.StartDial(c.address);
      scene.lookups.Answer({c.ip});
      // Ending the lookups spares the IPv4 case the wait for an IPv6 address.
      scene.lookups.End();
      co_await scene.WaitForOutcome();
    }());
    ASSERT_TRUE(scene.RunsDry());

    EXPECT_EQ(scene.base.Address(0), c.attempt);
    EXPECT_TRUE(scene.outcome && *scene.outcome);
  }
}

TEST(HappyEyeballsDialerTest, AnIPv4MappedAddressCountsAsIPv6) {
  Scene scene;
  scene.base.Arrange("[::ffff:192.0.2.5]:443", Plan::kConnect);
  scene.Run([&]() -> Task<void> {
    co_await scene.StartDial("example.test:443");
    scene.lookups.Answer({kIPv4, "::ffff:192.0.2.5"});
    co_await scene.WaitForOutcome();
  }());
  ASSERT_TRUE(scene.RunsDry());

  ASSERT_EQ(scene.base.Attempts().size(), 1u);
  EXPECT_EQ(scene.base.Address(0), "[::ffff:192.0.2.5]:443");
}

// Three times Scene::kLimit, which is 10 s, so a race that sits out either delay cannot finish in
// time.
constexpr happyEyeballsDelays kLongDelays{30s, 30s};

struct AtOnceCase {
  const char* name;
  // A coroutine, unlike the answer in FailureCase, so that a script can pause between its answers.
  std::function<Task<void>(ScriptedLookups&)> answer;
  std::vector<std::string> attempts;
  bool connects;
};

// With both delays far past the time limit, only what starts an attempt at
// once lets these finish.
TEST(HappyEyeballsDialerTest, WhatStartsTheNextAttemptAtOnce) {
  const std::vector<AtOnceCase> cases = {
      {"a failed attempt, and families alternating in arrival order",
       [](ScriptedLookups& lookups) -> Task<void> {
         // IPv6 gets ::1 and ::2, IPv4 gets .1 and .2, each in arrival order. Taking turns from
         // IPv6 on gives ::1, .1, ::2, .2, and each failure starts the next one without the
         // attempt delay.
         lookups.Answer({"2001:db8::1", "192.0.2.1", "2001:db8::2"});
         lookups.Answer({"192.0.2.2"});
         lookups.End();
         co_return;
       },
       {"[2001:db8::1]:443", "192.0.2.1:443", "[2001:db8::2]:443", "192.0.2.2:443"},
       false},
      {"the end of the lookups, for IPv4 alone",
       [](ScriptedLookups& lookups) -> Task<void> {
         lookups.Answer({kIPv4});
         // The pause lets the race take in the IPv4 address and start waiting for IPv6, so that it
         // is the next call that has to wake it.
         co_await SleepFor(10ms);
         lookups.End();
       },
       {kIPv4Attempt},
       true},
      {"an IPv6 answer, while IPv4 alone waits",
       [](ScriptedLookups& lookups) -> Task<void> {
         lookups.Answer({kIPv4});
         co_await SleepFor(10ms);
         // The lookups are not ended here, so the answer alone must end the wait. The IPv6 attempt
         // connects, and the waiting IPv4 address is not tried.
         lookups.Answer({kIPv6});
       },
       {kIPv6Attempt},
       true},
  };
  for (const AtOnceCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    for (const char* attempt : {"[2001:db8::1]:443", "192.0.2.1:443", "[2001:db8::2]:443", "192.0.2.2:443"}) {
      scene.base.Arrange(attempt, Plan::kFail);
    }
    scene.base.Arrange(kIPv4Attempt, Plan::kConnect);
    scene.base.Arrange(kIPv6Attempt, Plan::kConnect);
    scene.Run([&]() -> Task<void> {
      // Goes to the race directly, since this is where the delays can be passed in; host and port
      // are given already split.
      co_await scene.StartRace("example.test", "443", kLongDelays);
      co_await c.answer(scene.lookups);
      co_await scene.WaitForOutcome();
    }());
    ASSERT_TRUE(scene.RunsDry());

    std::vector<std::string> tried;
    for (const auto& attempt : scene.base.Attempts()) tried.push_back(attempt.address);
    // Comparing whole lists checks the order and also that no further attempt was made.
    EXPECT_EQ(tried, c.attempts);
    ASSERT_TRUE(scene.outcome);
    EXPECT_EQ(scene.outcome->has_value(), c.connects);
  }
}

}  // namespace
}  // namespace corvane::transport
