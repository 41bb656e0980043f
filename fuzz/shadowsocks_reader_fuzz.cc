// The Shadowsocks stream reader (salt, then sealed length and payload blocks)
// fed by an in-memory connection. The input is a script the harness seals
// with a known key, so the fuzzer reaches past authentication:
//   byte 0: bits 0-1 the cipher, bit 2 read by WriteTo instead of Read,
//           bit 3 send the rest of the input raw (no salt, no sealing)
//   byte 1: the largest piece the connection hands out per read (0: 256)
//   byte 2: the caller's read buffer size, in units of 64 bytes (0: 1 byte)
//   then records: a kind byte, a 2-byte big-endian length, and for sealed
//   kinds that many payload bytes (fewer at the end of the input):
//     kind % 4 == 0: a chunk sealed as it should be (the length is sealed as
//                    written; only its low 14 bits count, the rest are
//                    reserved bits a peer may set)
//     kind % 4 == 1: a chunk with one byte of its sealed form flipped
//     kind % 4 == 2: the length's bytes raw, unsealed, and nothing else
//     kind % 4 == 3: a chunk cut short after `length` bytes (modulo its sealed
//                    size) of its sealed form, which ends the stream
// The reader must hand out exactly the payloads of the good chunks before
// the first bad record, and end with EOF only when there was none.
#include <array>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "support/memory_conn.h"
#include "transport/shadowsocks/cipher.h"
#include "transport/shadowsocks/nonce.h"
#include "transport/shadowsocks/stream.h"

using namespace corvane;
using namespace corvane::shadowsocks;

namespace {

constexpr std::array<std::string_view, 4> kCiphers = {CHACHA20IETFPOLY1305, AES256GCM, AES128GCM, AES192GCM};

struct Script {
  EncryptionKeyPtr key;
  bool use_write_to = false;
  size_t piece = 256;
  size_t read_size = 1;
  std::string stream;    // what the connection delivers
  std::string expected;  // the payloads the reader must hand out
  bool clean = true;     // whether the stream ends at a chunk boundary with no fault
};

// Seals chunks the way a sender does: a nonce counter per block.
class Sealer {
 public:
  Sealer(const EncryptionKey& key, ConstBytes salt) : aead_(*key.NewAEAD(salt)), nonce_(aead_->NonceSize()) {}

  std::string Seal(ConstBytes plaintext) {
    std::vector<uint8_t> out(plaintext.size() + aead_->Overhead());
    auto sealed = aead_->SealTo(nonce_, plaintext, out);
    FUZZ_CHECK(sealed.has_value());
    increment(nonce_);
    return std::string(out.begin(), out.end());
  }

 private:
  std::unique_ptr<AEAD> aead_;
  std::vector<uint8_t> nonce_;
};

Script ReadScript(const uint8_t* data, size_t size) {
  Script script;
  size_t at = 0;
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  uint8_t flags = next();
  script.key = *NewEncryptionKey(kCiphers[flags & 3], "fuzzing key");
  script.use_write_to = flags & 4;
  if (uint8_t piece = next()) script.piece = piece;
  if (uint8_t units = next()) script.read_size = size_t{units} * 64;
  if (flags & 8) {
    script.stream.assign(reinterpret_cast<const char*>(data) + at, size - at);
    // Nothing, or a salt alone, is a stream that carries no data.
    script.clean = script.stream.empty() || script.stream.size() == script.key->SaltSize();
    return script;
  }

  std::vector<uint8_t> salt(script.key->SaltSize(), 0x5a);
  script.stream.assign(salt.begin(), salt.end());
  Sealer sealer(*script.key, salt);
  bool faulted = false;
  bool ended = false;
  while (at < size && !faulted && !ended) {
    uint8_t kind = next() % 4;
    uint16_t length = static_cast<uint16_t>(next() << 8);
    length |= next();
    if (kind == 2) {
      script.stream.push_back(static_cast<char>(length >> 8));
      script.stream.push_back(static_cast<char>(length & 0xff));
      faulted = true;
      break;
    }
    size_t payload_size = length & payloadSizeMask;
    size_t take = std::min(payload_size, size - at);
    ConstBytes payload(data + at, take);
    at += take;
    std::array<uint8_t, 2> length_block = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xff)};
    std::string sealed = sealer.Seal(length_block);
    sealed += sealer.Seal(payload);
    bool short_payload = take < payload_size;
    if (kind == 1) {
      sealed[length % sealed.size()] ^= 0x01;
      faulted = true;
    } else if (kind == 3) {
      // Cut at 0 the stream ends cleanly, just before this chunk.
      sealed.resize(length % sealed.size());
      faulted = !sealed.empty();
      ended = true;
    } else if (!short_payload) {
      script.expected.append(payload.begin(), payload.end());
    }
    // A payload shorter than its declared length leaves the stream out of
    // step: what follows is read as the rest of this chunk.
    if (short_payload && !ended) faulted = true;
    script.stream += sealed;
  }
  script.clean = !faulted;
  return script;
}

Task<void> ReadAll(const Script& script, std::string& got, Error& end) {
  auto executor = co_await asio::this_coro::executor;
  auto conn = std::make_shared<testing::MemoryConn>(executor, script.stream, script.piece);
  auto reader = NewReader(conn, script.key);
  if (script.use_write_to) {
    testing::MemoryConn sink(executor, "", 1);
    CopyResult copied = co_await reader->WriteTo(sink);
    got = sink.Written();
    FUZZ_CHECK(static_cast<size_t>(copied.n) == got.size());
    end = copied.err ? copied.err : ErrEOF();
    co_return;
  }
  std::vector<uint8_t> buffer(script.read_size);
  for (;;) {
    IoResult read = co_await reader->Read(buffer);
    FUZZ_CHECK(read.n <= buffer.size());
    got.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read.n));
    if (read.err) {
      end = read.err;
      co_return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script script = ReadScript(data, size);
  asio::io_context io;
  std::string got;
  Error end;
  fuzz::RunToEnd(io, ReadAll(script, got, end));
  // Good chunks before a fault all arrive, and nothing after it.
  FUZZ_CHECK(got == script.expected);
  FUZZ_CHECK(end);
  FUZZ_CHECK(end.SameAs(ErrEOF()) == script.clean);
  return 0;
}
