/*
 * Checks the sending half of the stream: how bytes are cut into sealed chunks, how many writes
 * carry them, when the salt is made and sent, and how errors and counts come back. The fixture
 * joins a Writer to an in-memory sink and a salt generator with a known salt, and decodes the wire
 * with a separately created key. Most tests drive one call at a time through RunTask. The last two
 * interleave coroutines instead, using readers and writers that stop at an event so that a Flush
 * lands in the middle of a ReadFrom.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/fake_io.h"
#include "event.h"
#include "support/pieces_reader.h"
#include "support/run_task.h"
#include "transport/shadowsocks/nonce.h"
#include "transport/shadowsocks/stream.h"
#include "wire.h"

namespace corvane::shadowsocks {
namespace {

using corvane::testing::AsBytes;
using corvane::testing::CallLog;
using corvane::testing::FakeWaitingReader;
using corvane::testing::FakeReader;
using corvane::testing::FakeWriter;
using corvane::testing::PiecesReader;
using corvane::testing::RunTask;
using testing::DecodedStream;
using testing::DecodeStream;
using testing::Event;
using testing::FixedSalt;
using testing::Pattern;

using Sizes = std::vector<size_t>;

// Salt length for the cipher the fixture uses. The size sums below count it once per stream, ahead
// of the first chunk.
constexpr size_t kSaltSize = 32;

// Fills the fixed test salt; can be told to fail its first calls.
class ScriptedSaltGenerator final : public SaltGenerator {
 public:
  // The call is counted before the comparison, so failures = 2 makes calls 1 and 2 fail and call 3
  // succeed. On failure the salt buffer is left untouched.
  Error GetSalt(Bytes salt) const override {
    ++calls;
    if (calls <= failures) return failure;
    std::vector<uint8_t> fixed = FixedSalt(salt.size());
    std::copy(fixed.begin(), fixed.end(), salt.begin());
    return {};
  }

  // Mutable because GetSalt is const in the interface, yet the tests need to see how often the
  // writer asked for a salt.
  mutable int calls = 0;
  int failures = 0;
  Error failure = Error::New("entropy source unavailable");
};

// Copies what it is given into the caller's buffer straight away, then
// waits for `release` before reporting it: the bytes sit in the writer's
// buffer while other coroutines run.
class GateReader final : public corvane::Reader {
 public:
  GateReader(const asio::any_io_executor& executor, std::string data)
      : entered(executor), release(executor), data_(std::move(data)) {}

  // Serves a single read. Data that does not fit in that first buffer is dropped, since the next
  // read already reports ErrEOF, so a test must size its data to the room the writer offers.
  Task<IoResult> Read(Bytes buffer) override {
    if (served_) co_return IoResult{0, ErrEOF()};
    served_ = true;
    size_t n = std::min(buffer.size(), data_.size());
    std::copy_n(data_.begin(), n, buffer.begin());
    entered.Set();
    co_await release.Wait();
    co_return IoResult{n, {}};
  }

  // Read sets entered once the bytes are in the buffer; the test sets release to let that read
  // return.
  Event entered;
  Event release;

 private:
  std::string data_;
  bool served_ = false;
};

// Holds its first write until `release`; records whether writes overlapped.
class GatedWriter final : public corvane::Writer {
 public:
  explicit GatedWriter(const asio::any_io_executor& executor) : entered(executor), release(executor) {}

  // Counts itself active across the wait, so a second write that starts before the first one ends
  // raises max_active to 2. The test sets release once but expects two writes to finish, so it
  // relies on the event staying set.
  Task<IoResult> Write(ConstBytes data) override {
    max_active = std::max(max_active, ++active);
    // Copied before the wait, so received holds the bytes as they were when the write began, even
    // if the caller's buffer changes meanwhile.
    std::string copy(data.begin(), data.end());
    entered.Set();
    co_await release.Wait();
    received += copy;
    --active;
    co_return IoResult{data.size(), {}};
  }

  Event entered;
  Event release;
  std::string received;
  int active = 0;
  int max_active = 0;
};

// Meant to be spawned detached. It holds only references, so the spawner must keep all four
// objects alive until done is set; result is assigned before that and may be read afterwards.
Task<void> ReadFromThenSet(Writer& writer, corvane::Reader& source, CopyResult& result, Event& done) {
  result = co_await writer.ReadFrom(source);
  done.Set();
}

Task<void> FlushThenSet(Writer& writer, Event& done) {
  // EXPECT rather than ASSERT here: a fatal assertion expands to a plain return, which a coroutine
  // does not allow. Done is set even after a failure, so the waiting scenario does not hang.
  Error err = co_await writer.Flush();
  EXPECT_FALSE(err) << err.Message();
  done.Set();
}

class WriterTest : public ::testing::Test {
 protected:
  // Both keys come from the same password under two names of the cipher. Decoding works only if
  // the two names lead to the same key material.
  void SetUp() override {
    auto key = NewEncryptionKey("chacha20-ietf-poly1305", "writer test");
    ASSERT_TRUE(key);
    key_ = *key;
    // The peer decodes with a key of its own.
    auto peer_key = NewEncryptionKey("AEAD_CHACHA20_POLY1305", "writer test");
    ASSERT_TRUE(peer_key);
    peer_key_ = *peer_key;
    Reset(std::make_shared<FakeWriter>());
  }

  // Starts a fresh stream on the given sink. The generator is new too, so its call count begins at
  // 0, and it is installed before the first write because that is when the writer asks for its
  // salt.
  void Reset(std::shared_ptr<corvane::Writer> sink) {
    sink_ = std::move(sink);
    salt_generator_ = std::make_shared<ScriptedSaltGenerator>();
    writer_ = NewWriter(sink_, key_);
    writer_->SetSaltGenerator(salt_generator_);
  }

  // Valid only while the sink is a FakeWriter. A test that passes another type to Reset must keep
  // its own pointer and hand the bytes to Decoded(wire).
  FakeWriter& Sink() { return static_cast<FakeWriter&>(*sink_); }

  IoResult Write(const std::string& data) { return RunTask(io_, writer_->Write(AsBytes(data))); }
  IoResult LazyWrite(const std::string& data) { return RunTask(io_, writer_->LazyWrite(AsBytes(data))); }
  Error Flush() { return RunTask(io_, writer_->Flush()); }
  CopyResult ReadFrom(corvane::Reader& source) { return RunTask(io_, writer_->ReadFrom(source)); }

  // Decodes the wire from its first byte on each call, so it can be called again as the stream
  // grows, and checks the salt each time.
  DecodedStream Decoded(const std::string& wire) {
    DecodedStream decoded = DecodeStream(*peer_key_, wire);
    EXPECT_EQ(decoded.salt, FixedSalt(kSaltSize)) << "the salt comes first";
    return decoded;
  }
  DecodedStream Decoded() { return Decoded(Sink().received); }

  asio::io_context io_;
  EncryptionKeyPtr key_;
  EncryptionKeyPtr peer_key_;
  std::shared_ptr<corvane::Writer> sink_;
  std::shared_ptr<ScriptedSaltGenerator> salt_generator_;
  std::shared_ptr<Writer> writer_;
};

TEST_F(WriterTest, WriteOfNothingInitialisesButSendsNothing) {
  IoResult result = Write("");
  EXPECT_EQ(result.n, 0u);
  EXPECT_FALSE(result.err) << result.err.Message();
  // The empty write already fetched the salt, but the writer holds it back until there is a chunk
  // to send with it.
  EXPECT_EQ(salt_generator_->calls, 1);
  EXPECT_EQ(Sink().writes, 0);

  // The salt still goes out, once, in front of the first real chunk.
  EXPECT_FALSE(Write("abc").err);
  EXPECT_EQ(salt_generator_->calls, 1);
  EXPECT_EQ(Decoded().chunks, std::vector<std::string>{"abc"});
}

// Write seals full chunks and sends up to four per write of the stream, as
// many bytes as fit in 64 KiB with the salt and the chunks' overhead.
TEST_F(WriterTest, WriteSplitsIntoFullChunksSentFourAtATime) {
  struct Case {
    size_t size;
    Sizes chunks;
    int writes;
  };
  // Each chunk carries at most 16383 bytes and costs 34 more: a 2-byte length and two 16-byte
  // tags. The first write therefore holds 65536 - 32 - 4 * 34 = 65368 payload bytes, that is 3 *
  // 16383 + 16219. One byte more needs a fifth chunk and a second write.
  const Case cases[] = {
      {1, {1}, 1},
      {16383, {16383}, 1},
      {16384, {16383, 1}, 1},
      {40000, {16383, 16383, 7234}, 1},
      {65368, {16383, 16383, 16383, 16219}, 1},
      {65369, {16383, 16383, 16383, 16219, 1}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Reset(std::make_shared<FakeWriter>());
    const std::string data = Pattern(c.size);

    IoResult result = Write(data);

    EXPECT_FALSE(result.err) << result.err.Message();
    EXPECT_EQ(result.n, c.size);
    DecodedStream decoded = Decoded();
    EXPECT_EQ(decoded.ChunkSizes(), c.chunks);
    EXPECT_EQ(decoded.Payload(), data);
    EXPECT_EQ(Sink().writes, c.writes) << "the salt rides with the first chunk";
  }
}

TEST_F(WriterTest, SaltIsSentOnceAcrossWrites) {
  ASSERT_FALSE(Write("first").err);
  size_t after_first = Sink().received.size();
  // Salt, sealed length and sealed payload: 32 + 18 + 21 = 71 bytes. The second write adds only 18
  // + 22 = 40, which leaves no room for another salt.
  EXPECT_EQ(after_first, kSaltSize + (2 + 16) + (5 + 16));
  ASSERT_FALSE(Write("second").err);
  EXPECT_EQ(Sink().received.size() - after_first, (2 + 16) + (6 + 16));
  EXPECT_EQ(Decoded().chunks, (std::vector<std::string>{"first", "second"}));
}

TEST_F(WriterTest, LazyWriteSendsOnlyFullChunksAndFlushSendsTheRest) {
  const std::string data = Pattern(20000);

  IoResult result = LazyWrite(data);

  EXPECT_FALSE(result.err) << result.err.Message();
  EXPECT_EQ(result.n, 20000u);
  // 20000 bytes fill one chunk of 16383, which goes out at once; the other 3617 stay queued until
  // the flush.
  EXPECT_EQ(Decoded().ChunkSizes(), Sizes{16383});

  EXPECT_FALSE(Flush());
  DecodedStream decoded = Decoded();
  EXPECT_EQ(decoded.ChunkSizes(), (Sizes{16383, 3617}));
  EXPECT_EQ(decoded.Payload(), data);

  // Nothing is left to send.
  EXPECT_FALSE(Flush());
  EXPECT_EQ(Sink().writes, 2);
}

TEST_F(WriterTest, FlushWithNothingQueuedSendsNothing) {
  EXPECT_FALSE(Flush());
  EXPECT_EQ(salt_generator_->calls, 0) << "Flush does not initialise";
  ASSERT_FALSE(Write("data").err);
  EXPECT_FALSE(Flush());
  EXPECT_EQ(Sink().writes, 1);
}

TEST_F(WriterTest, LazyDataSharesTheFirstChunkUnlessFlushedFirst) {
  struct Case {
    const char* name;
    bool flush_between;
    Sizes chunks;
    int writes;
  };
  // Without a flush the 7 queued bytes and the 100 new ones are sealed as one chunk of 107. With
  // it the address leaves on its own, at the price of a second write.
  const Case cases[] = {
      {"merged", false, {107}, 1},
      {"flushed first", true, {7, 100}, 2},
  };
  const std::string address = Pattern(7, 1);
  const std::string data = Pattern(100, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(std::make_shared<FakeWriter>());

    ASSERT_FALSE(LazyWrite(address).err);
    EXPECT_EQ(Sink().writes, 0);
    if (c.flush_between) {
      ASSERT_FALSE(Flush());
    }
    IoResult result = Write(data);

    EXPECT_FALSE(result.err) << result.err.Message();
    EXPECT_EQ(result.n, 100u) << "the count is the caller's bytes only";
    DecodedStream decoded = Decoded();
    EXPECT_EQ(decoded.ChunkSizes(), c.chunks);
    EXPECT_EQ(decoded.Payload(), address + data);
    EXPECT_EQ(Sink().writes, c.writes);
  }
}

TEST_F(WriterTest, FirstReadAfterLazyWriteFillsOnlyTheRestOfTheChunk) {
  const std::string address = Pattern(10, 1);
  const std::string data = Pattern(20000, 2);
  FakeReader source(data);
  ASSERT_FALSE(LazyWrite(address).err);

  CopyResult result = ReadFrom(source);

  EXPECT_FALSE(result.err) << result.err.Message();
  EXPECT_EQ(result.n, 20000);
  ASSERT_FALSE(source.buffer_sizes.empty());
  // The queued address already takes up 10 bytes of the chunk, so the source is offered 16373. The
  // first chunk is then full and holds the address followed by the start of the data.
  EXPECT_EQ(source.buffer_sizes[0], 16383u - 10);
  DecodedStream decoded = Decoded();
  ASSERT_FALSE(decoded.chunks.empty());
  EXPECT_EQ(decoded.chunks[0], address + data.substr(0, 16373));
  EXPECT_EQ(decoded.Payload(), address + data);
}

// A source that keeps filling the small buffer is read four chunks at a
// time, each read sealed and sent in one write of 64 KiB, until a read comes back
// short of that: then the copy waits in the small buffer again.
TEST_F(WriterTest, ReadFromReadsInBurstsWhileTheSourceKeepsUp) {
  constexpr size_t kSmall = 2048;
  // Payload that fits in 64 KiB beside the salt and the overhead of four chunks: 65368 bytes. The
  // later bursts have the same size although the salt has gone out by then.
  constexpr size_t kBurst = 65536 - 32 - 4 * 34;
  const Sizes burst_chunks = {16383, 16383, 16383, 16219};
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    Sizes reads;
    Sizes chunks;
    int writes;
  };
  auto concat = [](std::initializer_list<Sizes> parts) {
    Sizes all;
    for (const Sizes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  // The reads column includes the one that meets the end of the source. In the third case 2048
  // bytes fill the small buffer, two bursts of 65368 come back full and a third returns 100. That
  // short read sends the copy back to the small buffer, where it finds the end: five reads, four
  // writes.
  const Case cases[] = {
      {"trickle", {"abc", "de"}, {kSmall, kSmall, kSmall}, {3, 2}, 2},
      {"one small buffer exactly", {Pattern(kSmall)}, {kSmall, kBurst}, {kSmall}, 1},
      {"stream, then a short read",
       {Pattern(kSmall + 2 * kBurst + 100)},
       {kSmall, kBurst, kBurst, kBurst, kSmall},
       concat({{kSmall}, burst_chunks, burst_chunks, {100}}),
       4},
      {"stream, then an idle spell, then more",
       {Pattern(kSmall + kBurst), Pattern(10), Pattern(kSmall)},
       {kSmall, kBurst, kBurst, kSmall, kBurst},
       concat({{kSmall}, burst_chunks, {10, kSmall}}),
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(std::make_shared<FakeWriter>());
    std::string data;
    for (const std::string& piece : c.pieces) data += piece;
    PiecesReader source(c.pieces);

    CopyResult result = ReadFrom(source);

    EXPECT_FALSE(result.err) << result.err.Message();
    EXPECT_EQ(result.n, static_cast<int64_t>(data.size()));
    EXPECT_EQ(source.buffer_sizes, c.reads);
    DecodedStream decoded = Decoded();
    EXPECT_EQ(decoded.ChunkSizes(), c.chunks);
    EXPECT_TRUE(decoded.Payload() == data);
    EXPECT_EQ(Sink().writes, c.writes);
  }
}

TEST_F(WriterTest, ReadFromMakesOneChunkPerSourceRead) {
  const std::string data = Pattern(3500);
  // The source hands out at most 1000 bytes per read, and short reads are sealed as they come
  // instead of being gathered: 3500 bytes give three chunks of 1000 and one of 500.
  FakeReader source(data, 1000);

  CopyResult result = ReadFrom(source);

  EXPECT_FALSE(result.err) << result.err.Message();
  EXPECT_EQ(result.n, 3500);
  EXPECT_EQ(Decoded().ChunkSizes(), (Sizes{1000, 1000, 1000, 500}));
}

// An idle connection holds no buffer where its source can be waited on:
// each read that follows a short one is preceded by a wait, while a source
// that fills its reads is read on without one.
TEST_F(WriterTest, ReadFromWaitsOnASourceThatCanWaitBeforeEachIdleRead) {
  struct Case {
    const char* name;
    size_t size;
    size_t chunk;
    CallLog calls;
    // In the second case the first read fills the 2048-byte buffer, so the burst read follows with
    // no wait and gets the other 2952. That is short of a burst, so a wait comes before the read
    // that finds the end.
    Sizes chunks;
  } cases[] = {
      {"short reads", 2500, 1000, {"wait", "read", "wait", "read", "wait", "read", "wait", "read"}, {1000, 1000, 500}},
      {"a full read, then a burst", 5000, SIZE_MAX, {"wait", "read", "read", "wait", "read"}, {2048, 2952}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(std::make_shared<FakeWriter>());
    const std::string data = Pattern(c.size);
    CallLog calls;
    FakeWaitingReader source(data, c.chunk, calls);

    CopyResult result = ReadFrom(source);

    EXPECT_FALSE(result.err) << result.err.Message();
    EXPECT_EQ(result.n, static_cast<int64_t>(c.size));
    EXPECT_EQ(calls, c.calls);
    DecodedStream decoded = Decoded();
    EXPECT_EQ(decoded.ChunkSizes(), c.chunks);
    EXPECT_EQ(decoded.Payload(), data);
  }
}

TEST_F(WriterTest, ReadFromEndsWithAFailedWaitAsWithAFailedRead) {
  const Error broken = Error::New("connection reset");
  CallLog calls;
  FakeWaitingReader source(Pattern(100), SIZE_MAX, calls);
  source.wait_error = broken;

  CopyResult result = ReadFrom(source);

  EXPECT_EQ(result.n, 0);
  EXPECT_EQ(result.err.Message(), "failed to read payload: connection reset");
  EXPECT_TRUE(Is(result.err, broken));
  // The failed wait ends the copy before a read is tried, and the salt is not sent either, as the
  // empty sink shows.
  EXPECT_EQ(calls, CallLog{"wait"});
  EXPECT_EQ(Sink().received, "");
}

TEST_F(WriterTest, ReadFromWrapsSourceErrorsAndKeepsTheCount) {
  const Error broken = Error::New("connection reset");
  FakeReader source(Pattern(1500), 1000);
  // Ends the source with an error other than ErrEOF. The 1000 and 500 bytes read before it are
  // still sealed, sent and counted.
  source.end = broken;

  CopyResult result = ReadFrom(source);

  EXPECT_EQ(result.n, 1500);
  EXPECT_EQ(result.err.Message(), "failed to read payload: connection reset");
  EXPECT_TRUE(Is(result.err, broken));
  EXPECT_EQ(Decoded().ChunkSizes(), (Sizes{1000, 500}));
}

// A failed write of the underlying stream: LazyWrite and Flush pass the
// error up as it came, Write (through ReadFrom) wraps it.
TEST_F(WriterTest, UnderlyingWriteFailures) {
  const Error broken = Error::New("broken pipe");
  // With a limit of 0 the sink fails from its first write, so each case below meets the error on
  // the first chunk it sends.
  auto failing_sink = [&] {
    auto sink = std::make_shared<FakeWriter>();
    sink->limit = 0;
    sink->fail = broken;
    return sink;
  };

  Reset(failing_sink());
  IoResult written = Write("hello");
  EXPECT_EQ(written.err.Message(), "failed to read payload: broken pipe");
  EXPECT_TRUE(Is(written.err, broken));
  EXPECT_EQ(written.n, 5u) << "the count is what was taken from the caller";

  Reset(failing_sink());
  // One byte more than a full chunk. The first 16383 bytes are taken and their write fails; the
  // last byte is never taken, hence the count below.
  IoResult lazy = LazyWrite(Pattern(16384));
  EXPECT_TRUE(lazy.err.SameAs(broken));
  EXPECT_EQ(lazy.n, 16383u) << "the total includes the failed chunk";

  Reset(failing_sink());
  // Three bytes do not fill a chunk, so LazyWrite only queues them and succeeds; the error shows
  // up at the flush.
  ASSERT_FALSE(LazyWrite("abc").err);
  EXPECT_TRUE(Flush().SameAs(broken));
}

TEST_F(WriterTest, FailedSaltGenerationLeavesTheWriterUninitialised) {
  // One failure for the LazyWrite and one for the Write below. Neither may accept bytes: the
  // single "abc" decoded at the end shows that the failed calls queued nothing.
  salt_generator_->failures = 2;

  IoResult lazy = LazyWrite("abc");
  EXPECT_EQ(lazy.n, 0u);
  EXPECT_EQ(lazy.err.Message(), "failed to generate salt: entropy source unavailable");
  EXPECT_TRUE(Is(lazy.err, salt_generator_->failure));

  IoResult written = Write("abc");
  EXPECT_EQ(written.n, 0u);
  EXPECT_EQ(written.err.Message(), "failed to generate salt: entropy source unavailable");
  EXPECT_EQ(Sink().writes, 0);

  // The next call starts over with a new salt.
  IoResult retried = Write("abc");
  EXPECT_FALSE(retried.err) << retried.err.Message();
  EXPECT_EQ(salt_generator_->calls, 3);
  EXPECT_EQ(Decoded().chunks, std::vector<std::string>{"abc"});
}

TEST_F(WriterTest, SaltGeneratorErrorFromAPrefixTooLong) {
  // The prefix is 33 bytes for a salt of 32. The error appears at the first write, when the salt
  // is requested, and not when the generator is installed.
  writer_->SetSaltGenerator(NewPrefixSaltGenerator(std::vector<uint8_t>(kSaltSize + 1, 7)));
  IoResult result = Write("abc");
  EXPECT_EQ(result.err.Message(), "failed to generate salt: prefix is too long");
  EXPECT_EQ(Sink().writes, 0);
}

// 128 chunks use 256 nonces, so the 129th chunk is sealed with a counter
// whose byte 0 has wrapped and carried into byte 1. The peer's nonces are
// computed from the block index, not counted.
TEST_F(WriterTest, NonceCounterCarriesIntoTheNextByte) {
  // One byte per read gives 130 chunks of one byte each. Every chunk uses one nonce for its length
  // and one for its payload, so chunk 129 uses nonces 256 and 257, the first ones with byte 1 set.
  FakeReader source(Pattern(130), 1);
  ASSERT_FALSE(ReadFrom(source).err);
  DecodedStream decoded = Decoded();
  EXPECT_EQ(decoded.chunks.size(), 130u);
  EXPECT_EQ(decoded.Payload(), Pattern(130));
}

TEST(NonceTest, IncrementsLittleEndianWithCarry) {
  std::vector<uint8_t> counter(12, 0);
  // Byte 0 counts up to 255 and wraps on the 256th step, which leaves 0 there and 1 in byte 1.
  for (int i = 0; i < 256; ++i) increment(counter);
  EXPECT_EQ(counter[0], 0);
  EXPECT_EQ(counter[1], 1);
  EXPECT_EQ(counter[2], 0);

  std::vector<uint8_t> carry_far{0xff, 0xff, 0xff, 0x00};
  increment(carry_far);
  EXPECT_EQ(carry_far, (std::vector<uint8_t>{0, 0, 0, 1}));
  // A carry out of the last byte is dropped, so the full counter starts again at zero.
  std::vector<uint8_t> all_ones(12, 0xff);
  increment(all_ones);
  EXPECT_EQ(all_ones, std::vector<uint8_t>(12, 0));
}

// The dial timer's Flush may run while ReadFrom waits for its first read,
// after the read has already put bytes into the writer's buffer. The flush
// seals the waiting address in place; the read bytes must survive that.
TEST_F(WriterTest, FlushDuringFirstReadSendsTheAddressAndKeepsTheStreamValid) {
  const std::string address = Pattern(7, 1);
  // Fills exactly the 16376 bytes left behind the address in the first chunk, so the reader can
  // deliver it all in its one read, and the payload comparison covers that whole region.
  const std::string data = Pattern(16383 - 7, 2);
  GateReader source(io_.get_executor(), data);
  CopyResult copied;

  // The lambda captures nothing and takes its objects as parameters, so the coroutine does not
  // depend on the closure's lifetime. The references point at locals of the test, which outlive
  // RunTask.
  auto scenario = [](Writer& writer, const FakeWriter& sink, const EncryptionKey& peer, GateReader& source,
                     const std::string& address, CopyResult& copied) -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    IoResult lazy = co_await writer.LazyWrite(AsBytes(address));
    EXPECT_FALSE(lazy.err);
    Event done(executor);
    asio::co_spawn(executor, ReadFromThenSet(writer, source, copied, done), asio::detached);
    // Once entered is set the data is in the writer's buffer but ReadFrom has not been told, which
    // is the moment the flush has to hit.
    co_await source.entered.Wait();

    Error flushed = co_await writer.Flush();
    EXPECT_FALSE(flushed) << flushed.Message();
    // Checked while the read is still held: the address is already on the wire as a chunk of its
    // own.
    EXPECT_EQ(DecodeStream(peer, sink.received).ChunkSizes(), Sizes{7});

    source.release.Set();
    // The detached coroutine refers to done, which lives in this frame, so the frame must not end
    // before the copy does.
    co_await done.Wait();
  };
  RunTask(io_, scenario(*writer_, Sink(), *peer_key_, source, address, copied));

  EXPECT_FALSE(copied.err) << copied.err.Message();
  EXPECT_EQ(copied.n, static_cast<int64_t>(data.size()));
  DecodedStream decoded = Decoded();
  EXPECT_EQ(decoded.ChunkSizes(), (Sizes{7, 16376}));
  EXPECT_EQ(decoded.Payload(), address + data);
}

// A Flush whose underlying write is still in progress when ReadFrom's first
// read returns: ReadFrom must wait for it rather than start a second write
// on the same stream.
TEST_F(WriterTest, ReadFromWaitsForAFlushWriteInProgress) {
  auto sink = std::make_shared<GatedWriter>(io_.get_executor());
  Reset(sink);
  const std::string address = Pattern(7, 1);
  const std::string data = Pattern(100, 2);
  GateReader source(io_.get_executor(), data);
  CopyResult copied;

  auto scenario = [](Writer& writer, GatedWriter& sink, GateReader& source, const std::string& address,
                     CopyResult& copied) -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    IoResult lazy = co_await writer.LazyWrite(AsBytes(address));
    EXPECT_FALSE(lazy.err);
    Event read_done(executor);
    Event flush_done(executor);
    asio::co_spawn(executor, ReadFromThenSet(writer, source, copied, read_done), asio::detached);
    co_await source.entered.Wait();
    asio::co_spawn(executor, FlushThenSet(writer, flush_done), asio::detached);
    // Now the read has filled its buffer and the flush is held inside the sink with active at 1. A
    // ReadFrom that did not wait for the flush could enter the sink as well and raise max_active
    // to 2.
    co_await sink.entered.Wait();

    source.release.Set();
    sink.release.Set();
    // Both events are local to this coroutine, so both detached tasks must have finished with them
    // before it returns.
    co_await read_done.Wait();
    co_await flush_done.Wait();
  };
  RunTask(io_, scenario(*writer_, *sink, source, address, copied));

  EXPECT_FALSE(copied.err) << copied.err.Message();
  EXPECT_EQ(sink->max_active, 1) << "two writes overlapped on the stream";
  // The sink is not a FakeWriter here, so its bytes are passed in explicitly. The chunk of 7 must
  // come before the chunk of 100, as the flush began first.
  DecodedStream decoded = Decoded(sink->received);
  EXPECT_EQ(decoded.ChunkSizes(), (Sizes{7, 100}));
  EXPECT_EQ(decoded.Payload(), address + data);
}

}  // namespace
}  // namespace corvane::shadowsocks
