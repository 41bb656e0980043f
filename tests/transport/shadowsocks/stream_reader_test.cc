/*
 * Tests the decrypting reader on streams built in memory: a salt, then for each chunk a sealed
 * length block and a sealed payload block. The fixture serves such a wire in two ways, in small
 * reads of limited size or in chosen pieces, which decides how many chunks the reader can have at
 * hand at once. Most scenarios pull the data with repeated Read calls, and several repeat it with
 * WriteTo, which must deliver the same bytes but treats a clean end as success. Cutting or
 * altering the wire at offsets given by the builder shows which error each place leads to.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/fake_io.h"
#include "support/pieces_reader.h"
#include "support/run_task.h"
#include "transport/shadowsocks/chunk_reader.h"
#include "transport/shadowsocks/stream.h"
#include "wire.h"

namespace corvane::shadowsocks {
namespace {

using corvane::testing::FakeReader;
using corvane::testing::FakeWriter;
using corvane::testing::PiecesReader;
using corvane::testing::RunTask;
using testing::FixedSalt;
using testing::Pattern;
using testing::WireBuilder;

// The messages from an error down through its first causes.
std::vector<std::string> Chain(const Error& err) {
  // An error without causes is the last one: the loop then moves to an empty error, which tests
  // false.
  std::vector<std::string> messages;
  for (Error e = err; e; e = e.Causes().empty() ? Error() : e.Causes().front()) messages.push_back(e.Message());
  return messages;
}

struct ReadAllResult {
  std::string data;
  Error err;
};

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = NewEncryptionKey("chacha20-ietf-poly1305", "reader test");
    ASSERT_TRUE(key);
    key_ = *key;
  }

  // Builder and reader use the same key, and each call starts a new stream from the same salt.
  WireBuilder Wire() { return WireBuilder(*key_, FixedSalt(key_->SaltSize())); }

  // The raw stream hands out at most `piece` bytes per read, so blocks
  // arrive split and the reader has to gather them.
  std::shared_ptr<Reader> Over(std::string wire, size_t piece = 7, Error end = ErrEOF()) {
    auto raw = std::make_shared<FakeReader>(std::move(wire), piece);
    raw->end = end;
    return NewReader(raw, key_);
  }

  IoResult Read(Reader& reader, std::string& out, size_t size) {
    // A new buffer for each read, cut to the reported count, so `out` holds only what this read
    // delivered.
    std::string buffer(size, '\0');
    IoResult result = RunTask(io_, reader.Read(Bytes(reinterpret_cast<uint8_t*>(buffer.data()), size)));
    out = buffer.substr(0, result.n);
    return result;
  }

  // For tests where several chunks have to arrive in one raw read, or where the break must fall on
  // an exact byte.
  std::shared_ptr<Reader> OverPieces(std::vector<std::string> pieces) {
    return NewReader(std::make_shared<PiecesReader>(std::move(pieces)), key_);
  }

  // Ends only at an error, and the end of the stream is one; a read of zero bytes without error
  // just goes on. The piece is added first, so data returned together with an error is kept.
  ReadAllResult ReadAll(Reader& reader, size_t size = 1000) {
    ReadAllResult all;
    for (;;) {
      std::string piece;
      IoResult result = Read(reader, piece, size);
      all.data += piece;
      if (result.err) {
        all.err = result.err;
        return all;
      }
    }
  }

  asio::io_context io_;
  EncryptionKeyPtr key_;
};

TEST_F(ReaderTest, EmptyChunkReadsAsZeroBytesAndReadingGoesOn) {
  auto reader = Over(Wire().Chunk("").Chunk("hello").Wire());
  std::string out;

  IoResult empty = Read(*reader, out, 100);
  // Zero bytes without an error stand for the empty chunk; a caller must not take them for the
  // end.
  EXPECT_EQ(empty.n, 0u);
  EXPECT_FALSE(empty.err) << empty.err.Message();

  EXPECT_FALSE(Read(*reader, out, 3).err);
  EXPECT_EQ(out, "hel");
  EXPECT_FALSE(Read(*reader, out, 100).err);
  EXPECT_EQ(out, "lo") << "the rest of a chunk comes before the next one";

  IoResult end = Read(*reader, out, 100);
  EXPECT_EQ(end.n, 0u);
  EXPECT_TRUE(end.err.SameAs(ErrEOF()));
}

TEST_F(ReaderTest, TopTwoBitsOfTheLengthAreIgnored) {
  // Only the low 14 bits count: 0x4005 & 0x3FFF is 5 and 0xC003 & 0x3FFF is 3, so both lengths
  // match their payloads.
  auto reader = Over(Wire().Chunk(0x4005, "hello").Chunk(0xC003, "abc").Chunk("!").Wire());
  ReadAllResult all = ReadAll(*reader);
  EXPECT_EQ(all.data, "helloabc!");
  EXPECT_TRUE(all.err.SameAs(ErrEOF())) << all.err.Message();
}

TEST_F(ReaderTest, LargestChunksReadBackIntact) {
  // 16383 is 0x3FFF, the most that 14 bits can express. With its tag the payload block is 16399
  // bytes, at least four raw reads of 5000.
  const std::string big = Pattern(16383);
  auto reader = Over(Wire().Chunk(big).Chunk(big).Wire(), 5000);
  ReadAllResult all = ReadAll(*reader, 20000);
  EXPECT_EQ(all.data, big + big);
  EXPECT_TRUE(all.err.SameAs(ErrEOF())) << all.err.Message();
}

TEST_F(ReaderTest, TamperedBlocksFailWithTheirErrorChains) {
  // A length block adds one outer message to the chain of a payload block, which tells the two
  // apart.
  const std::vector<std::string> length_chain = {
      "failed to read payload size: failed to decrypt: cipher: message authentication failed",
      "failed to decrypt: cipher: message authentication failed",
      "cipher: message authentication failed",
  };
  const std::vector<std::string> payload_chain = {
      "failed to decrypt: cipher: message authentication failed",
      "cipher: message authentication failed",
  };
  WireBuilder wire = Wire();
  wire.Chunk("first").Chunk("second");
  struct Case {
    const char* name;
    size_t flipped_byte;
    std::string data_before;
    std::vector<std::string> chain;
  };
  // A length block is 2 bytes and a 16-byte tag, so + 2 + 15 is its last byte. Damage in the
  // second chunk must still leave "first" readable.
  const Case cases[] = {
      {"first length block", wire.LengthBlockOffset(0) + 1, "", length_chain},
      {"tag of the first length block", wire.LengthBlockOffset(0) + 2 + 15, "", length_chain},
      {"first payload block", wire.PayloadBlockOffset(0) + 2, "", payload_chain},
      {"second length block", wire.LengthBlockOffset(1), "first", length_chain},
      {"second payload block", wire.PayloadBlockOffset(1) + 5, "first", payload_chain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case, so just one byte is wrong at a time.
    std::string tampered = wire.Wire();
    tampered[c.flipped_byte] ^= 0x10;

    ReadAllResult all = ReadAll(*Over(tampered));

    EXPECT_EQ(all.data, c.data_before);
    EXPECT_EQ(Chain(all.err), c.chain);
    // The outermost error is a wrapper, so the sentinel has to be looked for among its causes.
    EXPECT_TRUE(Is(all.err, ErrAuthenticationFailed()));
  }
}

TEST_F(ReaderTest, WhereTheStreamEndsDecidesTheError) {
  WireBuilder wire = Wire();
  wire.Chunk("hello").Chunk("world!");
  const size_t salt = key_->SaltSize();
  struct Case {
    const char* name;
    size_t cut;
    std::string data;
    const Error* err;  // none: a clean end
  };
  // With a 32-byte salt, "hello" has its length block at 32 and its payload block at 50, and the
  // second chunk starts at 71. An end at 0, 32, 71 or after the last chunk is clean. An end at 89,
  // between the two blocks, is not, because the length has already announced a payload.
  const Case cases[] = {
      {"before the salt", 0, "", nullptr},
      {"inside the salt", salt / 2, "", &ErrUnexpectedEOF()},
      {"right after the salt", salt, "", nullptr},
      {"between chunks", wire.LengthBlockOffset(1), "hello", nullptr},
      {"after the last chunk", wire.Wire().size(), "helloworld!", nullptr},
      {"inside a length block", wire.LengthBlockOffset(1) + 5, "hello", &ErrUnexpectedEOF()},
      {"between the blocks of a chunk", wire.PayloadBlockOffset(1), "hello", &ErrUnexpectedEOF()},
      {"inside a payload block", wire.PayloadBlockOffset(1) + 3, "hello", &ErrUnexpectedEOF()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cut = wire.Wire().substr(0, c.cut);

    ReadAllResult all = ReadAll(*Over(cut));
    EXPECT_EQ(all.data, c.data);
    // Compared directly and not through causes: both kinds of end arrive unwrapped, so callers can
    // test for them at the top level.
    EXPECT_TRUE(all.err.SameAs(c.err ? *c.err : ErrEOF())) << all.err.Message();

    FakeWriter destination;
    CopyResult copied = RunTask(io_, Over(cut)->WriteTo(destination));
    EXPECT_EQ(destination.received, c.data);
    // The count is of opened bytes, without salt, lengths and tags.
    EXPECT_EQ(copied.n, static_cast<int64_t>(c.data.size()));
    if (c.err) {
      EXPECT_TRUE(copied.err.SameAs(*c.err)) << copied.err.Message();
    } else {
      EXPECT_FALSE(copied.err) << "WriteTo ends at a clean end without error: " << copied.err.Message();
    }
  }
}

TEST_F(ReaderTest, UnderlyingReadErrorsAreWrappedByWhatWasBeingRead) {
  // An error other than an end of stream, which the reader treats differently: it says what it was
  // reading at the time.
  const Error reset = Error::New("connection reset");
  WireBuilder wire = Wire();
  wire.Chunk("hello").Chunk("world!");
  struct Case {
    const char* name;
    size_t cut;
    std::string message;
  };
  // Each cut falls inside the part named. The payload case has no prefix of its own, as with a
  // payload that fails to open.
  const Case cases[] = {
      {"salt", 5, "failed to read salt: connection reset"},
      {"length block", wire.LengthBlockOffset(1) + 1, "failed to read payload size: connection reset"},
      {"payload block", wire.PayloadBlockOffset(1) + 1, "connection reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadAllResult all = ReadAll(*Over(wire.Wire().substr(0, c.cut), 7, reset));
    EXPECT_EQ(all.err.Message(), c.message);
    EXPECT_TRUE(Is(all.err, reset));
  }
}

TEST_F(ReaderTest, WriteToDeliversEverythingAndReportsDestinationErrors) {
  // The empty chunk in the middle must neither end the copy nor add to the count.
  const std::string wire = Wire().Chunk("hello").Chunk("").Chunk(Pattern(16383)).Wire();

  FakeWriter destination;
  CopyResult copied = RunTask(io_, Over(wire, 1000)->WriteTo(destination));
  EXPECT_FALSE(copied.err) << copied.err.Message();
  EXPECT_EQ(destination.received, "hello" + Pattern(16383));
  EXPECT_EQ(copied.n, static_cast<int64_t>(5 + 16383));

  const Error full = Error::New("disk full");
  FakeWriter failing;
  // The destination takes 7 bytes: the 5 of "hello" and 2 of the next payload. The count must be
  // what it accepted, not what was opened.
  failing.limit = 7;
  failing.fail = full;
  copied = RunTask(io_, Over(wire, 1000)->WriteTo(failing));
  EXPECT_TRUE(copied.err.SameAs(full));
  EXPECT_EQ(copied.n, 7);
  EXPECT_EQ(failing.received, "hello" + Pattern(2));
}

// An idle reader holds no buffer: the one of the last chunk goes back to the
// pool when the next chunk is read, or the stream ends.
TEST_F(ReaderTest, ChunkBufferGoesBackToThePoolAtTheNextChunk) {
  slicepool::Pool& pool = readBufPool();
  {
    // Puts at least one buffer into the pool when the scope ends. With an empty pool the reader's
    // own buffer would be a new one, and the idle count would not drop.
    slicepool::LazySlice warm(pool);
    warm.Acquire();
  }
  const size_t idle = pool.Idle();
  ASSERT_GE(idle, 1u);
  auto reader = Over(Wire().Chunk("ab").Chunk("cd").Wire());
  std::string out;

  // Reading one byte at a time gives "a", "b", "c" and "d", so each chunk stays half read for one
  // call and the pool can be looked at in between.
  ASSERT_FALSE(Read(*reader, out, 1).err);
  EXPECT_EQ(pool.Idle(), idle - 1) << "one buffer while the chunk is being read";
  ASSERT_FALSE(Read(*reader, out, 1).err);
  ASSERT_FALSE(Read(*reader, out, 1).err);
  EXPECT_EQ(out, "c");
  EXPECT_EQ(pool.Idle(), idle - 1) << "still one buffer, not two";
  ASSERT_FALSE(Read(*reader, out, 1).err);
  EXPECT_TRUE(Read(*reader, out, 1).err.SameAs(ErrEOF()));
  // After the end the reader still exists but has given its buffer back.
  EXPECT_EQ(pool.Idle(), idle);
}

// Wherever the raw stream breaks, in the salt, a length block, a payload or
// a tag, the reader puts the chunks back together.
TEST_F(ReaderTest, ChunksSplitAtEveryByteReadBackIntact) {
  const std::string wire = Wire().Chunk("first").Chunk(Pattern(300)).Chunk("").Chunk("last").Wire();
  const std::string data = "first" + Pattern(300) + "last";
  // The two outer values leave one piece empty, so the unsplit wire is covered as well.
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::vector<std::string> pieces = {wire.substr(0, cut), wire.substr(cut)};

    ReadAllResult all = ReadAll(*OverPieces(pieces));
    EXPECT_EQ(all.data, data);
    EXPECT_TRUE(all.err.SameAs(ErrEOF())) << all.err.Message();

    FakeWriter destination;
    CopyResult copied = RunTask(io_, OverPieces(pieces)->WriteTo(destination));
    EXPECT_FALSE(copied.err) << copied.err.Message();
    EXPECT_EQ(destination.received, data);
  }
}

// Chunks that arrive together are opened together: one Read or one write
// of WriteTo takes all the whole ones, and the part of the next one waits
// for the rest of it.
TEST_F(ReaderTest, SeveralBufferedChunksAndAPartOneComeOutInOneRead) {
  WireBuilder wire = Wire();
  // A different second argument for each chunk, so that chunks in the wrong order would not
  // compare equal.
  wire.Chunk(Pattern(500, 1)).Chunk(Pattern(1000, 2)).Chunk(Pattern(1500, 3)).Chunk(Pattern(500, 4));
  // 100 bytes into the fourth payload block, which has 516: its length is known, but it cannot be
  // opened yet.
  const size_t cut = wire.PayloadBlockOffset(3) + 100;
  const std::vector<std::string> pieces = {wire.Wire().substr(0, cut), wire.Wire().substr(cut)};
  const std::string first_three = Pattern(500, 1) + Pattern(1000, 2) + Pattern(1500, 3);

  auto reader = OverPieces(pieces);
  std::string out;
  // Larger than all the data, so the caller's buffer is not what limits the read to three chunks.
  IoResult first = Read(*reader, out, 100000);
  EXPECT_FALSE(first.err) << first.err.Message();
  // Compared inside EXPECT_TRUE so that a failure prints the size and not thousands of bytes.
  EXPECT_TRUE(out == first_three) << out.size() << " bytes";
  IoResult second = Read(*reader, out, 100000);
  EXPECT_FALSE(second.err) << second.err.Message();
  EXPECT_TRUE(out == Pattern(500, 4)) << out.size() << " bytes";
  EXPECT_TRUE(Read(*reader, out, 100000).err.SameAs(ErrEOF()));

  FakeWriter destination;
  CopyResult copied = RunTask(io_, OverPieces(pieces)->WriteTo(destination));
  EXPECT_FALSE(copied.err) << copied.err.Message();
  EXPECT_TRUE(destination.received == first_three + Pattern(500, 4));
  // One write of 500 + 1000 + 1500 = 3000 bytes and one of 500, not one for each chunk.
  EXPECT_EQ(destination.writes, 2);
}

// A chunk bigger than what is left of the caller's buffer waits for the
// next Read instead of being cut; only one bigger than the whole buffer is
// read in parts.
TEST_F(ReaderTest, ReadTakesOnlyWholeChunksThatFit) {
  auto reader = OverPieces({Wire().Chunk("abc").Chunk("defgh").Chunk("ij").Chunk("k").Wire()});
  struct Step {
    size_t buffer;
    std::string data;
  };
  // After "abc" 3 of 6 bytes are left, too few for "defgh". After "defgh" 1 is left, too few for
  // "ij". A buffer of 1 is smaller than "ij" as a whole, so it gets "i". The rest, "j", then comes
  // alone although "k" would fit beside it.
  const Step steps[] = {{6, "abc"}, {6, "defgh"}, {1, "i"}, {6, "j"}, {6, "k"}};
  for (const Step& step : steps) {
    std::string out;
    IoResult read = Read(*reader, out, step.buffer);
    EXPECT_FALSE(read.err) << read.err.Message();
    EXPECT_EQ(out, step.data);
  }
}

TEST_F(ReaderTest, EmptyChunkAfterDataGetsAReadOfItsOwn) {
  auto reader = OverPieces({Wire().Chunk("abc").Chunk("").Chunk("def").Wire()});
  std::string out;
  IoResult data = Read(*reader, out, 100);
  // The read stops before the empty chunk, although "def" is there and would fit; joining them
  // would hide the empty one.
  EXPECT_EQ(out, "abc");
  IoResult empty = Read(*reader, out, 100);
  EXPECT_EQ(empty.n, 0u);
  EXPECT_FALSE(empty.err) << empty.err.Message();
  ASSERT_FALSE(Read(*reader, out, 100).err);
  EXPECT_EQ(out, "def");
  EXPECT_FALSE(data.err);
}

// A block that fails to open behind good chunks read in the same piece: the
// good data comes first, the error with the next Read.
TEST_F(ReaderTest, TamperedChunkBehindGoodOnesFailsOnTheNextRead) {
  WireBuilder wire = Wire();
  wire.Chunk("one").Chunk("two").Chunk("three");
  struct Case {
    const char* name;
    size_t flipped_byte;
    std::string message;
  };
  // Both cases damage the second of three chunks. The third is intact but must not come out, since
  // the reader does not go on past a block that fails.
  const Case cases[] = {
      {"length block", wire.LengthBlockOffset(1) + 1,
       "failed to read payload size: failed to decrypt: cipher: message authentication failed"},
      {"payload block", wire.PayloadBlockOffset(1) + 1, "failed to decrypt: cipher: message authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tampered = wire.Wire();
    tampered[c.flipped_byte] ^= 0x01;

    ReadAllResult all = ReadAll(*OverPieces({tampered}));
    EXPECT_EQ(all.data, "one");
    EXPECT_EQ(all.err.Message(), c.message);

    FakeWriter destination;
    CopyResult copied = RunTask(io_, OverPieces({tampered})->WriteTo(destination));
    // The good chunk is written out before the copy reports the error, as with Read.
    EXPECT_EQ(destination.received, "one");
    EXPECT_EQ(copied.err.Message(), c.message);
  }
}

// A busy stream is read through a large buffer; once the reader has caught
// up and waits again, it holds none.
TEST_F(ReaderTest, LargeReadBufferIsHeldOnlyWhileTheStreamIsBusy) {
  slicepool::Pool& burst = burstReadBufPool();
  slicepool::Pool& chunk = readBufPool();
  const std::string big = Pattern(16383);
  // About 65700 bytes in one piece: 32 of salt and four chunks of 18 + 16399. The raw stream can
  // thus fill whatever buffer the reader offers.
  const std::string wire = Wire().Chunk(big).Chunk(big).Chunk(big).Chunk(big).Wire();
  auto raw = std::make_shared<PiecesReader>(std::vector<std::string>{wire});
  auto reader = NewReader(raw, key_);
  std::string out;

  ASSERT_FALSE(Read(*reader, out, 16383).err);
  // Taken while the reader is in the middle of the stream and holds a buffer; the last check is
  // measured against these counts.
  const size_t burst_idle = burst.Idle();
  const size_t chunk_idle = chunk.Idle();
  ASSERT_FALSE(Read(*reader, out, 16383).err);
  EXPECT_TRUE(out == big);
  // `buffer_sizes` has one entry for each raw read, so this bounds how many it took to get two
  // large chunks.
  EXPECT_LE(raw->buffer_sizes.size(), 4u) << "one small read, then reads of many chunks at once";

  ReadAllResult rest = ReadAll(*reader, 16383);
  EXPECT_TRUE(rest.data == big + big);
  EXPECT_TRUE(rest.err.SameAs(ErrEOF()));
  // The two pools are added up because the buffer may have come from either; one more idle than
  // before means that the reader has let go of it.
  EXPECT_GE(burst.Idle() + chunk.Idle(), burst_idle + chunk_idle + 1) << "the buffer went back to its pool";
}

}  // namespace
}  // namespace corvane::shadowsocks
