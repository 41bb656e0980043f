#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/async_condition.h"
#include "support/run_task.h"
#include "transport/happy_eyeballs/dialer.h"
#include "transport/happy_eyeballs/race.h"
#include "transport/happy_eyeballs/scripted_dialer.h"
#include "transport/happy_eyeballs/scripted_lookups.h"

namespace corvane::testing {

// One dial and what surrounds it: the lookups the test answers, the base
// dialer's scripted attempts and the loop they all run on.
class Scene {
 public:
  static constexpr std::chrono::seconds kLimit{10};

  // Runs the test's script on the loop.
  void Run(Task<void> script) { RunTask(io, std::move(script), kLimit); }

  // Start a dial in a task of its own and return once it has asked for its
  // lookups: through the dialer, or the race alone with other delays.
  Task<void> StartDial(std::string address, Context ctx = Context::Background()) {
    Task<Result<transport::StreamConnPtr>> dial = dialer.DialStream(std::move(ctx), std::move(address));
    co_await Start(std::move(dial));
  }
  Task<void> StartRace(std::string host, std::string port, transport::happyEyeballsDelays delays) {
    Task<Result<transport::StreamConnPtr>> race = transport::raceHappyEyeballs(
        base.Dialer(), lookups.Resolve(), Context::Background(), std::move(host), std::move(port), delays);
    co_await Start(std::move(race));
  }

  Task<void> WaitForOutcome() {
    return changed_.WaitUntil([this] { return outcome.has_value(); });
  }

  // Whether everything left on the loop ends by itself.
  bool RunsDry() {
    io.restart();
    io.run_for(kLimit);
    return io.stopped();
  }

  ScriptedLookups lookups;
  ScriptedDialer base;
  transport::HappyEyeballsStreamDialer dialer{base.Dialer(), lookups.Resolve()};
  std::optional<Result<transport::StreamConnPtr>> outcome;

 private:
  Task<void> Start(Task<Result<transport::StreamConnPtr>> dial) {
    asio::co_spawn(io, std::move(dial), [this](std::exception_ptr failure, Result<transport::StreamConnPtr> result) {
      if (failure) ADD_FAILURE() << "the dial threw";
      outcome = std::move(result);
      changed_.NotifyAll();
    });
    co_await lookups.WaitForCall();
  }

  AsyncCondition changed_;

 public:
  // Last, so that it goes first: whatever still waits on it is destroyed
  // while the objects it waits on are there.
  asio::io_context io;
};

}  // namespace corvane::testing
