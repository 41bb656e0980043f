// curl through the proxy with a tlsfrag chain to openssl s_server on
// loopback: the TLS handshake completes over the split ClientHello, and the
// server's trace shows it arriving as two handshake records. A stream that
// is not TLS passes through the same chain unchanged.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "integration/transfer_check.h"
#include "peers/openssl_server.h"
#include "peers/peer.h"
#include "support/loopback.h"
#include "support/started_proxy.h"
#include "support/temp_file.h"
#include "support/test_certificates.h"
#include "support/test_origin.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

struct ReceivedHello {
  std::vector<int> record_lengths;  // of the handshake records up to the ClientHello
  int hello_length = -1;            // of the ClientHello message, header excluded
};

std::optional<int> ValueAfter(const std::string& line, const std::string& prefix) {
  size_t at = line.find(prefix);
  if (at == std::string::npos) return std::nullopt;
  return std::stoi(line.substr(at + prefix.size()));
}

// Reads the server's trace until it has decoded the ClientHello. Each
// record it receives is traced as a header block ending in "Length = N";
// a message is decoded once its last record is in.
ReceivedHello ReadClientHello(OpenSSLServer& server) {
  ReceivedHello hello;
  bool in_record = false;
  while (auto line = server.ReadLine(30s)) {
    if (*line == "Received Record") in_record = true;
    if (auto length = ValueAfter(*line, "  Length = "); length && in_record) {
      hello.record_lengths.push_back(*length);
      in_record = false;
    }
    if (auto length = ValueAfter(*line, "ClientHello, Length=")) {
      hello.hello_length = *length;
      break;
    }
  }
  return hello;
}

class TLSFragInterop : public ::testing::TestWithParam<int> {};

TEST_P(TLSFragInterop, HandshakeCompletesOverTwoRecords) {
  CORVANE_REQUIRE_PEER(kOpenSSLPath);
  const int split = GetParam();
  TestCertificates certificates = MakeTestCertificates("DNS:localhost,IP:127.0.0.1");
  OpenSSLServer server(certificates, {"-trace"});
  ASSERT_TRUE(server.Ready()) << server.Output();
  StartedProxy proxy("tlsfrag:" + std::to_string(split));
  ASSERT_TRUE(proxy.Ready());
  TempFile ca(certificates.ca);

  std::string url = "https://localhost:" + std::to_string(server.Port()) + "/";
  auto outcome = RunProcess(
      {"/usr/bin/curl", "-sS", "--max-time", "30", "-p", "-x", proxy.URL(), "--cacert", ca.Path(), url}, 60s);
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_TRUE(outcome.out.starts_with("<HTML>")) << outcome.out;
  EXPECT_NE(outcome.out.find("s_server -accept 127.0.0.1:" + std::to_string(server.Port())), std::string::npos);

  ReceivedHello hello = ReadClientHello(server);
  ASSERT_EQ(hello.record_lengths.size(), 2u) << server.Output();
  // The record payloads together are the message and its 4-byte header.
  EXPECT_EQ(hello.record_lengths[0] + hello.record_lengths[1], hello.hello_length + 4);
  EXPECT_EQ(split > 0 ? hello.record_lengths[0] : -hello.record_lengths[1], split);
}

INSTANTIATE_TEST_SUITE_P(SplitPositions, TLSFragInterop, ::testing::Values(1, 100, -1, -50));

// Plain HTTP through a CONNECT tunnel: the first bytes are no TLS record, so
// they go out as they came, and after them the upload is handed to the TCP
// connection's own copy; not a byte may be lost or doubled at that point.
TEST(TLSFragProxy, StreamsThatAreNotTLSPassUnchanged) {
  LoopThread loop;
  TestOrigin origin(loop.io());
  loop.Start();
  StartedProxy proxy("tlsfrag:1");
  ASSERT_TRUE(proxy.Ready());
  ExpectByteIdenticalTransfers(proxy, origin);
}

}  // namespace
}  // namespace corvane::testing
