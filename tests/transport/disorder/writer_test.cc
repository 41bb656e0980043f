#include "transport/disorder/writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fake_io.h"
#include "support/pieces_reader.h"
#include "support/run_task.h"

namespace corvane::disorder {
namespace {

using corvane::testing::AsBytes;
using corvane::testing::AsString;
using corvane::testing::PiecesReader;
using corvane::testing::RunTask;

// What the writer did, in order: "get", "set N", and "write DATA @H" for a
// write that went out while the hop limit was H.
using Log = std::vector<std::string>;

// Hop-limit options of a pretend socket. Each failure happens once.
class FakeOptions final : public TCPOptions {
 public:
  explicit FakeOptions(Log& log) : log_(log) {}

  Result<int> HopLimit() override {
    log_.push_back("get");
    if (Error err = std::exchange(getFailure, {})) return Fail(err);
    return hopLimit;
  }
  Error SetHopLimit(int value) override {
    log_.push_back("set " + std::to_string(value));
    Error& failure = value == 1 ? lowerFailure : restoreFailure;
    if (Error err = std::exchange(failure, {})) return err;
    hopLimit = value;
    return {};
  }

  int hopLimit = 128;
  Error getFailure;
  Error lowerFailure;
  Error restoreFailure;

 private:
  Log& log_;
};

// The socket's writes. A failing write takes one byte and reports `failure`.
// Like the TCP connection it can drain a reader itself ("copy" in the log).
class LoggingWriter final : public Writer, public ReaderFrom {
 public:
  LoggingWriter(Log& log, const FakeOptions& options) : log_(log), options_(options) {}

  Task<IoResult> Write(ConstBytes data) override {
    log_.push_back("write " + AsString(data) + " @" + std::to_string(options_.hopLimit));
    if (Error err = std::exchange(failure, {})) co_return IoResult{1, err};
    co_return IoResult{data.size(), {}};
  }

  Task<CopyResult> ReadFrom(Reader& source) override {
    log_.push_back("copy");
    co_return co_await CopyBuffer(*this, source);
  }

  Error failure;

 private:
  Log& log_;
  const FakeOptions& options_;
};

class DisorderWriterTest : public ::testing::Test {
 protected:
  void MakeWriter(int64_t writesToDisorder) {
    writer = std::make_shared<disorderWriter>(socket, options, writesToDisorder);
  }
  IoResult Write(std::string_view data) { return RunTask(io, writer->Write(AsBytes(data))); }

  asio::io_context io;
  Log log;
  std::shared_ptr<FakeOptions> options = std::make_shared<FakeOptions>(log);
  std::shared_ptr<LoggingWriter> socket = std::make_shared<LoggingWriter>(log, *options);
  std::shared_ptr<disorderWriter> writer;
};

TEST_F(DisorderWriterTest, OnlyTheChosenWriteLeavesWithHopLimitOne) {
  struct Case {
    int64_t writesToDisorder;
    Log expected;
  };
  const Case cases[] = {
      {0, {"get", "set 1", "write aa @1", "set 128", "write bb @128", "write cc @128", "write dd @128"}},
      {1, {"write aa @128", "get", "set 1", "write bb @1", "set 128", "write cc @128", "write dd @128"}},
      {2, {"write aa @128", "write bb @128", "get", "set 1", "write cc @1", "set 128", "write dd @128"}},
      {4, {"write aa @128", "write bb @128", "write cc @128", "write dd @128"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writesToDisorder);
    log.clear();
    MakeWriter(c.writesToDisorder);
    for (std::string_view data : {"aa", "bb", "cc", "dd"}) {
      IoResult written = Write(data);
      EXPECT_EQ(written.n, 2u);
      EXPECT_FALSE(written.err) << written.err.Message();
    }
    EXPECT_EQ(log, c.expected);
  }
}

TEST_F(DisorderWriterTest, FailuresAroundTheChosenWrite) {
  const Error cause = Error::New("protocol not available");
  const Error broken = Error::New("broken pipe");
  struct Case {
    std::string name;
    Error FakeOptions::*optionFailure;  // or none
    bool writeFails;
    size_t n;  // of the first write
    std::string error;
    Log expected;
  };
  const Case cases[] = {
      // Nothing is written and the turn is not used up: the next write is
      // the chosen one.
      {"reading the hop limit fails",
       &FakeOptions::getFailure,
       false,
       0,
       "failed to get the hop limit: protocol not available",
       {"get", "get", "set 1", "write bb @1", "set 128"}},
      {"lowering it fails",
       &FakeOptions::lowerFailure,
       false,
       0,
       "failed to set the hop limit to 1: protocol not available",
       {"get", "set 1", "get", "set 1", "write bb @1", "set 128"}},
      // The write went out; its count stands, the error is the restore's.
      // The socket keeps hop limit 1, but the turn is over.
      {"restoring it fails",
       &FakeOptions::restoreFailure,
       false,
       2,
       "failed to set the hop limit 128: protocol not available",
       {"get", "set 1", "write aa @1", "set 128", "write bb @1"}},
      {"restoring it fails after the write failed",
       &FakeOptions::restoreFailure,
       true,
       1,
       "failed to set the hop limit 128: protocol not available",
       {"get", "set 1", "write aa @1", "set 128", "write bb @1"}},
      // A failed write used up the turn all the same.
      {"the write fails", nullptr, true, 1, "broken pipe", {"get", "set 1", "write aa @1", "set 128", "write bb @128"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    options = std::make_shared<FakeOptions>(log);
    socket = std::make_shared<LoggingWriter>(log, *options);
    if (c.optionFailure) (*options).*c.optionFailure = cause;
    if (c.writeFails) socket->failure = broken;
    MakeWriter(0);

    IoResult first = Write("aa");
    EXPECT_EQ(first.n, c.n);
    ASSERT_TRUE(first.err);
    EXPECT_EQ(first.err.Message(), c.error);
    EXPECT_TRUE(Is(first.err, c.optionFailure ? cause : broken)) << "the cause is not wrapped";
    EXPECT_FALSE(Write("bb").err);
    EXPECT_EQ(log, c.expected);
  }
}

// A copy into the writer counts each read of the source as one write, as
// the generic copy would make them, and hands the rest of the source to the
// socket's own copy once the chosen write is out.
TEST_F(DisorderWriterTest, ACopyCountsItsChunksUpToTheChosenWriteOnly) {
  struct Case {
    int64_t writesToDisorder;
    Log expected;
  };
  const Case cases[] = {
      {0, {"get", "set 1", "write aa @1", "set 128", "copy", "write bb @128", "write cc @128"}},
      {1, {"write aa @128", "get", "set 1", "write bb @1", "set 128", "copy", "write cc @128"}},
      // The source ends before the count is up: the socket's copy never runs.
      {3, {"write aa @128", "write bb @128", "write cc @128"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writesToDisorder);
    log.clear();
    MakeWriter(c.writesToDisorder);
    PiecesReader source({"aa", "bb", "cc"});
    CopyResult copied = RunTask(io, writer->ReadFrom(source));
    EXPECT_FALSE(copied.err) << copied.err.Message();
    EXPECT_EQ(copied.n, 6);
    EXPECT_EQ(log, c.expected);
  }
}

TEST_F(DisorderWriterTest, ACopyEndsWhereTheChosenWriteFails) {
  const Error broken = Error::New("broken pipe");
  socket->failure = broken;
  MakeWriter(0);
  PiecesReader source({"aa", "bb"});
  CopyResult copied = RunTask(io, writer->ReadFrom(source));
  EXPECT_TRUE(copied.err.SameAs(broken)) << copied.err.Message();
  EXPECT_EQ(copied.n, 1);
  EXPECT_EQ(log, (Log{"get", "set 1", "write aa @1", "set 128"}));
}

}  // namespace
}  // namespace corvane::disorder
