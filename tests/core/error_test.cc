/*
 * Checks the error values the rest of the code passes around: creating them, wrapping them with
 * Errorf or Join, and converting them from Boost codes. Wrapping builds a chain of causes that Is
 * and HasCode search, while Message() gives the combined text. An error is recognised by identity,
 * which copies share, so equal text alone never makes two errors match. A default-constructed
 * Error means success and tests as false.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <string>
#include <system_error>

namespace corvane {
namespace {

TEST(ErrorTest, DefaultIsSuccessAndNewCarriesItsText) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Message(), "");
  EXPECT_TRUE(ok.Causes().empty());

  Error err = Error::New("something broke");
  EXPECT_TRUE(err);
  EXPECT_EQ(err.Message(), "something broke");
  EXPECT_EQ(fmt::format("{}", err), "something broke");
}

TEST(ErrorTest, ErrorfWrapsThroughSeveralLevels) {
  Error inner = Error::New("inner");
  Error middle = Errorf("middle {}: {}", 7, inner);
  Error outer = Errorf("outer: {}", middle);

  EXPECT_EQ(outer.Message(), "outer: middle 7: inner");
  EXPECT_TRUE(Is(outer, outer));
  // The match has to search more than one level: outer wraps middle directly, and inner only
  // through middle.
  EXPECT_TRUE(Is(outer, middle));
  EXPECT_TRUE(Is(outer, inner));
  // Wrapping only goes one way.
  EXPECT_FALSE(Is(inner, outer));
  EXPECT_FALSE(Is(middle, outer));
  // Same text as inner, but created separately, so it is a different error.
  EXPECT_FALSE(Is(outer, Error::New("inner")));
}

TEST(ErrorTest, ErrorfWrapsEveryErrorArgumentAndNothingElse) {
  Error first = Error::New("first");
  Error second = Error::New("second");
  // The 3 is formatted into the text like any other argument, but only the two Error arguments
  // become causes.
  Error both = Errorf("{} then {} ({} tries)", first, second, 3);
  EXPECT_EQ(both.Message(), "first then second (3 tries)");
  EXPECT_TRUE(Is(both, first));
  EXPECT_TRUE(Is(both, second));

  Error plain = Errorf("code {} for {}", 42, std::string("host"));
  EXPECT_EQ(plain.Message(), "code 42 for host");
  EXPECT_TRUE(plain.Causes().empty());
}

TEST(ErrorTest, WrappedSentinelStillMatches) {
  Error read = Errorf("read header: {}", ErrUnexpectedEOF());
  EXPECT_TRUE(Is(read, ErrUnexpectedEOF()));
  EXPECT_FALSE(Is(read, ErrEOF()));
}

TEST(ErrorTest, JoinPutsOneTextPerLineAndMatchesEach) {
  Error a = Error::New("a failed");
  Error b = Errorf("b failed: {}", ErrTimeout());
  // The success value in the middle is skipped and leaves no blank line in the joined text.
  Error joined = Join({a, Error(), b});

  EXPECT_EQ(joined.Message(), "a failed\nb failed: i/o timeout");
  EXPECT_TRUE(Is(joined, a));
  EXPECT_TRUE(Is(joined, b));
  EXPECT_TRUE(Is(joined, ErrTimeout()));
  EXPECT_FALSE(Is(joined, ErrClosed()));

  // A joined error keeps matching when it is wrapped in turn.
  Error wrapped = Errorf("closing: {}", joined);
  EXPECT_TRUE(Is(wrapped, a));
  EXPECT_TRUE(Is(wrapped, ErrTimeout()));
}

TEST(ErrorTest, JoinOfNothingButSuccessIsSuccess) {
  EXPECT_FALSE(Join({}));
  EXPECT_FALSE(Join({Error(), Error()}));
}

TEST(ErrorTest, FromBoostTurnsEndOfFileIntoTheSentinel) {
  EXPECT_FALSE(FromBoost(boost::system::error_code()));
  // End of stream must become the same sentinel that readers return, so that callers need only one
  // check for it.
  EXPECT_TRUE(FromBoost(boost::asio::error::eof).SameAs(ErrEOF()));
}

TEST(ErrorTest, FromBoostKeepsSystemTextAndCode) {
  boost::system::error_code refused = boost::asio::error::connection_refused;
  Error err = FromBoost(refused);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), refused.message());
  // Comparing with a std::errc condition keeps the check independent of the platform's raw error
  // number.
  EXPECT_EQ(err.Code(), std::errc::connection_refused);
  EXPECT_FALSE(Is(err, ErrEOF()));

  // The code stays reachable through wrapping.
  Error wrapped = Errorf("dial: {}", err);
  // HasCode must look into the causes, as the code belongs to err and not to the text added around
  // it.
  EXPECT_TRUE(HasCode(wrapped, err.Code()));
  EXPECT_FALSE(HasCode(wrapped, std::make_error_code(std::errc::timed_out)));
}

TEST(ErrorTest, SentinelsAreMatchedByIdentityNotText) {
  struct Case {
    const Error& sentinel;
    const char* text;
  };
  const Case cases[] = {
      {ErrEOF(), "EOF"},
      {ErrUnexpectedEOF(), "unexpected EOF"},
      {ErrShortBuffer(), "short buffer"},
      {ErrShortWrite(), "short write"},
      {ErrCanceled(), "context canceled"},
      {ErrDeadlineExceeded(), "context deadline exceeded"},
      {ErrTimeout(), "i/o timeout"},
      {ErrClosed(), "use of closed network connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.sentinel.Message(), c.text);
    Error copy = c.sentinel;
    EXPECT_TRUE(Is(copy, c.sentinel));
    // A new error with the sentinel's exact text must still not match it.
    EXPECT_FALSE(Is(Error::New(c.text), c.sentinel));
    for (const Case& other : cases) {
      // Comparing addresses skips only the row itself, so the eight sentinels are checked in 56
      // ordered pairs.
      if (&other != &c) {
        EXPECT_FALSE(Is(c.sentinel, other.sentinel)) << other.text;
      }
    }
  }
}

}  // namespace
}  // namespace corvane
