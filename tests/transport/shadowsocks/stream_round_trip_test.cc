/*
 * Pushes random sequences of writer operations into an in-memory stream, then reads that stream
 * back through a Reader built from the same key and compares the bytes. Eight rounds run for each
 * cipher name, all drawing from one random generator. Even rounds drain the Reader with Read,
 * which must finish with ErrEOF; odd rounds use WriteTo, which must finish without an error.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "core/fake_io.h"
#include "support/run_task.h"
#include "transport/shadowsocks/stream.h"
#include "wire.h"

namespace corvane::shadowsocks {
namespace {

using corvane::testing::AsBytes;
using corvane::testing::FakeReader;
using corvane::testing::FakeWriter;
using corvane::testing::RunTask;
using testing::Pattern;

class RoundTripTest : public ::testing::TestWithParam<const char*> {
 protected:
  asio::io_context io_;
};

// Random mixes of Write, LazyWrite and Flush come out of a Reader as the same
// bytes, whatever the sizes and however the raw stream splits them.
TEST_P(RoundTripTest, RandomWritesReadBackIntact) {
  auto key = NewEncryptionKey(GetParam(), "round trip");
  ASSERT_TRUE(key) << key.error().Message();
  // The fixed seed makes a failing round repeatable with the same standard library. All draws
  // share this generator, so adding or removing one shifts those after it.
  std::mt19937 random(20240611);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    auto wire = std::make_shared<FakeWriter>();
    auto writer = NewWriter(wire, *key);
    std::string sent;
    for (int op = 0; op < 12; ++op) {
      std::string data = Pattern(std::uniform_int_distribution<size_t>(0, 40000)(random), static_cast<uint8_t>(op));
      switch (random() % 3) {
        case 0: {
          IoResult r = RunTask(io_, writer->Write(AsBytes(data)));
          ASSERT_FALSE(r.err) << r.err.Message();
          ASSERT_EQ(r.n, data.size());
          break;
        }
        case 1: {
          IoResult r = RunTask(io_, writer->LazyWrite(AsBytes(data)));
          ASSERT_FALSE(r.err) << r.err.Message();
          ASSERT_EQ(r.n, data.size());
          break;
        }
        default: {
          Error err = RunTask(io_, writer->Flush());
          ASSERT_FALSE(err) << err.Message();
          // This op sent none of its data, so it is emptied before the append to sent below.
          data.clear();
        }
      }
      sent += data;
    }
    // LazyWrite can leave a partial chunk queued; without this flush the tail of sent would not
    // reach the wire.
    ASSERT_FALSE(RunTask(io_, writer->Flush()));

    size_t piece = std::uniform_int_distribution<size_t>(1, 20000)(random);
    auto reader = NewReader(std::make_shared<FakeReader>(wire->received, piece), *key);
    std::string received;
    if (round % 2 == 0) {
      for (;;) {
        std::string buffer(std::uniform_int_distribution<size_t>(1, 20000)(random), '\0');
        IoResult r = RunTask(io_, reader->Read(Bytes(reinterpret_cast<uint8_t*>(buffer.data()), buffer.size())));
        // Bytes are taken before the error is looked at, so data returned together with an error
        // still counts.
        received.append(buffer, 0, r.n);
        if (r.err) {
          ASSERT_TRUE(r.err.SameAs(ErrEOF())) << r.err.Message();
          break;
        }
      }
    } else {
      FakeWriter destination;
      CopyResult copied = RunTask(io_, reader->WriteTo(destination));
      ASSERT_FALSE(copied.err) << copied.err.Message();
      ASSERT_EQ(copied.n, static_cast<int64_t>(sent.size()));
      received = destination.received;
    }
    ASSERT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
  }
}

INSTANTIATE_TEST_SUITE_P(Ciphers, RoundTripTest,
                         ::testing::Values("chacha20-ietf-poly1305", "aes-256-gcm", "aes-192-gcm", "aes-128-gcm"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names: aes-256-gcm becomes aes256gcm.
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace corvane::shadowsocks
