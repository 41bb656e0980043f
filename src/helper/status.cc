#include "helper/status.h"

#include <chrono>

#include "core/context.h"
#include "helper/flag_set.h"
#include "helper/print.h"
#include "helper/run_to_completion.h"
#include "transport/direct/tcp.h"

namespace corvane::helper {

namespace {

// A proxy on loopback answers a connect at once; waiting longer only delays
// the parent application's decision.
constexpr auto kStatusDialLimit = std::chrono::milliseconds(500);

Task<bool> Accepts(std::string address) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kStatusDialLimit);
  // The listener may be named by any name of this machine.
  transport::TCPDialer dialer;
  dialer.RefuseNamesOfThisMachine = false;
  auto conn = co_await dialer.DialStream(ctx, std::move(address));
  cancel();
  if (!conn) co_return false;
  (*conn)->Close();
  co_return true;
}

}  // namespace

int statusCmd(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  FlagSet flags("status", err);
  std::string listen;
  flags.StringVar(&listen, "listen", "127.0.0.1:1088", "Address to check (host:port)");
  if (Error parse_error = flags.Parse(args)) return FlagExitStatus(parse_error);

  asio::io_context io;
  if (!RunToCompletion(io, Accepts(listen))) {
    Println(out, "NOT_RUNNING");
    return 1;
  }
  Println(out, "RUNNING");
  return 0;
}

}  // namespace corvane::helper
