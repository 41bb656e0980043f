#include <algorithm>
#include <cstring>

#include "transport/shadowsocks/chunk_reader.h"
#include "transport/shadowsocks/stream.h"

namespace corvane::shadowsocks {

// Turns chunks into a byte stream: `leftover` is the unread rest of the last
// chunk, a view into the chunk reader's pooled buffer.
struct Reader::State {
  State(std::shared_ptr<corvane::Reader> reader, EncryptionKeyPtr key) : cr(std::move(reader), std::move(key)) {}

  Task<Error> ensureLeftover() {
    if (!leftover.empty()) co_return Error();
    leftover = {};
    auto chunk = co_await cr.ReadChunk();
    if (!chunk) co_return chunk.error();
    leftover = *chunk;
    co_return Error();
  }

  chunkReader cr;
  ConstBytes leftover;
};

Reader::Reader(std::shared_ptr<corvane::Reader> reader, EncryptionKeyPtr key)
    : state_(std::make_unique<State>(std::move(reader), std::move(key))) {}

Reader::~Reader() = default;

// A chunk with an empty payload reads as 0 bytes and no error.
Task<IoResult> Reader::Read(Bytes buffer) {
  Error err = co_await state_->ensureLeftover();
  if (err) co_return IoResult{0, err};
  ConstBytes& leftover = state_->leftover;
  size_t n = std::min(buffer.size(), leftover.size());
  if (n > 0) std::memcpy(buffer.data(), leftover.data(), n);
  leftover = leftover.subspan(n);
  co_return IoResult{n, {}};
}

Task<CopyResult> Reader::WriteTo(corvane::Writer& destination) {
  CopyResult total;
  for (;;) {
    Error err = co_await state_->ensureLeftover();
    if (err) {
      if (!Is(err, ErrEOF())) total.err = err;
      co_return total;
    }
    ConstBytes& leftover = state_->leftover;
    IoResult written = co_await destination.Write(leftover);
    leftover = leftover.subspan(std::min(written.n, leftover.size()));
    total.n += static_cast<int64_t>(written.n);
    if (written.err) {
      total.err = written.err;
      co_return total;
    }
    if (!leftover.empty()) {
      total.err = ErrShortWrite();
      co_return total;
    }
  }
}

std::shared_ptr<Reader> NewReader(std::shared_ptr<corvane::Reader> reader, EncryptionKeyPtr key) {
  return std::make_shared<Reader>(std::move(reader), std::move(key));
}

}  // namespace corvane::shadowsocks
