/*
 * Feeds the handshake parsers from one buffer and reads from the connection only when that buffer
 * falls short. Next and UntilZero return views into the buffer and note the length in taken_; the
 * bytes are consumed when a later call begins with DropTaken, so a view must be used or copied
 * before asking for more.
 */
#include "socksproxy/head_reader.h"

#include <algorithm>

namespace corvane::socksproxy {

namespace {
// Enough for a whole greeting and request at once, and the first bytes an
// eager client sends behind them.
constexpr size_t kReadSize = 1024;
}  // namespace

ConstBytes HeadReader::Buffered() const {
  auto data = buffer_.data();
  return {static_cast<const uint8_t*>(data.data()), data.size()};
}

void HeadReader::DropTaken() {
  buffer_.consume(taken_);
  taken_ = 0;
}

boost::beast::flat_buffer& HeadReader::Rest() {
  DropTaken();
  return buffer_;
}

Task<Error> HeadReader::ReadMore() {
  DropTaken();
  auto room = buffer_.prepare(kReadSize);
  IoResult read = co_await conn_.Read(Bytes(static_cast<uint8_t*>(room.data()), room.size()));
  // Bytes that arrive together with an error count as success, so the caller looks at them before
  // another read.
  buffer_.commit(read.n);
  if (read.n > 0) co_return Error();
  co_return read.err ? read.err : ErrEOF();
}

Task<Result<ConstBytes>> HeadReader::Next(size_t n) {
  DropTaken();
  while (buffer_.size() < n) {
    bool started = buffer_.size() > 0;
    // With n = 4, a close after 2 bytes is ErrUnexpectedEOF, while a close before the first byte
    // stays ErrEOF.
    if (Error err = co_await ReadMore()) co_return Fail(started && Is(err, ErrEOF()) ? ErrUnexpectedEOF() : err);
  }
  taken_ = n;
  co_return Buffered().first(n);
}

Task<Result<ConstBytes>> HeadReader::UntilZero(size_t limit) {
  DropTaken();
  for (;;) {
    ConstBytes buffered = Buffered();
    auto zero = std::find(buffered.begin(), buffered.end(), uint8_t{0});
    size_t before = static_cast<size_t>(zero - buffered.begin());
    // While no zero has come, before is the whole buffered size, so this also bounds a string that
    // never ends.
    if (before > limit) co_return Fail(Errorf("more than {} bytes before the terminating zero", limit));
    if (zero != buffered.end()) {
      taken_ = before + 1;
      co_return buffered.first(before);
    }
    if (Error err = co_await ReadMore()) co_return Fail(Is(err, ErrEOF()) ? ErrUnexpectedEOF() : err);
  }
}

std::vector<uint8_t> HeadReader::TakeRest() {
  DropTaken();
  ConstBytes rest = Buffered();
  std::vector<uint8_t> bytes(rest.begin(), rest.end());
  buffer_.consume(buffer_.size());
  // Nothing more is read through here: the buffer goes now, not when the
  // connection ends.
  buffer_.shrink_to_fit();
  return bytes;
}

}  // namespace corvane::socksproxy
