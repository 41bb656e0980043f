// The proxy tunnelling through shadowsocks-libev's ss-server on loopback,
// with curl as the client and a local origin as the destination.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include "peers/peer.h"
#include "peers/ss_server.h"
#include "proxied_transfers.h"
#include "support/loopback.h"
#include "support/started_proxy.h"
#include "support/test_origin.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// URL-safe unpadded base64, made with OpenSSL rather than the code under test.
std::string Base64URL(std::string_view text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string SIP002Key(const std::string& cipher, const std::string& password, uint16_t port) {
  return "ss://" + Base64URL(cipher + ":" + password) + "@127.0.0.1:" + std::to_string(port) + "/?x=1#Test%20Key";
}

std::string LegacyKey(const std::string& cipher, const std::string& password, uint16_t port) {
  return "ss://" + Base64URL(cipher + ":" + password + "@127.0.0.1:" + std::to_string(port)) + "#Legacy";
}

constexpr const char* kPassword = "correct horse:battery";

class ShadowsocksInterop : public ::testing::TestWithParam<std::string> {
 protected:
  ShadowsocksInterop() : origin_(loop_.io()) { loop_.Start(); }

  LoopThread loop_;
  TestOrigin origin_;
};

TEST_P(ShadowsocksInterop, SIP002KeyCarriesBytesUnchanged) {
  CORVANE_REQUIRE_PEER(kSsServerPath);
  SsServer server(GetParam(), kPassword);
  ASSERT_TRUE(server.Ready()) << server.Output();
  StartedProxy proxy(SIP002Key(GetParam(), kPassword, server.Port()));
  ASSERT_TRUE(proxy.Ready());
  ExpectByteIdenticalTransfers(proxy, origin_);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, ShadowsocksInterop,
                         ::testing::Values("chacha20-ietf-poly1305", "aes-256-gcm", "aes-192-gcm", "aes-128-gcm"));

TEST(ShadowsocksInteropKeys, LegacyKeyWorksTheSame) {
  CORVANE_REQUIRE_PEER(kSsServerPath);
  LoopThread loop;
  TestOrigin origin(loop.io());
  loop.Start();
  // A legacy key's password enters the key derivation URL-escaped, so one
  // with blanks or colons would not match the server's; keep it plain.
  const std::string password = "legacyPassword123";
  SsServer server("aes-128-gcm", password);
  ASSERT_TRUE(server.Ready()) << server.Output();
  StartedProxy proxy(LegacyKey("aes-128-gcm", password, server.Port()));
  ASSERT_TRUE(proxy.Ready());
  auto outcome = RunProcess({"/usr/bin/curl", "-sS", "-p", "-x", proxy.URL(), origin.URL("/bytes/5000")}, 60s);
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, TestOrigin::Pattern(5000));
}

TEST(ShadowsocksInteropKeys, WrongPasswordFailsCleanly) {
  CORVANE_REQUIRE_PEER(kSsServerPath);
  LoopThread loop;
  TestOrigin origin(loop.io());
  loop.Start();
  SsServer server("chacha20-ietf-poly1305", kPassword);
  ASSERT_TRUE(server.Ready()) << server.Output();
  const std::string wrong = "not the password";
  StartedProxy proxy(SIP002Key("chacha20-ietf-poly1305", wrong, server.Port()));
  ASSERT_TRUE(proxy.Ready());
  // The server cannot authenticate us and stalls without answering, as
  // Shadowsocks servers do against probes: the client gives up, and the
  // proxy lets go of the request when it does.
  for (bool tunnel : {true, false}) {
    std::vector<std::string> argv{"/usr/bin/curl",        "-sS", "--max-time", "2", "-x", proxy.URL(),
                                  origin.URL("/bytes/10")};
    if (tunnel) argv.push_back("-p");
    auto outcome = RunProcess(argv, 30s);
    EXPECT_NE(outcome.exit_status, 0) << "tunnel " << tunnel;
    EXPECT_EQ(outcome.out.find(TestOrigin::Pattern(10)), std::string::npos) << "tunnel " << tunnel;
  }
  // The proxy is still serving, and nothing of the key reached its output.
  EXPECT_TRUE(WaitForListener(proxy.Port(), 1s));
  proxy.Process().Signal(SIGTERM);
  auto stopped = proxy.Process().Wait(10s);
  EXPECT_EQ(stopped.exit_status, 0);
  EXPECT_EQ(stopped.err.find(wrong), std::string::npos);
  EXPECT_EQ(stopped.err.find(Base64URL("chacha20-ietf-poly1305:" + wrong)), std::string::npos);
}

}  // namespace
}  // namespace corvane::testing
