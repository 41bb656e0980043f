#include "transport/shadowsocks/chunk_reader.h"

#include "transport/shadowsocks/nonce.h"
#include "transport/shadowsocks/read_full.h"
#include "transport/shadowsocks/stream.h"

namespace corvane::shadowsocks {

namespace {

bool isEndOfStream(const Error& err) { return Is(err, ErrEOF()) || Is(err, ErrUnexpectedEOF()); }

}  // namespace

slicepool::Pool& readBufPool() {
  static slicepool::Pool pool(payloadSizeMask + maxTagSize);
  return pool;
}

chunkReader::chunkReader(std::shared_ptr<corvane::Reader> reader, EncryptionKeyPtr key)
    : reader_(std::move(reader)), key_(std::move(key)), payload_(readBufPool()) {}

Task<Error> chunkReader::init() {
  if (aead_) co_return Error();
  std::vector<uint8_t> salt(key_->SaltSize());
  Error err = co_await readFull(*reader_, salt);
  if (err) {
    if (isEndOfStream(err)) co_return err;
    co_return Errorf("failed to read salt: {}", err);
  }
  auto created = key_->NewAEAD(salt);
  if (!created) co_return Errorf("failed to create AEAD: {}", created.error());
  aead_ = std::move(*created);
  counter_.assign(aead_->NonceSize(), 0);
  payloadSizeBuf_.assign(2 + aead_->Overhead(), 0);
  co_return Error();
}

// The counter moves on even when the block fails to open: the peer used
// that nonce either way.
Task<Error> chunkReader::readMessage(Bytes block) {
  Error err = co_await readFull(*reader_, block);
  if (err) co_return err;
  auto opened = aead_->Open(counter_, block);
  increment(counter_);
  if (!opened) co_return Errorf("failed to decrypt: {}", opened.error());
  co_return Error();
}

Task<Result<ConstBytes>> chunkReader::ReadChunk() {
  Error err = co_await init();
  if (err) co_return Fail(err);
  // An idle connection keeps no buffer while it waits for the next chunk.
  payload_.Release();
  err = co_await readMessage(payloadSizeBuf_);
  if (err) {
    if (isEndOfStream(err)) co_return Fail(err);
    co_return Fail(Errorf("failed to read payload size: {}", err));
  }
  // The top two bits are reserved; peers may set them.
  size_t size = ((size_t{payloadSizeBuf_[0]} << 8) | payloadSizeBuf_[1]) & payloadSizeMask;
  size_t sizeWithTag = size + aead_->Overhead();
  Bytes buffer = payload_.Acquire();
  if (buffer.size() < sizeWithTag) co_return Fail(ErrShortBuffer());
  err = co_await readMessage(buffer.first(sizeWithTag));
  if (err) {
    payload_.Release();
    // The length block promised a payload, so ending here is never clean.
    if (Is(err, ErrEOF())) co_return Fail(ErrUnexpectedEOF());
    co_return Fail(err);
  }
  co_return ConstBytes(buffer.first(size));
}

}  // namespace corvane::shadowsocks
