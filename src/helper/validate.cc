/*
 * Checks an access key by using it: the key is parsed and judged first, then a dialer chain is
 * built from it and one connection is opened through the chain and closed again. validateCmd
 * handles flags and early refusals, then drives the Validate coroutine on an event loop of its
 * own. The command's exit status is what that coroutine returns.
 */
#include "helper/validate.h"

#include <chrono>

#include "config/provider_container.h"
#include "core/context.h"
#include "core/text.h"
#include "helper/access_key.h"
#include "helper/flag_set.h"
#include "helper/print.h"
#include "helper/run_to_completion.h"
#include "transport/address/address.h"

#ifndef CORVANE_VALIDATE_HOST
#error "CORVANE_VALIDATE_HOST must name the host that validate dials on port 443"
#endif

namespace corvane::helper {

namespace {

constexpr auto kDefaultValidateTimeout = std::chrono::seconds(6);

// Building and dialing share `ctx`, so its limit covers the whole check.
Task<int> Validate(Context ctx, std::string access_key, std::ostream& out, std::ostream& err) {
  auto providers = config::NewDefaultProviders();
  // A chain that cannot be built and a connection that fails both end in status 1; only the text
  // after "INVALID:" tells them apart.
  auto dialer = providers->NewStreamDialer(ctx, access_key);
  if (!dialer) {
    Println(err, "INVALID: cannot create dialer:", dialer.error());
    co_return 1;
  }
  // Connecting is the whole test: nothing is sent, so no server is bothered.
  auto conn = co_await (*dialer)->DialStream(ctx, transport::JoinHostPort(CORVANE_VALIDATE_HOST, "443"));
  if (!conn) {
    Println(err, "INVALID: cannot connect:", conn.error());
    co_return 1;
  }
  (*conn)->Close();
  Println(out, "VALID");
  co_return 0;
}

}  // namespace

int validateCmd(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  FlagSet flags("validate", err);
  std::string access_key;
  Duration timeout;
  flags.StringVar(&access_key, "access-key", "", "Corvane access key (e.g., ss://...) or transport string");
  flags.DurationVar(&timeout, "timeout", kDefaultValidateTimeout, "Validation timeout");
  if (Error parse_error = flags.Parse(args)) return FlagExitStatus(parse_error);

  // Trimming is for this test alone: a key of blanks counts as missing and gives 2, while any
  // other key is passed on untrimmed.
  if (TrimSpace(access_key).empty()) {
    Println(err, "error: --access-key is required");
    return 2;
  }
  if (Error rejected = validateAccessKey(access_key)) {
    Println(err, "INVALID:", rejected);
    return 1;
  }

  asio::io_context io;
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
  int status = RunToCompletion(io, Validate(ctx, access_key, out, err));
  cancel();
  return status;
}

}  // namespace corvane::helper
