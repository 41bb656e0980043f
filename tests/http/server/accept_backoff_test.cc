/*
 * Feeds made-up accept errors to AcceptBackoff and checks the pauses it returns and the lines it
 * writes to a string stream. Failed() opens or extends a run; End() or the destructor closes it
 * with a count. Text stays in the stream until a test clears it.
 */
#include "http/server/accept_backoff.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace corvane::http {
namespace {

using namespace std::chrono_literals;

TEST(AcceptBackoffTest, PausesTwiceAsLongEachTimeUpToASecondAndTellsTheRunAtItsStartAndEnd) {
  const auto no_files = make_error_code(boost::system::errc::too_many_files_open);
  std::ostringstream log;
  AcceptBackoff backoff(log, "http");
  backoff.End();
  EXPECT_EQ(log.str(), "") << "no failures, nothing to tell";

  std::vector<Clock::duration> pauses;
  for (int i = 0; i < 10; ++i) pauses.push_back(backoff.Failed(no_files));
  // Doubling from 5ms gives 640ms at the eighth failure; the ninth would be 1280ms, so it is held
  // at 1s.
  EXPECT_EQ(pauses, (std::vector<Clock::duration>{5ms, 10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1s, 1s}));
  EXPECT_EQ(log.str(), "http: Accept error: Too many open files; retrying\n")
      << "the first failure is told at once, the rest only counted while the run goes on";
  log.str("");
  backoff.End();
  EXPECT_EQ(log.str(), "http: Accept error: Too many open files (10 in a row)\n");

  // The next run starts again from the shortest pause and counts afresh.
  log.str("");
  EXPECT_EQ(backoff.Failed(make_error_code(boost::system::errc::too_many_files_open_in_system)), 5ms);
  // A different error continues the same run: the pause doubles, and the closing line still names
  // the first error.
  EXPECT_EQ(backoff.Failed(no_files), 10ms);
  backoff.End();
  // The run is already closed, so this second call must add no line.
  backoff.End();
  EXPECT_EQ(log.str(),
            "http: Accept error: Too many open files in system; retrying\n"
            "http: Accept error: Too many open files in system (2 in a row)\n");
}

TEST(AcceptBackoffTest, ARunStillGoingWhenTheLoopStopsIsCounted) {
  const auto no_files = make_error_code(boost::system::errc::too_many_files_open);
  std::ostringstream log;
  {
    // The inner scope destroys backoff before the log is read, while the stream it writes to is
    // still alive.
    AcceptBackoff backoff(log, "http");
    backoff.Failed(no_files);
    EXPECT_EQ(log.str(), "http: Accept error: Too many open files; retrying\n");
    backoff.Failed(no_files);
  }
  EXPECT_EQ(log.str(),
            "http: Accept error: Too many open files; retrying\n"
            "http: Accept error: Too many open files (2 in a row)\n");
}

}  // namespace
}  // namespace corvane::http
