#include "config/shadowsocks_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"

namespace corvane::config {
namespace {

using namespace std::string_literals;

// What a key seals a fixed text to under a fixed salt and nonce: equal for
// equal keys, different for any other cipher or password.
std::string Fingerprint(const shadowsocks::EncryptionKey& key) {
  std::vector<uint8_t> salt(key.SaltSize(), 0x5A);
  auto aead = key.NewAEAD(salt);
  if (!aead) return "NewAEAD: " + aead.error().Message();
  std::vector<uint8_t> nonce((*aead)->NonceSize(), 0);
  std::string text = "fingerprint";
  std::vector<uint8_t> buffer(text.begin(), text.end());
  buffer.resize(text.size() + (*aead)->Overhead());
  auto sealed = (*aead)->Seal(nonce, buffer, text.size());
  if (!sealed) return "Seal: " + sealed.error().Message();
  return std::string(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(*sealed));
}

std::string ExpectedFingerprint(std::string_view cipher, std::string_view password) {
  auto key = shadowsocks::NewEncryptionKey(cipher, password);
  if (!key) return "NewEncryptionKey: " + key.error().Message();
  return Fingerprint(**key);
}

// A key as the config text delivers it: through the same URL reading.
Result<shadowsocksConfig> ParseKey(std::string_view text) {
  auto config = ParseConfig(text);
  if (!config) return Fail(config.error());
  return parseShadowsocksURL((*config)->URL);
}

TEST(ShadowsocksURL, AccessKeysGiveServerAndKey) {
  struct Case {
    std::string key;
    const char* cipher;
    const char* password;  // as it enters the key derivation
    const char* server;
  } cases[] = {
      // SIP002: URL-safe, standard padded and plain user-info agree.
      {"ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwYXNzdzByZA@127.0.0.1:8388/?x=1#My%20Server",
       "chacha20-ietf-poly1305", "passw0rd", "127.0.0.1:8388"},
      {"ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwYXNzdzByZA==@127.0.0.1:8388/?x=1#My%20Server",
       "chacha20-ietf-poly1305", "passw0rd", "127.0.0.1:8388"},
      {"ss://chacha20-ietf-poly1305:passw0rd@127.0.0.1:8388", "chacha20-ietf-poly1305", "passw0rd", "127.0.0.1:8388"},
      // "aes-256-gcm:a???": the URL-safe symbol that stands for "/".
      {"ss://YWVzLTI1Ni1nY206YT8_Pw@example.com:8388", "aes-256-gcm", "a???", "example.com:8388"},
      {"ss://AES-256-GCM:pw@example.com:8388", "aes-256-gcm", "pw", "example.com:8388"},
      {"ss://AEAD_AES_128_GCM:pw@example.com:8388", "aes-128-gcm", "pw", "example.com:8388"},
      // A plain password enters the derivation in its printed, escaped form.
      {"ss://aes-256-gcm:p%40ss@[::1]:8388", "aes-256-gcm", "p%40ss", "[::1]:8388"},
      {"ss://aes-256-gcm:a:b@example.com:8388", "aes-256-gcm", "a%3Ab", "example.com:8388"},
      {"ss://aes-256-gcm:%41$&+,;=~@example.com:8388", "aes-256-gcm", "A$&+,;=~", "example.com:8388"},
      {"ss://aes-256-gcm:caf\xc3\xa9@example.com:8388", "aes-256-gcm", "caf%C3%A9", "example.com:8388"},
      {"ss://aes-256-gcm:@example.com:8388", "aes-256-gcm", "", "example.com:8388"},
      // The server address is kept as written, even without a port.
      {"ss://aes-192-gcm:pw@Example.COM", "aes-192-gcm", "pw", "Example.COM"},
      {"ss://aes-192-gcm:pw@[2001:db8::1]:443/some/path?x=1", "aes-192-gcm", "pw", "[2001:db8::1]:443"},
      // Legacy: "aes-128-gcm:test@192.168.100.1:8888", with and without tag;
      // the query of the outer URL is not read.
      {"ss://YWVzLTEyOC1nY206dGVzdEAxOTIuMTY4LjEwMC4xOjg4ODg#Example1", "aes-128-gcm", "test", "192.168.100.1:8888"},
      {"ss://YWVzLTEyOC1nY206dGVzdEAxOTIuMTY4LjEwMC4xOjg4ODg", "aes-128-gcm", "test", "192.168.100.1:8888"},
      {"ss://YWVzLTEyOC1nY206dGVzdEAxOTIuMTY4LjEwMC4xOjg4ODg?prefix=%C4%80#My Server", "aes-128-gcm", "test",
       "192.168.100.1:8888"},
      // Legacy "aes-128-gcm:p@ss@host:1": only the last "@" ends the user-info.
      {"ss://YWVzLTEyOC1nY206cEBzc0Bob3N0OjE", "aes-128-gcm", "p%40ss", "host:1"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseKey(c.key);
    ASSERT_TRUE(parsed.has_value()) << c.key << ": " << parsed.error().Message();
    EXPECT_EQ(parsed->serverAddress, c.server) << c.key;
    ASSERT_NE(parsed->cryptoKey, nullptr) << c.key;
    EXPECT_EQ(Fingerprint(*parsed->cryptoKey), ExpectedFingerprint(c.cipher, c.password)) << c.key;
    EXPECT_TRUE(parsed->prefix.empty()) << c.key;
  }
}

TEST(ShadowsocksURL, PrefixIsReadAsLatin1) {
  struct Case {
    std::string key;
    std::string prefix;
  } cases[] = {
      {"ss://aes-256-gcm:pw@h:1?prefix=%16%03%01", "\x16\x03\x01"},
      {"ss://aes-256-gcm:pw@h:1/?x=1&prefix=HTTP%2F1.1+", "HTTP/1.1 "},
      {"ss://aes-256-gcm:pw@h:1?prefix=%C3%BF%C2%80%00", "\xff\x80\x00"s},
      {"ss://aes-256-gcm:pw@h:1?prefix=\xc3\xbf", "\xff"},  // raw UTF-8 in the key
      {"ss://aes-256-gcm:pw@h:1?prefix=a&prefix=b", "a"},
      {"ss://aes-256-gcm:pw@h:1?x=1;y=2&prefix=a", "a"},  // a faulty pair elsewhere costs only itself
      {"ss://aes-256-gcm:pw@h:1?prefix=&prefix=b", ""},
      {"ss://aes-256-gcm:pw@h:1?Prefix=a", ""},
      // Legacy "aes-128-gcm:test@192.168.100.1:8888/?prefix=%16%03%01".
      {"ss://YWVzLTEyOC1nY206dGVzdEAxOTIuMTY4LjEwMC4xOjg4ODgvP3ByZWZpeD0lMTYlMDMlMDE#tag", "\x16\x03\x01"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseKey(c.key);
    ASSERT_TRUE(parsed.has_value()) << c.key << ": " << parsed.error().Message();
    EXPECT_EQ(std::string(parsed->prefix.begin(), parsed->prefix.end()), c.prefix) << c.key;
  }
}

// A key that fails is reported by the legacy reading, whatever went wrong in
// the SIP002 one; none of these messages may show key material.
TEST(ShadowsocksURL, RejectedKeys) {
  struct Case {
    std::string key;
    std::string message;
    std::vector<std::string> secrets;
  } cases[] = {
      {"ss://aes-256-gcm:s3cr3t@", "host not specified", {"s3cr3t"}},
      {"ss:", "host not specified", {}},
      {"ss:///only/a/path", "host not specified", {}},
      // Legacy key in standard padded base64.
      {"ss://YWVzLTEyOC1nY206dGVzdEAxOTIuMTY4LjEwMC4xOjg4ODg=#Example1",
       "failed to decode host string [ss://REDACTED]: illegal base64 data at input byte 47",
       {"YWVzLTEyOC1nY206dGVzdEAxOTIuMTY4LjEwMC4xOjg4ODg"}},
      {"ss://YWVzLTEyOC1nY206dGVzdEAxOTIuMTY4LjEwMC4xOjg4ODg=/?x=1",
       "failed to decode host string [ss://REDACTED]: illegal base64 data at input byte 47",
       {"YWVzLTEyOC1nY206dGVzdEAxOTIuMTY4LjEwMC4xOjg4ODg"}},
      // Unsupported cipher in plain SIP002 user-info: the cipher error is
      // dropped, and ":" and "." are no base64.
      {"ss://rc4-md5:s3cr3t@example.com:8388",
       "failed to decode host string [ss://REDACTED]: illegal base64 data at input byte 7",
       {"s3cr3t", "example.com"}},
      {"ss://rc4-md5:s3cr3t@[::1]:8388",
       "failed to decode host string [ss://REDACTED]: illegal base64 data at input byte 0",
       {"s3cr3t"}},
      // The same in base64 user-info ("rc4-md5:s3cr3t").
      {"ss://cmM0LW1kNTpzM2NyM3Q@example.com:8388",
       "failed to decode host string [ss://REDACTED]: illegal base64 data at input byte 7",
       {"cmM0LW1kNTpzM2NyM3Q"}},
      // Standard base64 holding "/" ("aes-256-gcm:a???"): escaped in the URL it
      // stays escaped in the printed user-info, so it decodes in neither form.
      {"ss://YWVzLTI1Ni1nY206YT8%2FPw==@example.com:8388",
       "failed to decode host string [ss://REDACTED]: illegal base64 data at input byte 7",
       {"YWVzLTI1Ni1nY206YT8"}},
      // Standard base64 with an unescaped "/" ("aes-256-gcm:>>>>>?"): the URL
      // parser moves the rest of the key into the path, which must not show.
      {"ss://YWVzLTI1Ni1nY206Pj4+Pj4/@example.com:8388",
       "failed to decode host string [ss://REDACTED]: illegal base64 data at input byte 19",
       {"Pj4", "example.com"}},
      // A bad prefix in a SIP002 key also ends in the legacy error.
      {"ss://aes-256-gcm:s3cr3t@h:1?prefix=%C4%80",
       "failed to decode host string [ss://REDACTED]: "
       "illegal base64 data at input byte 1",
       {"s3cr3t"}},
      // Legacy texts: "192.168.100.1:8888", "aes-128-gcm:test",
      // "aes-128-gcm test@h:1", "rc4-md5:test@h:1" and
      // "aes-128-gcm:test@192.168.100.1:8888/?prefix=%C4%80".
      {"ss://MTkyLjE2OC4xMDAuMTo4ODg4", "invalid user info", {}},
      {"ss://YWVzLTEyOC1nY206dGVzdA#tag", "failed to parse config part: invalid port or path after host", {"test"}},
      {"ss://YWVzLTEyOC1nY20gdGVzdEBoOjE", "invalid cipher info: no ':' separator", {"test"}},
      {"ss://cmM0LW1kNTp0ZXN0QGg6MQ", "failed to create cipher: unsupported cipher rc4-md5", {"test"}},
      {"ss://YWVzLTEyOC1nY206dGVzdEAxOTIuMTY4LjEwMC4xOjg4ODgvP3ByZWZpeD0lQzQlODA",
       "failed to parse prefix: character out of range: 256",
       {}},
  };
  for (const auto& c : cases) {
    auto parsed = ParseKey(c.key);
    ASSERT_FALSE(parsed.has_value()) << c.key;
    EXPECT_EQ(parsed.error().Message(), c.message) << c.key;
    for (const auto& secret : c.secrets) {
      EXPECT_EQ(parsed.error().Message().find(secret), std::string::npos) << c.key << " shows " << secret;
    }
  }
}

// The tag is appended to the decoded legacy text before it is read, so a tag
// that is not valid URL text spoils the key.
TEST(ShadowsocksURL, LegacyTagTakesPartInReading) {
  auto parsed = ParseKey("ss://YWVzLTEyOC1nY206dGVzdEAxOTIuMTY4LjEwMC4xOjg4ODg#100%25");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_TRUE(parsed.error().Message().starts_with("failed to parse config part: ")) << parsed.error().Message();
  EXPECT_EQ(parsed.error().Causes().size(), 1u);
}

TEST(ShadowsocksURL, FormAErrors) {
  struct Case {
    const char* key;
    const char* message;
  } cases[] = {
      {"ss://YWVzLTEyOC1nY206dGVzdEAxOTIuMTY4LjEwMC4xOjg4ODg", "invalid cipher info: no ':' separator"},
      {"ss://nocolon@h:1", "invalid cipher info: no ':' separator"},
      {"ss://cmM0LW1kNTpzM2NyM3Q@h:1", "failed to create cipher: unsupported cipher rc4-md5"},
      {"ss://chacha20-poly1305:pw@h:1", "failed to create cipher: unsupported cipher chacha20-poly1305"},
      {"ss://aes-256-gcm:pw@h:1?prefix=%C4%80", "failed to parse prefix: character out of range: 256"},
      {"ss://aes-256-gcm:pw@h:1?prefix=%FF", "failed to parse prefix: character out of range: 65533"},
      {"ss://aes-256-gcm:pw@h:1?prefix=\xe2\x82\xac", "failed to parse prefix: character out of range: 8364"},
  };
  for (const auto& c : cases) {
    auto config = ParseConfig(c.key);
    ASSERT_TRUE(config.has_value()) << c.key;
    auto parsed = parseShadowsocksSIP002URL((*config)->URL);
    ASSERT_FALSE(parsed.has_value()) << c.key;
    EXPECT_EQ(parsed.error().Message(), c.message) << c.key;
  }
}

TEST(ShadowsocksURL, WrappedCausesStayReachable) {
  auto config = ParseConfig("ss://cmM0LW1kNTpzM2NyM3Q@h:1");
  ASSERT_TRUE(config.has_value());
  auto parsed = parseShadowsocksSIP002URL((*config)->URL);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_TRUE(Is(parsed.error(), shadowsocks::ErrUnsupportedCipherKind()));
}

TEST(ParseStringPrefix, EachCodePointBecomesOneByte) {
  struct Case {
    std::string text;
    std::string bytes;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"\x16\x03\x01", "\x16\x03\x01"},
      {"\0\x7f"s, "\0\x7f"s},
      {"\xc2\x80", "\x80"},
      {"\xc3\xbf", "\xff"},
      {"a\xc3\xa9z", "a\xe9z"},
  };
  for (const auto& c : cases) {
    auto prefix = parseStringPrefix(c.text);
    ASSERT_TRUE(prefix.has_value()) << c.text << ": " << prefix.error().Message();
    EXPECT_EQ(std::string(prefix->begin(), prefix->end()), c.bytes) << c.text;
  }
}

TEST(ParseStringPrefix, CodePointsAbove255Fail) {
  struct Case {
    std::string text;
    uint32_t code_point;  // the first offending one
  } cases[] = {
      {"\xc4\x80", 256},
      {"ab\xc4\x80\xff", 256},
      {"\xe2\x82\xac", 8364},
      {"\xf0\x9f\x98\x80", 128512},
      {"\xef\xbf\xbd", 65533},
      // Bytes that are no UTF-8 read as U+FFFD.
      {"\xff", 65533},
      {"\x80", 65533},
      {"\xc3", 65533},              // cut short
      {"\xc3z", 65533},             //
      {"\xc0\x80", 65533},          // overlong
      {"\xe0\x80\x80", 65533},      //
      {"\xf0\x80\x80\x80", 65533},  //
      {"\xed\xa0\x80", 65533},      // UTF-16 surrogate
      {"\xf4\x90\x80\x80", 65533},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    auto prefix = parseStringPrefix(c.text);
    ASSERT_FALSE(prefix.has_value()) << c.code_point;
    EXPECT_EQ(prefix.error().Message(), fmt::format("character out of range: {}", c.code_point)) << c.code_point;
  }
}

}  // namespace
}  // namespace corvane::config
