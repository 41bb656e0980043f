/*
 * Feeds chosen errors to the code that keeps a dialer chain's failures from callers, and checks
 * what comes out. The first test covers the classifier alone, the second the stream and datagram
 * wrappers around inner dialers that fail on demand. Each row's error goes into both inner
 * dialers, and both results must meet the same expectations.
 */
#include "httpproxy/sanitize_error_dialer.h"

#include <gtest/gtest.h>

#include "support/run_task.h"
#include "transport/adaptors.h"
#include "transport/lookup/this_machine.h"

namespace corvane::httpproxy {
namespace {

TEST(IsCancelledError, RecognisesCancellationOnly) {
  // Two ways to qualify: the sentinel as the error or a wrapped cause, or the text "operation was
  // canceled", alone or after a prefix. The spelling with a double l does not count.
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

// Both sides of the chain, streams and datagrams, hide its errors alike; a
// cancellation or the refusal of a name that resolves here is handed on as
// the sentinel itself, which says nothing of the key.
TEST(SanitizeErrorDialer, HidesTheChainsErrors) {
  struct Case {
    Error from_chain;
    std::string reported;
    Error sentinel;  // the error reported, if it is one
  } cases[] = {
      {Error::New("dial tcp 203.0.113.7:8388: connection refused"), "base dial failed", Error()},
      {Errorf("wrapped: {}", ErrCanceled()), "context canceled", ErrCanceled()},
      {Error::New("read: operation was canceled"), "context canceled", ErrCanceled()},
      {Errorf("lookup rebind.test via 203.0.113.7: {}", transport::ErrResolvesToThisMachine()),
       "host name resolves to a loopback or unspecified address", transport::ErrResolvesToThisMachine()},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from_chain.Message());
    // The coroutine reads `err` from the closure, not from its own frame, so the dialer holding
    // the closure must outlive the awaited call; `inner` does.
    auto inner = std::make_shared<transport::FuncStreamDialer>(
        [err = c.from_chain](Context, std::string) -> Task<Result<transport::StreamConnPtr>> { co_return Fail(err); });
    auto innerPackets = std::make_shared<transport::FuncPacketDialer>(
        [err = c.from_chain](Context, std::string) -> Task<Result<transport::ConnectionPtr>> { co_return Fail(err); });
    sanitizeErrorDialer dialer(inner);
    sanitizeErrorPacketDialer packetDialer(innerPackets);
    auto conn = testing::RunTask(io, dialer.DialStream(Context::Background(), "example.com:443"));
    auto packetConn = testing::RunTask(io, packetDialer.DialPacket(Context::Background(), "192.0.2.53:53"));
    // Stops here if a dial succeeded, since error() below may only be read from a failed result.
    ASSERT_FALSE(conn.has_value());
    ASSERT_FALSE(packetConn.has_value());
    for (const Error& err : {conn.error(), packetConn.error()}) {
      EXPECT_EQ(err.Message(), c.reported);
      // The first row's empty Error tests false, so a generic failure is checked by its text
      // alone.
      if (c.sentinel) {
        EXPECT_TRUE(err.SameAs(c.sentinel));
      }
      // Matching text is not enough: an error could read "base dial failed" and still carry the
      // original as a cause.
      EXPECT_TRUE(err.Causes().empty()) << "the chain's error must not be reachable";
    }
  }
}

}  // namespace
}  // namespace corvane::httpproxy
