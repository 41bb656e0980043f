#pragma once

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "core/io.h"
#include "transport/shadowsocks/cipher.h"
#include "util/slicepool.h"

namespace corvane::shadowsocks {

// Decrypts one direction of a stream: the salt first, then per chunk a
// sealed length block and a sealed payload block. The raw stream is read in
// large pieces that may hold several chunks and part of the next; whole
// chunks are then opened without further reads.
class chunkReader {
 public:
  chunkReader(std::shared_ptr<corvane::Reader> reader, EncryptionKeyPtr key);

  // Reads until a whole chunk is buffered. Invalidates what OpenInPlace
  // returned before.
  Task<Error> WaitChunk();
  // The payload size of the buffered chunk WaitChunk waited for.
  size_t NextSize() const { return *payloadSize_; }
  // Whether raw bytes beyond that chunk are buffered too.
  bool MoreBuffered() const { return buffered().size() > *payloadSize_ + aead_->Overhead(); }
  // Opens the buffered chunks that fit into `out`, one after another, and
  // returns the bytes written. Needs WaitChunk first and NextSize() to fit.
  // Stops at a chunk not wholly buffered, at one that does not fit, and
  // after an empty chunk, so an empty chunk is seen as a read of 0 bytes.
  // A chunk that fails to open after others were opened reports its error
  // on the next WaitChunk.
  Result<size_t> OpenTo(Bytes out);
  // Opens the buffered chunk in place and returns its payload, valid until
  // the next WaitChunk. Needs WaitChunk first.
  Result<ConstBytes> OpenInPlace();

 private:
  Task<Error> init();
  Task<Error> fill(size_t needed);
  Task<Error> readLengthBlock();
  Result<size_t> openLengthBlock();
  Result<ConstBytes> openPayload(Bytes out);
  ConstBytes buffered() const { return ConstBytes(buffer_).subspan(begin_, end_ - begin_); }
  void releaseIfIdle();
  void moveToBurstBuffer();

  std::shared_ptr<corvane::Reader> reader_;
  EncryptionKeyPtr key_;
  std::unique_ptr<AEAD> aead_;
  std::vector<uint8_t> counter_;
  // Raw bytes not yet opened are buffer_[begin_, end_). The buffer is a
  // small one after an idle spell, and a burst buffer for large chunks and
  // while the stream keeps the reads full.
  slicepool::LazySlice smallSlice_;
  slicepool::LazySlice burstSlice_;
  Bytes buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  // Whether the last read filled all the room it had: the stream is busy.
  bool lastReadFilled_ = false;
  // An idle reader waits for the next bytes in this instead of a pooled
  // buffer.
  std::array<uint8_t, 2 + maxTagSize> idle_{};
  // The payload size from a length block already opened.
  std::optional<size_t> payloadSize_;
  Error deferred_;
};

// The process-wide pools of raw read buffers: small ones for short messages,
// and burst ones with room for several chunks of the largest size.
slicepool::Pool& readBufPool();
slicepool::Pool& burstReadBufPool();

}  // namespace corvane::shadowsocks
