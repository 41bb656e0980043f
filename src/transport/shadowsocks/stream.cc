#include "transport/shadowsocks/stream.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/async_mutex.h"
#include "transport/shadowsocks/nonce.h"
#include "util/slicepool.h"

namespace corvane::shadowsocks {

namespace {

// Presents Write's argument as a reader so Write shares ReadFrom's handling
// of lazily written data; one per writer, reset on every call.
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

// A chunk's sealed length block and the tag after its payload.
constexpr size_t kChunkOverhead = 2 + 2 * maxTagSize;
// What a copy reads from its source at once while data keeps coming,
// sealed together and sent in one write: as much as fits in 64 KiB with
// salt and four chunks' overhead, since a larger write leaves the socket in
// two sends, the second a tiny one.
constexpr size_t kBurstWrite = 64 * 1024;
constexpr size_t kBurstRead = kBurstWrite - maxSaltSize - 4 * kChunkOverhead;
// What a copy reads while its source trickles or is idle. Small, because an
// idle connection waits in that read holding the buffer.
constexpr size_t kIdleRead = 2048;

// Burst buffers are wire area then read area, so sealing never overlaps.
// Few are kept idle: each is 128 KiB.
slicepool::Pool& writeBufPool() {
  static slicepool::Pool pool(kBurstWrite + kBurstRead, 8);
  return pool;
}

}  // namespace

// Every chunk buffer starts with room for the salt, so the first chunk and
// the salt leave in one write; then come length block, payload and tag. A
// lone chunk whose plaintext already sits at its payload offset is sealed in
// place; several chunks are sealed from a separate read area.
struct Writer::State {
  State(std::shared_ptr<corvane::Writer> writer, EncryptionKeyPtr key)
      : writer(std::move(writer)), key(std::move(key)), saltGenerator(RandomSaltGenerator()), burst(writeBufPool()) {}

  // Held across the underlying write too: a Flush from the dial timer must
  // neither touch `buf` nor start a second write while a flush is under way.
  AsyncMutex mu;
  bool needFlush = false;
  std::shared_ptr<corvane::Writer> writer;
  EncryptionKeyPtr key;
  SaltGeneratorPtr saltGenerator;
  byteReader byteWrapper;
  size_t pending = 0;
  // Holds LazyWrite's data; only while some is waiting or about to join the
  // first read.
  std::vector<uint8_t> buf;
  std::vector<uint8_t> salt;
  std::unique_ptr<AEAD> aead;
  std::vector<uint8_t> counter;
  // The buffer of reads while the source trickles, and the pooled one taken
  // while it streams.
  std::vector<uint8_t> idleBuf;
  slicepool::LazySlice burst;
  Bytes burstBuf;

  size_t saltSize() const { return key->SaltSize(); }
  size_t overhead() const { return aead->Overhead(); }
  size_t payloadStart() const { return saltSize() + 2 + overhead(); }
  Bytes payloadArea(Bytes chunkBuf) { return chunkBuf.subspan(payloadStart(), chunkBuf.size() - payloadStart() - overhead()); }
  std::vector<uint8_t> chunkBuffer(size_t payload) { return std::vector<uint8_t>(payloadStart() + payload + overhead()); }
  Bytes idleChunk() {
    if (idleBuf.empty()) idleBuf = chunkBuffer(kIdleRead);
    return idleBuf;
  }

  Error init();
  Error encryptBlock(ConstBytes plaintext, Bytes out);
  Result<ConstBytes> seal(ConstBytes plaintext, Bytes out);
  Task<Error> send(ConstBytes plaintext, Bytes out);
  size_t enqueue(ConstBytes data);
  Task<Error> flush();
  Task<IoResult> LazyWrite(ConstBytes data);
  Task<Error> Flush();
  Task<IoResult> readFirstAfterLazyWrite(corvane::Reader& source);
  Task<IoResult> readAndSend(corvane::Reader& source);
  void releaseBurst();
  Task<CopyResult> ReadFrom(corvane::Reader& source);
  Task<IoResult> Write(ConstBytes data);
};

Error Writer::State::init() {
  if (aead) return {};
  std::vector<uint8_t> fresh(saltSize());
  const SaltGenerator& generator = saltGenerator ? *saltGenerator : *RandomSaltGenerator();
  if (Error err = generator.GetSalt(fresh)) return Errorf("failed to generate salt: {}", err);
  auto created = key->NewAEAD(fresh);
  if (!created) return Errorf("failed to create AEAD: {}", created.error());
  aead = std::move(*created);
  saltGenerator.reset();
  counter.assign(aead->NonceSize(), 0);
  salt = std::move(fresh);
  return {};
}

// The counter moves on even if sealing failed, so a nonce is never used
// twice.
Error Writer::State::encryptBlock(ConstBytes plaintext, Bytes out) {
  auto sealed = aead->SealTo(counter, plaintext, out);
  increment(counter);
  return sealed ? Error() : sealed.error();
}

// Seals `plaintext` as chunks of at most payloadSizeMask bytes into `out`
// after its salt room, and returns what goes on the wire: with the salt in
// front if nothing was sealed before.
Result<ConstBytes> Writer::State::seal(ConstBytes plaintext, Bytes out) {
  bool first = std::all_of(counter.begin(), counter.end(), [](uint8_t b) { return b == 0; });
  size_t end = saltSize();
  while (!plaintext.empty()) {
    size_t size = std::min(plaintext.size(), payloadSizeMask);
    uint8_t length[2] = {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    if (Error err = encryptBlock(length, out.subspan(end))) return Fail(err);
    end += 2 + overhead();
    if (Error err = encryptBlock(plaintext.first(size), out.subspan(end))) return Fail(err);
    end += size + overhead();
    plaintext = plaintext.subspan(size);
  }
  if (first) std::copy(salt.begin(), salt.end(), out.begin());
  size_t start = first ? 0 : saltSize();
  return ConstBytes(out).subspan(start, end - start);
}

// Seals and sends in one write; an empty plaintext sends nothing.
Task<Error> Writer::State::send(ConstBytes plaintext, Bytes out) {
  if (plaintext.empty()) co_return Error();
  auto sealed = seal(plaintext, out);
  if (!sealed) co_return sealed.error();
  IoResult written = co_await writer->Write(*sealed);
  if (!written.err && written.n != sealed->size()) co_return ErrShortWrite();
  co_return written.err;
}

size_t Writer::State::enqueue(ConstBytes data) {
  if (buf.empty()) buf = chunkBuffer(payloadSizeMask);
  size_t n = std::min(data.size(), payloadSizeMask - pending);
  // The source may overlap the destination: ReadFrom's first read lands a
  // little further into the payload area.
  if (n > 0) std::memmove(payloadArea(buf).data() + pending, data.data(), n);
  pending += n;
  return n;
}

Task<Error> Writer::State::flush() {
  if (pending == 0) co_return Error();
  ConstBytes plaintext = payloadArea(buf).first(pending);
  pending = 0;
  co_return co_await send(plaintext, buf);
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
// lands beyond that. Afterwards nothing waits any more and the buffer goes.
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
  // Assigning {} would keep the storage: the vector must go.
  buf = std::vector<uint8_t>();
  co_return IoResult{read.n, flushErr ? flushErr : read.err};
}

// One read from the source, sent as one write. A read that fills its buffer
// means more is waiting, so the next one takes a burst buffer from the pool;
// one that does not gives it back, so an idle connection holds only the
// small buffer, and not even that where the source can be waited on.
Task<IoResult> Writer::State::readAndSend(corvane::Reader& source) {
  if (burstBuf.empty()) {
    auto* waiter = dynamic_cast<ReadableWaiter*>(&source);
    if (waiter != nullptr) {
      if (Error err = co_await waiter->WaitReadable()) co_return IoResult{0, err};
    }
    Bytes out = idleChunk();
    Bytes room = payloadArea(out);
    IoResult read = co_await source.Read(room);
    if (read.n == room.size()) burstBuf = burst.Acquire();
    Error sendErr = co_await send(room.first(read.n), out);
    if (waiter != nullptr) idleBuf = std::vector<uint8_t>();
    co_return IoResult{read.n, sendErr ? sendErr : read.err};
  }
  Bytes out = burstBuf.first(kBurstWrite);
  Bytes room = burstBuf.subspan(out.size(), kBurstRead);
  IoResult read = co_await source.Read(room);
  Error sendErr = co_await send(room.first(read.n), out);
  if (read.n < room.size()) releaseBurst();
  co_return IoResult{read.n, sendErr ? sendErr : read.err};
}

void Writer::State::releaseBurst() {
  burstBuf = {};
  burst.Release();
}

Task<CopyResult> Writer::State::ReadFrom(corvane::Reader& source) {
  if (Error err = init()) co_return CopyResult{0, err};
  IoResult first = co_await readFirstAfterLazyWrite(source);
  CopyResult result{static_cast<int64_t>(first.n), {}};
  Error err = first.err;
  // From here on Flush finds needFlush clear and touches nothing, so the
  // lock is not needed.
  while (!err) {
    IoResult sent = co_await readAndSend(source);
    result.n += static_cast<int64_t>(sent.n);
    err = sent.err;
  }
  releaseBurst();
  if (!Is(err, ErrEOF())) result.err = Errorf("failed to read payload: {}", err);
  co_return result;
}

// The caller's bytes are all there, so once any lazily written data has
// taken its share they are sealed straight from the caller's buffer, a burst
// per write.
Task<IoResult> Writer::State::Write(ConstBytes data) {
  if (Error err = init()) co_return IoResult{0, err};
  byteWrapper.Reset(data);
  IoResult first = co_await readFirstAfterLazyWrite(byteWrapper);
  size_t total = first.n;
  Error err = Is(first.err, ErrEOF()) ? Error() : first.err;
  if (!err && total < data.size()) {
    bool small = data.size() - total <= kIdleRead;
    Bytes out = small ? idleChunk() : burst.Acquire().first(kBurstWrite);
    while (!err && total < data.size()) {
      ConstBytes block = data.subspan(total, std::min(data.size() - total, kBurstRead));
      err = co_await send(block, out);
      total += block.size();
    }
    if (!small) burst.Release();
  }
  if (err) co_return IoResult{total, Errorf("failed to read payload: {}", err)};
  co_return IoResult{total, {}};
}

Writer::Writer(std::shared_ptr<corvane::Writer> writer, EncryptionKeyPtr key)
    : state_(std::make_shared<State>(std::move(writer), std::move(key))) {}

Writer::~Writer() = default;

void Writer::SetSaltGenerator(SaltGeneratorPtr saltGenerator) { state_->saltGenerator = std::move(saltGenerator); }

// Each operation keeps the state alive on its own, so a Flush from a timer
// may outlive the Writer object it was started through.
Task<IoResult> Writer::Write(ConstBytes data) {
  std::shared_ptr<State> state = state_;
  co_return co_await state->Write(data);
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
