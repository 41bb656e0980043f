/*
 * Checks which SOCKS reply each kind of dial error leads to. The same cause is given bare, wrapped
 * in a message or converted from Boost, and has to give the same reply each time.
 */
#include "socksproxy/reply.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <cerrno>

#include "transport/lookup/this_machine.h"
#include "transport/socks5/reply_code.h"

namespace corvane::socksproxy {
namespace {

// An errno value in the system category, the form a failed system call takes; Boost's own codes go
// through FromBoost instead.
Error SystemError(int code) { return Error::FromCode(std::error_code(code, std::system_category())); }

TEST(ReplyFor, MapsTheKindOfFailure) {
  struct Case {
    const char* name;
    Error err;
    Reply reply;
  } cases[] = {
      {"refused", SystemError(ECONNREFUSED), Reply::kConnectionRefused},
      {"refused, wrapped", Errorf("dial tcp 10.0.0.1:443: {}", SystemError(ECONNREFUSED)), Reply::kConnectionRefused},
      {"refused, as Asio reports it", FromBoost(boost::asio::error::connection_refused), Reply::kConnectionRefused},
      {"network unreachable", SystemError(ENETUNREACH), Reply::kNetworkUnreachable},
      {"host unreachable", SystemError(EHOSTUNREACH), Reply::kHostUnreachable},
      {"name not found", FromBoost(boost::asio::error::host_not_found), Reply::kHostUnreachable},
      {"timed out", SystemError(ETIMEDOUT), Reply::kTimedOut},
      {"i/o timeout", ErrTimeout(), Reply::kTimedOut},
      {"deadline", Errorf("connect: {}", ErrDeadlineExceeded()), Reply::kTimedOut},
      {"upstream SOCKS5 refusal", Errorf("could not connect: {}", socks5::ErrConnectionNotAllowedByRuleset()),
       Reply::kNotAllowed},
      {"a name that leads back to this machine",
       Errorf("dial tcp rebind.test:80: {}", transport::ErrResolvesToThisMachine()), Reply::kNotAllowed},
      {"upstream SOCKS5 TTL expired", socks5::ErrTTLExpired(), Reply::kTimedOut},
      {"anything else", Error::New("failed to read salt"), Reply::kGeneralFailure},
  };
  // Wrapped errors must be recognised by their cause, not their text, and an unknown one falls
  // back to general failure. EXPECT lets the remaining rows run after a mismatch, with `name`
  // telling which row failed.
  for (const auto& c : cases) EXPECT_EQ(ReplyFor(c.err), c.reply) << c.name;
}

}  // namespace
}  // namespace corvane::socksproxy
