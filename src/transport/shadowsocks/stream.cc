#include "transport/shadowsocks/stream.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/async_mutex.h"
#include "transport/shadowsocks/nonce.h"

namespace corvane::shadowsocks {

namespace {

// Presents Write's argument as a reader so Write can reuse ReadFrom; one per
// writer, reset on every call, so Write allocates nothing.
class byteReader final : public corvane::Reader {
 public:
  void Reset(ConstBytes data) { data_ = data; }

  Task<IoResult> Read(Bytes buffer) override {
    if (data_.empty()) co_return IoResult{0, ErrEOF()};
    size_t n = std::min(buffer.size(), data_.size());
    std::memcpy(buffer.data(), data_.data(), n);
    data_ = data_.subspan(n);
    co_return IoResult{n, {}};
  }

 private:
  ConstBytes data_;
};

}  // namespace

// `buf` is salt | sealed length block | payload area | room for its tag. The
// salt stays at the front for the writer's life so the first chunk can go out
// together with it in one write.
struct Writer::State {
  State(std::shared_ptr<corvane::Writer> writer, EncryptionKeyPtr key)
      : writer(std::move(writer)), key(std::move(key)), saltGenerator(RandomSaltGenerator()) {}

  // Held across the underlying write too: a Flush from the dial timer must
  // neither touch `buf` nor start a second write while a flush is under way.
  AsyncMutex mu;
  bool needFlush = false;
  std::shared_ptr<corvane::Writer> writer;
  EncryptionKeyPtr key;
  SaltGeneratorPtr saltGenerator;
  byteReader byteWrapper;
  size_t pending = 0;
  std::vector<uint8_t> buf;
  std::unique_ptr<AEAD> aead;
  std::vector<uint8_t> counter;

  size_t saltSize() const { return key->SaltSize(); }
  size_t overhead() const { return aead->Overhead(); }
  size_t payloadStart() const { return saltSize() + 2 + overhead(); }
  Bytes payloadBuf() { return Bytes(buf).subspan(payloadStart(), payloadSizeMask); }

  Error init();
  Error encryptBlock(Bytes block, size_t plaintextSize);
  size_t enqueue(ConstBytes data);
  Task<Error> flush();
  Task<IoResult> LazyWrite(ConstBytes data);
  Task<Error> Flush();
  Task<IoResult> readFirstAfterLazyWrite(corvane::Reader& source);
  Task<CopyResult> ReadFrom(corvane::Reader& source);
};

Error Writer::State::init() {
  if (aead) return {};
  std::vector<uint8_t> salt(saltSize());
  const SaltGenerator& generator = saltGenerator ? *saltGenerator : *RandomSaltGenerator();
  if (Error err = generator.GetSalt(salt)) return Errorf("failed to generate salt: {}", err);
  auto created = key->NewAEAD(salt);
  if (!created) return Errorf("failed to create AEAD: {}", created.error());
  aead = std::move(*created);
  saltGenerator.reset();
  counter.assign(aead->NonceSize(), 0);
  buf.assign(saltSize() + 2 * overhead() + payloadSizeMask + 2, 0);
  std::copy(salt.begin(), salt.end(), buf.begin());
  return {};
}

// Seals in place; the counter moves on even if sealing failed, so a nonce is
// never used twice.
Error Writer::State::encryptBlock(Bytes block, size_t plaintextSize) {
  auto sealed = aead->Seal(counter, block, plaintextSize);
  increment(counter);
  return sealed ? Error() : sealed.error();
}

size_t Writer::State::enqueue(ConstBytes data) {
  size_t n = std::min(data.size(), payloadSizeMask - pending);
  // The source may overlap the destination: ReadFrom's first read lands a
  // little further into the payload area.
  if (n > 0) std::memmove(payloadBuf().data() + pending, data.data(), n);
  pending += n;
  return n;
}

Task<Error> Writer::State::flush() {
  if (pending == 0) co_return Error();
  // Nothing sealed yet means the salt has not gone out.
  bool first = std::all_of(counter.begin(), counter.end(), [](uint8_t b) { return b == 0; });
  size_t start = first ? 0 : saltSize();
  Bytes sizeBlock = Bytes(buf).subspan(saltSize(), 2 + overhead());
  sizeBlock[0] = static_cast<uint8_t>(pending >> 8);
  sizeBlock[1] = static_cast<uint8_t>(pending);
  Error err = encryptBlock(sizeBlock, 2);
  if (!err) err = encryptBlock(Bytes(buf).subspan(payloadStart(), pending + overhead()), pending);
  size_t end = payloadStart() + pending + overhead();
  if (err) {
    pending = 0;
    co_return err;
  }
  ConstBytes chunk = ConstBytes(buf).subspan(start, end - start);
  IoResult written = co_await writer->Write(chunk);
  pending = 0;
  if (!written.err && written.n != chunk.size()) co_return ErrShortWrite();
  co_return written.err;
}

Task<IoResult> Writer::State::LazyWrite(ConstBytes data) {
  if (Error err = init()) co_return IoResult{0, err};
  auto lock = co_await mu.Lock();
  if (!lock) co_return IoResult{0, lock.error()};
  size_t total = 0;
  for (;;) {
    total += enqueue(data.subspan(total));
    if (total == data.size()) {
      needFlush = true;
      co_return IoResult{total, {}};
    }
    // The payload area is full: a whole chunk goes out now.
    Error err = co_await flush();
    if (err) co_return IoResult{total, err};
  }
}

Task<Error> Writer::State::Flush() {
  auto lock = co_await mu.Lock();
  if (!lock) co_return lock.error();
  if (!needFlush) co_return Error();
  co_return co_await flush();
}

// With data from LazyWrite waiting, the first read is appended to it so both
// leave in one chunk. The lock is let go during the read so the dial timer's
// Flush can still send the waiting data if the source is slow; that flush
// seals the pending bytes in place and adds a tag after them, so the read
// lands beyond that.
Task<IoResult> Writer::State::readFirstAfterLazyWrite(corvane::Reader& source) {
  auto lock = co_await mu.Lock();
  if (!lock) co_return IoResult{0, lock.error()};
  if (!needFlush) co_return IoResult{};
  size_t notedPending = pending;
  lock->Unlock();
  Bytes room = Bytes(buf).subspan(payloadStart() + notedPending + overhead(), payloadSizeMask - notedPending);
  IoResult read = co_await source.Read(room);
  auto relock = co_await mu.Lock();
  if (!relock) co_return IoResult{read.n, relock.error()};
  enqueue(room.first(read.n));
  Error flushErr = co_await flush();
  needFlush = false;
  co_return IoResult{read.n, flushErr ? flushErr : read.err};
}

Task<CopyResult> Writer::State::ReadFrom(corvane::Reader& source) {
  if (Error err = init()) co_return CopyResult{0, err};
  IoResult first = co_await readFirstAfterLazyWrite(source);
  CopyResult result{static_cast<int64_t>(first.n), {}};
  Error err = first.err;
  // From here on Flush finds needFlush clear and touches nothing, so the
  // lock is not needed. Each read becomes exactly one chunk.
  while (!err) {
    IoResult read = co_await source.Read(payloadBuf());
    pending = read.n;
    Error flushErr = co_await flush();
    result.n += static_cast<int64_t>(read.n);
    err = flushErr ? flushErr : read.err;
  }
  if (!Is(err, ErrEOF())) result.err = Errorf("failed to read payload: {}", err);
  co_return result;
}

Writer::Writer(std::shared_ptr<corvane::Writer> writer, EncryptionKeyPtr key)
    : state_(std::make_shared<State>(std::move(writer), std::move(key))) {}

Writer::~Writer() = default;

void Writer::SetSaltGenerator(SaltGeneratorPtr saltGenerator) { state_->saltGenerator = std::move(saltGenerator); }

// Each operation keeps the state alive on its own, so a Flush from a timer
// may outlive the Writer object it was started through.
Task<IoResult> Writer::Write(ConstBytes data) {
  std::shared_ptr<State> state = state_;
  state->byteWrapper.Reset(data);
  CopyResult copied = co_await state->ReadFrom(state->byteWrapper);
  co_return IoResult{static_cast<size_t>(copied.n), copied.err};
}

Task<IoResult> Writer::LazyWrite(ConstBytes data) {
  std::shared_ptr<State> state = state_;
  co_return co_await state->LazyWrite(data);
}

Task<Error> Writer::Flush() {
  std::shared_ptr<State> state = state_;
  co_return co_await state->Flush();
}

Task<CopyResult> Writer::ReadFrom(corvane::Reader& source) {
  std::shared_ptr<State> state = state_;
  co_return co_await state->ReadFrom(source);
}

std::shared_ptr<Writer> NewWriter(std::shared_ptr<corvane::Writer> writer, EncryptionKeyPtr key) {
  return std::make_shared<Writer>(std::move(writer), std::move(key));
}

}  // namespace corvane::shadowsocks
