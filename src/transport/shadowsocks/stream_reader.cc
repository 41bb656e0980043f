#include <algorithm>
#include <cstring>
#include <utility>

#include "transport/shadowsocks/chunk_reader.h"
#include "transport/shadowsocks/stream.h"

namespace corvane::shadowsocks {

namespace {

Result<ConstBytes> openSeveral(chunkReader& cr, slicepool::LazySlice& slice) {
  Bytes out = slice.Acquire();
  auto opened = cr.OpenTo(out);
  if (!opened) return Fail(opened.error());
  return ConstBytes(out.first(*opened));
}

}  // namespace

// Turns chunks into a byte stream. Chunks that fit the caller's buffer are
// opened straight into it; a bigger one is opened in place and `leftover`
// is its unread rest.
struct Reader::State {
  State(std::shared_ptr<corvane::Reader> reader, EncryptionKeyPtr key) : cr(std::move(reader), std::move(key)) {}

  size_t takeLeftover(Bytes buffer) {
    size_t n = std::min(buffer.size(), leftover.size());
    if (n > 0) std::memcpy(buffer.data(), leftover.data(), n);
    leftover = leftover.subspan(n);
    return n;
  }

  chunkReader cr;
  ConstBytes leftover;
};

Reader::Reader(std::shared_ptr<corvane::Reader> reader, EncryptionKeyPtr key)
    : state_(std::make_unique<State>(std::move(reader), std::move(key))) {}

Reader::~Reader() = default;

// A chunk with an empty payload reads as 0 bytes and no error.
Task<IoResult> Reader::Read(Bytes buffer) {
  State& state = *state_;
  if (!state.leftover.empty()) co_return IoResult{state.takeLeftover(buffer), {}};
  Error err = co_await state.cr.WaitChunk();
  if (err) co_return IoResult{0, err};
  if (state.cr.NextSize() <= buffer.size()) {
    auto opened = state.cr.OpenTo(buffer);
    if (!opened) co_return IoResult{0, opened.error()};
    co_return IoResult{*opened, {}};
  }
  auto chunk = state.cr.OpenInPlace();
  if (!chunk) co_return IoResult{0, chunk.error()};
  state.leftover = *chunk;
  co_return IoResult{state.takeLeftover(buffer), {}};
}

// Several buffered chunks are opened into one buffer and leave in one
// write; a lone chunk is opened in place and written from there.
Task<CopyResult> Reader::WriteTo(corvane::Writer& destination) {
  State& state = *state_;
  CopyResult total;
  ConstBytes pending = std::exchange(state.leftover, {});
  for (;;) {
    // Taken only once chunks are there, so a copy waiting on an idle
    // connection holds no buffer.
    slicepool::LazySlice slice(burstReadBufPool());
    if (pending.empty()) {
      Error err = co_await state.cr.WaitChunk();
      if (err) {
        if (!Is(err, ErrEOF())) total.err = err;
        co_return total;
      }
      Result<ConstBytes> opened = state.cr.MoreBuffered() ? openSeveral(state.cr, slice) : state.cr.OpenInPlace();
      if (!opened) {
        total.err = opened.error();
        co_return total;
      }
      pending = *opened;
      if (pending.empty()) continue;
    }
    IoResult written = co_await destination.Write(pending);
    total.n += static_cast<int64_t>(written.n);
    if (written.err) {
      total.err = written.err;
      co_return total;
    }
    if (written.n != pending.size()) {
      total.err = ErrShortWrite();
      co_return total;
    }
    pending = {};
  }
}

std::shared_ptr<Reader> NewReader(std::shared_ptr<corvane::Reader> reader, EncryptionKeyPtr key) {
  return std::make_shared<Reader>(std::move(reader), std::move(key));
}

}  // namespace corvane::shadowsocks
