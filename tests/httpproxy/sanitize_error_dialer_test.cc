#include "httpproxy/sanitize_error_dialer.h"

#include <gtest/gtest.h>

#include "support/run_task.h"
#include "transport/adaptors.h"

namespace corvane::httpproxy {
namespace {

TEST(IsCancelledError, RecognisesCancellationOnly) {
  struct Case {
    Error err;
    bool cancelled;
  } cases[] = {
      {Error(), false},
      {ErrCanceled(), true},
      {Errorf("dial tcp: {}", ErrCanceled()), true},
      {Error::New("context canceled"), false},  // same text, not the sentinel
      {Error::New("dial tcp 10.0.0.1:443: operation was canceled"), true},
      {Error::New("operation was canceled"), true},
      {Error::New("operation was cancelled"), false},
      {ErrDeadlineExceeded(), false},
      {Error::New("connection refused"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isCancelledError(c.err), c.cancelled) << c.err.Message();
}

TEST(SanitizeErrorDialer, HidesTheChainsErrors) {
  struct Case {
    Error from_chain;
    std::string reported;
    bool is_cancel_sentinel;
  } cases[] = {
      {Error::New("dial tcp 203.0.113.7:8388: connection refused"), "base dial failed", false},
      {Errorf("wrapped: {}", ErrCanceled()), "context canceled", true},
      {Error::New("read: operation was canceled"), "context canceled", true},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    auto inner = std::make_shared<transport::FuncStreamDialer>(
        [err = c.from_chain](Context, std::string) -> Task<Result<transport::StreamConnPtr>> { co_return Fail(err); });
    sanitizeErrorDialer dialer(inner);
    auto conn = testing::RunTask(io, dialer.DialStream(Context::Background(), "example.com:443"));
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Message(), c.reported);
    EXPECT_EQ(conn.error().SameAs(ErrCanceled()), c.is_cancel_sentinel);
    EXPECT_TRUE(conn.error().Causes().empty()) << "the chain's error must not be reachable";
  }
}

}  // namespace
}  // namespace corvane::httpproxy
