// The resolving stream dialer and the addresses it will not dial: a name it
// resolved to this machine's loopback or unspecified address is refused.
#include "dns/stream_dialer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/fake_io.h"
#include "support/run_task.h"
#include "transport/adaptors.h"
#include "transport/lookup/this_machine.h"
#include "wire.h"

namespace corvane::dns {
namespace {

using namespace std::string_literals;
using corvane::testing::AsBytes;
using corvane::testing::RunTask;
using testing::A;
using testing::kResponse;
using testing::Reply;

const std::string kLoopback6 = std::string(15, '\0') + "\x01"s;
const std::string kMapped = std::string(10, '\0') + "\xff\xff\x7f\x00\x00\x01"s;

// Answers each record type with its own records.
ResolverPtr Answering(std::map<uint16_t, std::vector<testing::Record>> answers) {
  return std::make_shared<FuncResolver>([answers](Context, Question question) -> Task<Result<MessagePtr>> {
    auto found = answers.find(question.Type);
    std::string wire = Reply(0, kResponse, question.Name, question.Type,
                             found == answers.end() ? std::vector<testing::Record>{} : found->second);
    co_return UnpackMessage(AsBytes(wire));
  });
}

TEST(ResolvingStreamDialer, NeverDialsThisMachineForAName) {
  struct Case {
    std::string host;
    std::map<uint16_t, std::vector<testing::Record>> answers;
    std::vector<std::string> dialed;  // by the base, in order
    bool refused;
  } cases[] = {
      {"rebind.test", {{kTypeA, {A(127, 0, 0, 1)}}, {kTypeAAAA, {{kTypeAAAA, kLoopback6}}}}, {}, true},
      {"rebind.test", {{kTypeA, {A(0, 0, 0, 0)}}}, {}, true},
      {"rebind.test", {{kTypeAAAA, {{kTypeAAAA, kMapped}}}}, {}, true},
      {"mixed.test", {{kTypeA, {A(127, 0, 0, 1), A(192, 0, 2, 1)}}}, {"192.0.2.1:443"}, false},
      {"localhost", {{kTypeA, {A(127, 0, 0, 1)}}}, {"127.0.0.1:443"}, false},
      // An IP literal is not looked up: it is dialed as given.
      {"127.0.0.1", {}, {"127.0.0.1:443"}, false},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    std::vector<std::string> dialed;
    auto base = std::make_shared<transport::FuncStreamDialer>(
        [&dialed](Context, std::string address) -> Task<Result<transport::StreamConnPtr>> {
          dialed.push_back(address);
          co_return Fail(Error::New("no such peer"));
        });
    auto dialer = NewStreamDialer(Answering(c.answers), base);
    ASSERT_TRUE(dialer.has_value());
    auto conn = RunTask(io, (*dialer)->DialStream(Context::Background(), c.host + ":443"));
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(dialed, c.dialed);
    EXPECT_EQ(Is(conn.error(), transport::ErrResolvesToThisMachine()), c.refused) << conn.error().Message();
  }
}

}  // namespace
}  // namespace corvane::dns
