/*
 * Checks how resolveIP turns a resolver's reply into a list of addresses, without any network.
 * Answering builds a resolver that encodes a canned reply and decodes it again, so the answers
 * pass through the real codec before resolveIP filters them. One test covers which records are
 * taken and in what order, the other how failures of the code, the name and the resolver are
 * reported.
 */
#include "dns/resolve_ip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fake_io.h"
#include "dns/errors.h"
#include "support/run_task.h"
#include "wire.h"

namespace corvane::dns {
namespace {

using namespace std::string_literals;
using corvane::testing::AsBytes;
using corvane::testing::RunTask;
using testing::A;
using testing::kResponse;
using testing::Labels;
using testing::Reply;

// A resolver that answers every question with `reply`, its ID and question
// made to match.
ResolverPtr Answering(uint16_t rcode, std::vector<testing::Record> answers) {
  return std::make_shared<FuncResolver>(
      [rcode, answers](Context, Question question) -> Task<Result<MessagePtr>> {
        // The response code is ORed into the low four bits of the flags, so it has to stay below
        // 16. The ID is 0 because the question handed to the resolver carries none.
        std::string wire = Reply(0, kResponse | rcode, question.Name, question.Type, answers);
        co_return UnpackMessage(AsBytes(wire));
      });
}

std::vector<std::string> Texts(const Result<std::vector<boost::asio::ip::address>>& ips) {
  // A failed result is recorded here and then returned as an empty list. A test that expects no
  // addresses therefore still fails on an error.
  EXPECT_TRUE(ips) << ips.error().Message();
  std::vector<std::string> texts;
  if (ips) {
    for (const auto& ip : *ips) texts.push_back(ip.to_string());
  }
  return texts;
}

TEST(ResolveIPTest, TakesTheAddressesOfTheTypeAskedFor) {
  // The two addresses are 16 bytes each: `six` is 4 + 11 + 1, and `mapped` is ten zeros, ff ff and
  // the four bytes of 192.0.2.5.
  const std::string six = "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x02"s;
  const std::string mapped = std::string(10, '\0') + "\xff\xff\xc0\x00\x02\x05"s;
  // One reply mixes both address types with a CNAME and a TXT record, so the same resolver serves
  // both queries. Only the type asked for may come back, in the order of the reply.
  auto resolver = Answering(0, {{5, Labels("canonical.test.")}, A(192, 0, 2, 1), {kTypeAAAA, six},
                                A(192, 0, 2, 2), {kTypeAAAA, mapped}, {16, "\x03txt"s}});
  asio::io_context io;
  EXPECT_EQ(Texts(RunTask(io, resolveIP(Context::Background(), *resolver, kTypeA, "alias.test"))),
            (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  // An IPv4-mapped address in an AAAA record stays an IPv6 address.
  EXPECT_EQ(Texts(RunTask(io, resolveIP(Context::Background(), *resolver, kTypeAAAA, "alias.test"))),
            (std::vector<std::string>{"2001:db8::2", "::ffff:192.0.2.5"}));
  // Success without records is an empty list, not an error. The temporary resolver lives until the
  // end of the full expression, and RunTask has finished with it by then.
  EXPECT_EQ(Texts(RunTask(io, resolveIP(Context::Background(), *Answering(0, {}), kTypeA, "empty.test"))),
            std::vector<std::string>{});
}

TEST(ResolveIPTest, Failures) {
  asio::io_context io;
  // The code is checked before the records: the reply with code 9 holds a usable address and still
  // fails. The name of 256 letters fails while the question is made. An error from the resolver
  // itself comes through with its text unchanged.
  struct Case {
    ResolverPtr resolver;
    std::string host;
    std::string error;
  } cases[] = {
      {Answering(3, {}), "nosuch.test", "got RCodeNameError (3)"},
      {Answering(9, {A(192, 0, 2, 1)}), "www.test", "got 9 (9)"},
      {Answering(0, {}), std::string(256, 'a'), "cannot parse domain name: insufficient data for calculated length type"},
      {std::make_shared<FuncResolver>([](Context, Question) -> Task<Result<MessagePtr>> {
         co_return Fail(nestedError(ErrDial(), Error::New("no route")));
       }),
       "www.test", "dial DNS resolver failed: no route"},
  };
  for (const Case& c : cases) {
    auto ips = RunTask(io, resolveIP(Context::Background(), *c.resolver, kTypeA, c.host));
    ASSERT_FALSE(ips);
    EXPECT_EQ(ips.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace corvane::dns
