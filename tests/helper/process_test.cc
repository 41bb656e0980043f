/*
 * Exercises the child-process helpers with small shell scripts: RunProcess for a complete run
 * under a time limit, ChildProcess for a child that is read and signalled while it runs. Lines
 * taken with ReadLine are used up, and Wait returns the rest of the output along with how the
 * child ended.
 */
#include "support/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcessTest, CapturesEachStreamAndTheExitStatus) {
  ProcessOutcome outcome = RunProcess({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, 10s);
  EXPECT_EQ(outcome.out, "out\n");
  EXPECT_EQ(outcome.err, "err\n");
  EXPECT_EQ(outcome.exit_status, 3);
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_FALSE(outcome.timed_out);
}

TEST(ChildProcessTest, KillsAChildThatOutlivesTheLimit) {
  // With exec, sleep takes over the shell's own process, so the kill hits the sleeper and leaves
  // no grandchild behind.
  ProcessOutcome outcome = RunProcess({"/bin/sh", "-c", "echo started; exec sleep 60"}, 300ms);
  EXPECT_TRUE(outcome.timed_out);
  EXPECT_EQ(outcome.signal, SIGKILL);
  EXPECT_EQ(outcome.out, "started\n");
}

TEST(ChildProcessTest, ReadsLinesAsTheyComeThenSignals) {
  // One write, so the unread line is already here when the signal goes out.
  ChildProcess child({"/bin/sh", "-c", "printf 'first\\nsecond\\nrest\\n'; exec sleep 60"});
  EXPECT_EQ(child.ReadLine(10s), "first");
  EXPECT_EQ(child.ReadLine(10s), "second");
  child.Signal(SIGTERM);
  ProcessOutcome outcome = child.Wait(10s);
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.signal, SIGTERM);
  EXPECT_EQ(outcome.out, "rest\n");
}

TEST(ChildProcessTest, ReadLineGivesUpAtTheEndOfTheStream) {
  ChildProcess child({"/bin/sh", "-c", "printf partial"});
  // Text without a newline is not a line; it is kept for Wait.
  EXPECT_EQ(child.ReadLine(10s), std::nullopt);
  EXPECT_EQ(child.Wait(10s).out, "partial");
}

TEST(ChildProcessTest, FailsToStartAMissingProgram) {
  EXPECT_THROW(ChildProcess({"/nonexistent/program"}), std::system_error);
}

}  // namespace
}  // namespace corvane::testing
