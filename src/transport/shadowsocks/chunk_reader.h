#pragma once

#include <memory>
#include <vector>

#include "core/io.h"
#include "transport/shadowsocks/cipher.h"
#include "util/slicepool.h"

namespace corvane::shadowsocks {

// Decrypts one direction of a stream chunk by chunk: the salt first, then
// per chunk a sealed length block and a sealed payload block.
class chunkReader {
 public:
  chunkReader(std::shared_ptr<corvane::Reader> reader, EncryptionKeyPtr key);

  // The next chunk's payload, possibly empty. It stays valid until the next
  // call, which hands its pooled buffer back first.
  Task<Result<ConstBytes>> ReadChunk();

 private:
  Task<Error> init();
  Task<Error> readMessage(Bytes block);

  std::shared_ptr<corvane::Reader> reader_;
  EncryptionKeyPtr key_;
  std::unique_ptr<AEAD> aead_;
  std::vector<uint8_t> counter_;
  std::vector<uint8_t> payloadSizeBuf_;
  slicepool::LazySlice payload_;
};

// The process-wide pool of chunk buffers: the largest payload plus a tag.
slicepool::Pool& readBufPool();

}  // namespace corvane::shadowsocks
