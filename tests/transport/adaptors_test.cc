/*
 * Checks that the function dialers and the fixed-address endpoints pass the address and Context on
 * and bring the error back unchanged. Each test wraps a lambda that records its arguments in
 * `calls` and fails with a known error, so no connection is made. An endpoint shares ownership of
 * the dialer, and RunTask drives its coroutine on a local io_context before the records are
 * examined.
 */
#include "transport/adaptors.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/run_task.h"

namespace corvane::transport {
namespace {

using corvane::testing::RunTask;

// What a dial function was called with.
struct Call {
  std::string address;
  Error ctx_err;
};

TEST(AdaptorsTest, StreamEndpointDialsItsAddressThroughTheFunction) {
  asio::io_context io;
  std::vector<Call> calls;
  Error refused = Error::New("refused");
  auto dialer =
      std::make_shared<FuncStreamDialer>([&](Context ctx, std::string address) -> Task<Result<StreamConnPtr>> {
        calls.push_back({address, ctx.Err()});
        co_return Fail(refused);
      });
  StreamDialerEndpoint endpoint(dialer, "example.com:443");

  // Cancelled before the dial, so the record tells which Context arrived: this one gives
  // ErrCanceled, a fresh one an empty Error.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto connected = RunTask(io, endpoint.ConnectStream(ctx));
  auto dialed = RunTask(io, dialer->DialStream(Context::Background(), "other:1"));

  ASSERT_FALSE(connected.has_value());
  // SameAs on the very error the lambda returned shows that nothing wrapped or replaced it.
  EXPECT_TRUE(connected.error().SameAs(refused));
  ASSERT_FALSE(dialed.has_value());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].address, "example.com:443");
  EXPECT_TRUE(calls[0].ctx_err.SameAs(ErrCanceled()));  // The caller's Context, not a fresh one.
  EXPECT_EQ(calls[1].address, "other:1");
  EXPECT_FALSE(calls[1].ctx_err);
}

TEST(AdaptorsTest, PacketEndpointDialsItsAddressThroughTheFunction) {
  asio::io_context io;
  std::vector<Call> calls;
  Error unreachable = Error::New("unreachable");
  auto dialer =
      std::make_shared<FuncPacketDialer>([&](Context ctx, std::string address) -> Task<Result<ConnectionPtr>> {
        calls.push_back({address, ctx.Err()});
        co_return Fail(unreachable);
      });
  // The address keeps its brackets on the way to the function; nothing between may split or
  // rewrite it.
  PacketDialerEndpoint endpoint(dialer, "[2001:db8::1]:53");

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto connected = RunTask(io, endpoint.ConnectPacket(ctx));

  ASSERT_FALSE(connected.has_value());
  EXPECT_TRUE(connected.error().SameAs(unreachable));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].address, "[2001:db8::1]:53");
  EXPECT_TRUE(calls[0].ctx_err.SameAs(ErrCanceled()));
}

}  // namespace
}  // namespace corvane::transport
