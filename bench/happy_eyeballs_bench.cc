// What the Happy Eyeballs race costs on its own: dialing a name whose two
// lookups answer at once, through a base that connects at once to the first
// address it is given, beside dialing that base directly. The difference is
// the lookup queue, the attempt task and the hand-over, per dial.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "support/memory_conn.h"
#include "transport/adaptors.h"
#include "transport/happy_eyeballs/dialer.h"
#include "transport/happy_eyeballs/parallel_resolve.h"

namespace corvane::transport {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::make_address;

Task<Result<StreamConnPtr>> ConnectAtOnce(Context, std::string) {
  co_return std::make_shared<testing::MemoryConn>(co_await asio::this_coro::executor, "", 1);
}

Task<Result<std::vector<address>>> Found(std::vector<address> ips) { co_return ips; }

// Runs one dial until nothing it started is left.
void Dial(benchmark::State& state, asio::io_context& io, const StreamDialer& dialer, const std::string& address) {
  bool connected = false;
  asio::co_spawn(io, dialer.DialStream(Context::Background(), address),
                 [&](std::exception_ptr, Result<StreamConnPtr> conn) { connected = conn.has_value(); });
  io.restart();
  io.run();
  if (!connected) state.SkipWithError("the dial failed");
}

void BM_DialDirect(benchmark::State& state) {
  asio::io_context io;
  FuncStreamDialer base(ConnectAtOnce);
  for (auto _ : state) Dial(state, io, base, "[2001:db8::1]:443");
}
BENCHMARK(BM_DialDirect);

void BM_DialRaced(benchmark::State& state) {
  asio::io_context io;
  auto aaaa = [](Context, std::string) { return Found({make_address("2001:db8::1")}); };
  auto a = [](Context, std::string) { return Found({make_address("192.0.2.1")}); };
  HappyEyeballsStreamDialer dialer(std::make_shared<FuncStreamDialer>(ConnectAtOnce),
                                   NewParallelHappyEyeballsResolveFunc({aaaa, a}));
  for (auto _ : state) Dial(state, io, dialer, "example.test:443");
}
BENCHMARK(BM_DialRaced);

}  // namespace
}  // namespace corvane::transport

BENCHMARK_MAIN();
