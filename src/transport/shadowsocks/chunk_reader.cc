#include "transport/shadowsocks/chunk_reader.h"

#include <cstring>
#include <utility>

#include "transport/shadowsocks/nonce.h"
#include "transport/shadowsocks/stream.h"

namespace corvane::shadowsocks {

namespace {

// Enough for the short messages of a quiet connection.
constexpr size_t kSmallBufferSize = 4 * 1024;
// Room for several full chunks, so a busy stream is read in few calls.
constexpr size_t kBurstBufferSize = 64 * 1024;

bool isEndOfStream(const Error& err) { return Is(err, ErrEOF()) || Is(err, ErrUnexpectedEOF()); }

}  // namespace

slicepool::Pool& readBufPool() {
  static slicepool::Pool pool(kSmallBufferSize);
  return pool;
}

// Fewer kept idle than small buffers: each is sixteen times the size.
slicepool::Pool& burstReadBufPool() {
  static slicepool::Pool pool(kBurstBufferSize, 8);
  return pool;
}

chunkReader::chunkReader(std::shared_ptr<corvane::Reader> reader, EncryptionKeyPtr key)
    : reader_(std::move(reader)), key_(std::move(key)), smallSlice_(readBufPool()), burstSlice_(burstReadBufPool()) {}

// Reads until `needed` raw bytes are buffered. A read error that comes with
// the last bytes needed is dropped; the stream reports it again next time.
// The end of the stream counts as unexpected once part of the block it cut
// short is buffered.
Task<Error> chunkReader::fill(size_t needed) {
  while (end_ - begin_ < needed) {
    IoResult read;
    if (buffer_.empty()) {
      // Waiting in a pooled buffer would pin it to an idle connection.
      read = co_await reader_->Read(idle_);
      if (read.n > 0) {
        buffer_ = smallSlice_.Acquire();
        std::memcpy(buffer_.data(), idle_.data(), read.n);
        begin_ = 0;
        end_ = read.n;
      }
    } else {
      if (!burstSlice_.Held() && (lastReadFilled_ || needed > buffer_.size())) {
        moveToBurstBuffer();
      } else {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      }
      end_ -= begin_;
      begin_ = 0;
      Bytes room = buffer_.subspan(end_);
      read = co_await reader_->Read(room);
      end_ += read.n;
      lastReadFilled_ = read.n == room.size();
    }
    if (!read.err || end_ - begin_ >= needed) continue;
    if (!Is(read.err, ErrEOF())) co_return read.err;
    co_return begin_ == end_ ? ErrEOF() : ErrUnexpectedEOF();
  }
  co_return Error();
}

// A buffer the last read did not fill, and from which everything has been
// opened, goes back to the pool before the reader waits again.
void chunkReader::releaseIfIdle() {
  if (buffer_.empty() || begin_ != end_ || lastReadFilled_) return;
  smallSlice_.Release();
  burstSlice_.Release();
  buffer_ = {};
  begin_ = end_ = 0;
}

// A full read of the small buffer means the stream is busy, and a large chunk
// does not fit it: what is buffered moves to the front of a burst buffer.
void chunkReader::moveToBurstBuffer() {
  Bytes burst = burstSlice_.Acquire();
  std::memcpy(burst.data(), buffer_.data() + begin_, end_ - begin_);
  smallSlice_.Release();
  buffer_ = burst;
}

Task<Error> chunkReader::init() {
  if (aead_) co_return Error();
  size_t saltSize = key_->SaltSize();
  Error err = co_await fill(saltSize);
  if (err) {
    if (isEndOfStream(err)) co_return err;
    co_return Errorf("failed to read salt: {}", err);
  }
  auto created = key_->NewAEAD(buffered().first(saltSize));
  begin_ += saltSize;
  if (!created) co_return Errorf("failed to create AEAD: {}", created.error());
  aead_ = std::move(*created);
  counter_.assign(aead_->NonceSize(), 0);
  co_return Error();
}

// The counter moves on even when a block fails to open: the peer used that
// nonce either way.
Result<size_t> chunkReader::openLengthBlock() {
  Bytes block = buffer_.subspan(begin_, 2 + aead_->Overhead());
  auto opened = aead_->Open(counter_, block);
  increment(counter_);
  begin_ += block.size();
  if (!opened) return Fail(Errorf("failed to read payload size: {}", Errorf("failed to decrypt: {}", opened.error())));
  // The top two bits are reserved; peers may set them.
  payloadSize_ = ((size_t{block[0]} << 8) | block[1]) & payloadSizeMask;
  return *payloadSize_;
}

Task<Error> chunkReader::readLengthBlock() {
  Error err = co_await fill(2 + aead_->Overhead());
  if (err) {
    if (isEndOfStream(err)) co_return err;
    co_return Errorf("failed to read payload size: {}", err);
  }
  auto opened = openLengthBlock();
  co_return opened ? Error() : opened.error();
}

Result<ConstBytes> chunkReader::openPayload(Bytes out) {
  size_t size = *payloadSize_;
  ConstBytes sealed = buffered().first(size + aead_->Overhead());
  auto opened = aead_->OpenTo(counter_, sealed, out);
  increment(counter_);
  begin_ += sealed.size();
  payloadSize_.reset();
  if (!opened) return Fail(Errorf("failed to decrypt: {}", opened.error()));
  return ConstBytes(out.first(size));
}

Task<Error> chunkReader::WaitChunk() {
  if (deferred_) co_return std::exchange(deferred_, Error());
  Error err = co_await init();
  if (err) co_return err;
  releaseIfIdle();
  if (!payloadSize_) {
    err = co_await readLengthBlock();
    if (err) co_return err;
  }
  err = co_await fill(*payloadSize_ + aead_->Overhead());
  // The length block promised a payload, so ending here is never clean.
  if (Is(err, ErrEOF())) co_return ErrUnexpectedEOF();
  co_return err;
}

Result<ConstBytes> chunkReader::OpenInPlace() { return openPayload(buffer_.subspan(begin_)); }

Result<size_t> chunkReader::OpenTo(Bytes out) {
  size_t n = 0;
  for (;;) {
    size_t size = *payloadSize_;
    auto opened = openPayload(out.subspan(n));
    if (!opened) {
      if (n == 0) return Fail(opened.error());
      deferred_ = opened.error();
      return n;
    }
    n += size;
    if (size == 0 || buffered().size() < 2 + aead_->Overhead()) return n;
    auto next = openLengthBlock();
    if (!next) {
      deferred_ = next.error();
      return n;
    }
    if (*next == 0 || *next > out.size() - n || buffered().size() < *next + aead_->Overhead()) return n;
  }
}

}  // namespace corvane::shadowsocks
