// Bytes a TLS client gets from its server, handed out in pieces. The
// handshake ends in an error (no input can prove a certificate to a client
// that trusts no root), never in a crash or a hang, and the record framing
// the client tracks to tell a clean end from a cut one agrees with a plain
// decoding of the same bytes.
#include <openssl/bio.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "support/memory_conn.h"
#include "transport/tls/record_bio.h"
#include "transport/tls/wrap_conn.h"

namespace {

using namespace corvane;

// True when `bytes` is whole records, the last one complete.
bool EndsOnRecord(const std::string& bytes) {
  size_t at = 0;
  while (at + 5 <= bytes.size()) {
    size_t length = static_cast<size_t>(static_cast<uint8_t>(bytes[at + 3])) << 8 | static_cast<uint8_t>(bytes[at + 4]);
    at += 5 + length;
  }
  return at == bytes.size();
}

void CheckFraming(const std::string& input, size_t piece) {
  tls::RecordBuffers buffers;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(buffers.NewBIO(), BIO_free);
  std::string drained(64 * 1024, '\0');
  for (size_t fed = 0; fed < input.size();) {
    Bytes space = buffers.InputSpace();
    FUZZ_CHECK(!space.empty());
    size_t n = std::min({piece, space.size(), input.size() - fed});
    std::copy_n(input.data() + fed, n, space.data());
    buffers.InputAdded(n);
    fed += n;
    FUZZ_CHECK(buffers.AtRecordBoundary() == EndsOnRecord(input.substr(0, fed)));
    // The engine takes what it is given before it asks for more.
    FUZZ_CHECK(BIO_read(bio.get(), drained.data(), static_cast<int>(drained.size())) == static_cast<int>(n));
  }
}

Task<void> Handshake(std::shared_ptr<transport::StreamConn> server) {
  tls::X509StorePtr noRoots(X509_STORE_new(), X509_STORE_free);
  std::vector<tls::ClientOption> options{
      tls::WithCertVerifier(std::make_shared<tls::StandardCertVerifier>("origin.test", noRoots))};
  std::string name = "origin.test";
  Context ctx = Context::Background();
  auto conn = co_await tls::WrapConn(std::move(ctx), std::move(server), std::move(name), std::move(options));
  FUZZ_CHECK(!conn.has_value());
  FUZZ_CHECK(!conn.error().Message().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = data[0] % 64 + 1;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  CheckFraming(input, piece);
  asio::io_context io;
  auto server = std::make_shared<testing::MemoryConn>(io.get_executor(), input, piece);
  fuzz::RunToEnd(io, Handshake(server));
  return 0;
}
