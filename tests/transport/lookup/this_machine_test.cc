/*
 * Checks with two tables which addresses count as this machine, and what is left of a name's
 * addresses once those are dropped. Rows are written as text and parsed before the call; the
 * second test turns the remaining list back into text to compare it. The filter edits the list in
 * place and reports a refusal through its returned error, so both are checked for each row.
 */
#include "transport/lookup/this_machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::transport {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::make_address;

TEST(IsThisMachine, LoopbackAndUnspecifiedInEveryForm) {
  struct Case {
    const char* ip;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"0.0.0.0", true},
      {"::1", true},
      {"::", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:127.9.8.7", true},
      {"::ffff:0.0.0.0", true},
      // Connections to these do not end on this machine.
      {"0.1.2.3", false},
      {"126.255.255.255", false},
      {"128.0.0.1", false},
      {"192.0.2.1", false},
      {"::2", false},
      {"::127.0.0.1", false},
      {"::ffff:192.0.2.1", false},
      {"fe80::1", false},
      {"2001:db8::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsThisMachine(make_address(c.ip)), c.local) << c.ip;
}

std::vector<std::string> Texts(const std::vector<address>& ips) {
  std::vector<std::string> texts;
  for (const address& ip : ips) texts.push_back(ip.to_string());
  return texts;
}

// Addresses of this machine are dropped from what a name resolved to; a name
// that resolved to nothing else is refused, `localhost` excepted.
TEST(DropThisMachine, RefusesNamesThatLeadOnlyHere) {
  // `refused` can't be derived from an empty `kept`: an empty `found` also keeps nothing, yet
  // gives no error.
  struct Case {
    std::string host;
    std::vector<std::string> found;
    std::vector<std::string> kept;
    bool refused;
  } cases[] = {
      {"rebind.test", {"127.0.0.1"}, {}, true},
      {"rebind.test", {"::1", "::ffff:127.0.0.1", "0.0.0.0"}, {}, true},
      {"rebind.test", {"127.0.0.1", "192.0.2.1", "::1"}, {"192.0.2.1"}, false},
      {"site.test", {"192.0.2.1", "2001:db8::1"}, {"192.0.2.1", "2001:db8::1"}, false},
      {"site.test", {}, {}, false},  // nothing found is the lookup's own answer
      {"localhost", {"127.0.0.1", "::1"}, {"127.0.0.1", "::1"}, false},
      {"LocalHost.", {"127.0.0.1"}, {"127.0.0.1"}, false},
      {"localhost.test", {"127.0.0.1"}, {}, true},
      {"my.localhost", {"127.0.0.1"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + ::testing::PrintToString(c.found));
    std::vector<address> found;
    for (const std::string& ip : c.found) found.push_back(make_address(ip));
    Error err = DropThisMachine(c.host, found, std::identity());
    EXPECT_EQ(Texts(found), c.kept);
    if (c.refused) {
      EXPECT_TRUE(err.SameAs(ErrResolvesToThisMachine())) << err.Message();
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
  }
}

}  // namespace
}  // namespace corvane::transport
