// Sealing and opening one full stream chunk (16383 payload bytes plus the
// tag) per cipher, to compare with `openssl speed -evp <cipher> -bytes 16384`.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "transport/shadowsocks/cipher.h"
#include "transport/shadowsocks/nonce.h"
#include "transport/shadowsocks/packet.h"
#include "transport/shadowsocks/salt.h"
#include "transport/shadowsocks/stream.h"

namespace corvane::shadowsocks {
namespace {

// Times the AEAD code at three levels: one chunk sealed or opened with a ready AEAD, the
// derivation of an AEAD from a key and salt, and whole datagrams packed and unpacked. Each
// benchmark turns the password into a key before its timed loop, so that step is never counted.
// Set-up failures mark the run as skipped and return early. The macro near the end registers each
// benchmark function once per cipher.
constexpr size_t kChunk = payloadSizeMask;

// On failure the state is already marked as skipped and the result is null, so a caller only has
// to return before its loop.
std::unique_ptr<AEAD> NewBenchAEAD(benchmark::State& state, const char* cipher) {
  auto key = NewEncryptionKey(cipher, "benchmark password");
  if (!key) {
    state.SkipWithError(key.error().Message().c_str());
    return nullptr;
  }
  std::vector<uint8_t> salt((*key)->SaltSize(), 0x5a);
  auto aead = (*key)->NewAEAD(salt);
  if (!aead) {
    state.SkipWithError(aead.error().Message().c_str());
    return nullptr;
  }
  return std::move(*aead);
}

void BM_SealChunk(benchmark::State& state, const char* cipher) {
  auto aead = NewBenchAEAD(state, cipher);
  if (!aead) return;
  // The payload fills the first kChunk bytes and the rest is room for the tag. Sealing is in
  // place, so each round seals the previous round's output again.
  std::vector<uint8_t> buffer(kChunk + aead->Overhead(), 0x42);
  std::vector<uint8_t> nonce(aead->NonceSize(), 0);
  for (auto _ : state) {
    auto sealed = aead->Seal(nonce, buffer, kChunk);
    if (!sealed) state.SkipWithError(sealed.error().Message().c_str());
    benchmark::DoNotOptimize(buffer.data());
    // Gives each round a new nonce, counting up from zero; this step is part of the measured time.
    increment(nonce);
  }
  // Counts payload only, so the reported rate leaves out the tag bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kChunk));
}

// Opening decrypts in place, so each round restores the sealed chunk first;
// that 16 KiB copy is counted in the time.
void BM_OpenChunk(benchmark::State& state, const char* cipher) {
  auto aead = NewBenchAEAD(state, cipher);
  if (!aead) return;
  std::vector<uint8_t> nonce(aead->NonceSize(), 0);
  std::vector<uint8_t> sealed(kChunk + aead->Overhead(), 0x42);
  // Sealed once, outside the timing. The nonce stays unchanged afterwards, because Open has to be
  // given the one this chunk was sealed with or the tag check fails.
  if (!aead->Seal(nonce, sealed, kChunk)) return state.SkipWithError("seal failed");
  std::vector<uint8_t> buffer(sealed.size());
  for (auto _ : state) {
    std::memcpy(buffer.data(), sealed.data(), sealed.size());
    auto opened = aead->Open(nonce, buffer);
    if (!opened) state.SkipWithError(opened.error().Message().c_str());
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kChunk));
}

// The per-direction and per-datagram set-up: HKDF plus the key schedule.
void BM_NewAEAD(benchmark::State& state, const char* cipher) {
  auto key = NewEncryptionKey(cipher, "benchmark password");
  if (!key) return state.SkipWithError(key.error().Message().c_str());
  std::vector<uint8_t> salt((*key)->SaltSize(), 0x5a);
  for (auto _ : state) {
    // The AEAD is also destroyed within the round, so its release is timed along with its
    // creation.
    auto aead = (*key)->NewAEAD(salt);
    benchmark::DoNotOptimize(aead);
  }
}

// One 1,400-byte datagram sealed with a fresh salt, and opened again, as a
// socket does it: with its AEADs reused from one datagram to the next.
constexpr size_t kDatagram = 1400;

void BM_PackDatagram(benchmark::State& state, const char* cipher) {
  auto key = NewEncryptionKey(cipher, "benchmark password");
  if (!key) return state.SkipWithError(key.error().Message().c_str());
  BufferedRandomSalts salts;
  SaltedAEADs aeads(**key);
  std::vector<uint8_t> plaintext(kDatagram, 0x42);
  // The 64 spare bytes hold the salt and the tag: at most 32 + 16 = 48 for these ciphers.
  std::vector<uint8_t> packet(kDatagram + 64);
  for (auto _ : state) {
    auto packed = PackSalt(packet, plaintext, aeads, salts);
    if (!packed) state.SkipWithError(packed.error().Message().c_str());
    benchmark::DoNotOptimize(packet.data());
  }
}

void BM_UnpackDatagram(benchmark::State& state, const char* cipher) {
  auto key = NewEncryptionKey(cipher, "benchmark password");
  if (!key) return state.SkipWithError(key.error().Message().c_str());
  std::vector<uint8_t> plaintext(kDatagram, 0x42);
  std::vector<uint8_t> packet(kDatagram + 64);
  auto packed = PackSalt(packet, plaintext, **key, *RandomSaltGenerator());
  if (!packed) return state.SkipWithError(packed.error().Message().c_str());
  std::vector<uint8_t> out(kDatagram);
  SaltedAEADs aeads(**key);
  for (auto _ : state) {
    // The plaintext goes to a separate buffer, so the same packet can be opened every round
    // without the copy BM_OpenChunk needs.
    auto opened = Unpack(Bytes(out), *packed, aeads);
    if (!opened) state.SkipWithError(opened.error().Message().c_str());
    benchmark::DoNotOptimize(out.data());
  }
}

// The second argument becomes part of the benchmark's name, as in BM_SealChunk/aes_256_gcm. The
// last line has no semicolon because each use supplies it.
#define CORVANE_CIPHER_BENCHMARKS(bench)                                      \
  BENCHMARK_CAPTURE(bench, chacha20_ietf_poly1305, "chacha20-ietf-poly1305"); \
  BENCHMARK_CAPTURE(bench, aes_256_gcm, "aes-256-gcm");                       \
  BENCHMARK_CAPTURE(bench, aes_192_gcm, "aes-192-gcm");                       \
  BENCHMARK_CAPTURE(bench, aes_128_gcm, "aes-128-gcm")

CORVANE_CIPHER_BENCHMARKS(BM_SealChunk);
CORVANE_CIPHER_BENCHMARKS(BM_OpenChunk);
CORVANE_CIPHER_BENCHMARKS(BM_NewAEAD);
CORVANE_CIPHER_BENCHMARKS(BM_PackDatagram);
CORVANE_CIPHER_BENCHMARKS(BM_UnpackDatagram);

}  // namespace
}  // namespace corvane::shadowsocks

BENCHMARK_MAIN();
