#include "dns/resending_conn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fake_io.h"
#include "dns/errors.h"
#include "dns/exchange.h"
#include "support/run_task.h"
#include "transport/direct/udp.h"
#include "wire.h"

namespace corvane::dns {
namespace {

using namespace std::chrono_literals;
using corvane::testing::AsBytes;
using corvane::testing::RunTask;
using testing::A;
using testing::IDOf;
using testing::kResponse;
using testing::Reply;

// The test plays the resolver on a loopback UDP socket; the query's copies
// leave on a schedule of milliseconds instead of seconds.
class ResendingConnTest : public ::testing::Test {
 protected:
  ResendingConnTest() {
    server_ = *RunTask(io_, transport::UDPListener("127.0.0.1:0").ListenPacket(Context::Background()));
    conn_ = *RunTask(io_, transport::UDPDialer().DialPacket(Context::Background(), server_->LocalAddr()->String()));
  }

  // Queries through a resendingConn while the server takes `copies`
  // datagrams and answers the last of them.
  Result<MessagePtr> Query(std::vector<Clock::duration> resends, Clock::duration limit, size_t copies) {
    return RunTask(io_, [&]() -> Task<Result<MessagePtr>> {
      asio::co_spawn(io_, Serve(copies), asio::detached);
      resendingConn resending(*conn_, std::move(resends), Clock::now() + limit);
      co_return co_await queryDatagram(resending, *NewQuestion("www.test", kTypeA));
    }());
  }

  Task<void> Serve(size_t copies) {
    server_->SetReadDeadline(Clock::now() + 10s);
    std::vector<uint8_t> buffer(2048);
    for (size_t i = 0; i < copies; ++i) {
      transport::PacketReadResult read = co_await server_->ReadFrom(buffer);
      if (read.err) co_return;
      received_.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read.n));
      if (i + 1 == copies) {
        std::string reply = Reply(IDOf(received_.back()), kResponse, "www.test.", kTypeA, {A(192, 0, 2, 9)});
        co_await server_->WriteTo(AsBytes(reply), read.from);
      }
    }
  }

  // Every copy that reached the server, those it took while serving first.
  std::vector<std::string> Received() {
    RunTask(io_, [&]() -> Task<void> {
      // They were all sent before the query ended: none is still on its way.
      server_->SetReadDeadline(Clock::now() + 200ms);
      std::vector<uint8_t> buffer(2048);
      for (;;) {
        transport::PacketReadResult read = co_await server_->ReadFrom(buffer);
        if (read.err) co_return;
        received_.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read.n));
      }
    }());
    return received_;
  }

  asio::io_context io_;
  transport::PacketConnectionPtr server_;
  transport::ConnectionPtr conn_;
  std::vector<std::string> received_;
};

TEST_F(ResendingConnTest, TheSameQueryGoesAgainUntilAnswered) {
  auto reply = Query({20ms, 60ms}, 10s, 3);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ((*reply)->Answers.at(0).Address->to_string(), "192.0.2.9");
  std::vector<std::string> copies = Received();
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_EQ(copies[1], copies[0]);
  EXPECT_EQ(copies[2], copies[0]);
}

TEST_F(ResendingConnTest, AnsweredQueriesAreNotSentAgain) {
  auto reply = Query({20ms, 60ms}, 10s, 1);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(Received().size(), 1u);
}

// No copy is due after the reads end: the resends at 20 and 60 ms go, the
// one at 5 s would come after the deadline and does not.
TEST_F(ResendingConnTest, TheDeadlineEndsTheWait) {
  auto reply = Query({20ms, 60ms, 5s}, 300ms, 10);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(Is(reply.error(), ErrReceive()));
  EXPECT_EQ(reply.error().Message(), "receive DNS message failed: read message failed: i/o timeout");
  EXPECT_EQ(Received().size(), 3u);
}

}  // namespace
}  // namespace corvane::dns
