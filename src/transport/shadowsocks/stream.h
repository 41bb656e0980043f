#pragma once

#include <memory>

#include "core/io.h"
#include "transport/shadowsocks/cipher.h"
#include "transport/shadowsocks/salt.h"

namespace corvane::shadowsocks {

// Largest payload of one chunk.
inline constexpr size_t payloadSizeMask = 0x3FFF;

// Encrypts a stream into salt + chunks on `writer`. LazyWrite holds data back
// so it can share a chunk with what the first Write or ReadFrom brings.
class Writer final : public corvane::Writer, public ReaderFrom {
 public:
  Writer(std::shared_ptr<corvane::Writer> writer, EncryptionKeyPtr key);
  ~Writer() override;
  void SetSaltGenerator(SaltGeneratorPtr saltGenerator);

  // Sends `data` now, with anything LazyWrite queued in front of it.
  Task<IoResult> Write(ConstBytes data) override;
  // Queues `data`; only full chunks go out now.
  Task<IoResult> LazyWrite(ConstBytes data);
  // Sends what LazyWrite queued, if anything. Safe to call from another
  // coroutine (the dial timer) while a Write or ReadFrom is in progress.
  Task<Error> Flush();
  // Reads `source` to its end; what each read brings is sealed into chunks
  // and sent in one write.
  Task<CopyResult> ReadFrom(corvane::Reader& source) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

std::shared_ptr<Writer> NewWriter(std::shared_ptr<corvane::Writer> writer, EncryptionKeyPtr key);

// Decrypts salt + chunks read from `reader`. A Read returns the whole chunks
// that are buffered and fit, or the rest of one chunk.
class Reader final : public corvane::Reader, public WriterTo {
 public:
  Reader(std::shared_ptr<corvane::Reader> reader, EncryptionKeyPtr key);
  ~Reader() override;
  Task<IoResult> Read(Bytes buffer) override;
  Task<CopyResult> WriteTo(corvane::Writer& destination) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::shared_ptr<Reader> NewReader(std::shared_ptr<corvane::Reader> reader, EncryptionKeyPtr key);

}  // namespace corvane::shadowsocks
