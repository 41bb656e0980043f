/*
 * Tests the Shadowsocks AEAD ciphers against a second implementation built on OpenSSL, then their
 * behavior at the edges. A cipher name and password give a key, the key and a salt give an AEAD,
 * and that seals or opens blocks under a nonce the caller supplies. The first tests compare
 * derivation, salt changes and name spellings; the parameterized ones run for every entry of
 * kCiphers. Seal and Open overwrite their buffer, whereas SealTo and OpenTo write to another one,
 * which is why several tests copy sealed bytes before opening them.
 */
#include "transport/shadowsocks/cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "core/fake_io.h"
#include "reference_crypto.h"
#include "wire.h"

namespace corvane::shadowsocks {
namespace {

using corvane::testing::AsBytes;
using testing::ByteVector;
using testing::CipherCase;
using testing::FixedSalt;
using testing::Hex;
using testing::kCiphers;
using testing::NonceFor;
using testing::ReferenceMasterKey;
using testing::ReferenceSeal;
using testing::ReferenceSubkey;

// Pins the reference itself to a known digest before other tests rely on it. An MD5 digest has 16
// bytes, so this request needs just the first link of the chain.
TEST(ReferenceMasterKeyTest, IsMD5OfThePasswordFirst) {
  EXPECT_EQ(Hex(ReferenceMasterKey("", 16)), "d47674ac2c7e54972b55dccb0338e717");
}

// Each cipher against a reference built from the password with OpenSSL
// alone: master key from the MD5 chain (the AES-128 and AES-192 keys being
// the first 16 and 24 bytes of the 32-byte chain), subkey from HKDF-SHA1 of
// the salt. Sealing must agree byte for byte and each side must open the
// other's output.
TEST(EncryptionKeyTest, MatchesIndependentDerivationForEveryCipher) {
  // An empty password is accepted, and one with non-ASCII and reserved characters must go into the
  // derivation exactly as written, with no unescaping of "%3A".
  const std::string passwords[] = {"test password", "", "p\u00e4:ss@w%3Ard"};
  const std::string plaintext = "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n";
  for (const CipherCase& c : kCiphers) {
    for (const std::string& password : passwords) {
      SCOPED_TRACE(std::string(c.name) + " / \"" + password + "\"");
      auto key = NewEncryptionKey(c.name, password);
      ASSERT_TRUE(key) << key.error().Message();
      // The salt is as long as the cipher's key, so its size differs between ciphers and can't be
      // a constant.
      EXPECT_EQ((*key)->SaltSize(), c.key_size);
      EXPECT_EQ((*key)->TagSize(), 16u);

      ByteVector salt = FixedSalt(c.key_size);
      ByteVector master = ReferenceMasterKey(password, 32);
      master.resize(c.key_size);
      ByteVector subkey = ReferenceSubkey(master, salt, c.key_size);
      ByteVector nonce = NonceFor(7);
      ByteVector reference = ReferenceSeal(c.evp(), subkey, nonce, plaintext);

      auto aead = (*key)->NewAEAD(salt);
      ASSERT_TRUE(aead) << aead.error().Message();
      ByteVector sealed(plaintext.begin(), plaintext.end());
      // Seal works in place: the text sits at the front and the buffer needs 16 spare bytes behind
      // it for the tag. Here 37 bytes of text become 53, and the last argument of Seal tells where
      // the text ends.
      sealed.resize(plaintext.size() + 16);
      auto sealed_size = (*aead)->Seal(nonce, sealed, plaintext.size());
      ASSERT_TRUE(sealed_size) << sealed_size.error().Message();
      EXPECT_EQ(*sealed_size, plaintext.size() + 16);
      // Must come before Open, which decrypts `reference` in place and so destroys the bytes
      // compared here.
      EXPECT_EQ(Hex(sealed), Hex(reference));

      auto opened = (*aead)->Open(nonce, reference);
      ASSERT_TRUE(opened) << opened.error().Message();
      // Open returns the length of the text, which lies at the front of the buffer; what follows
      // it is not part of the result.
      EXPECT_EQ(std::string(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(*opened)), plaintext);
    }
  }
}

// A socket's AEADs, keyed afresh for salt after salt on one context, seal
// exactly as the reference does under each salt's own subkey.
TEST(SaltedAEADsTest, EachSaltGetsItsOwnSubkey) {
  const std::string plaintext = "one datagram";
  for (const CipherCase& c : kCiphers) {
    SCOPED_TRACE(c.name);
    auto key = NewEncryptionKey(c.name, "datagram password");
    ASSERT_TRUE(key) << key.error().Message();
    ByteVector master = ReferenceMasterKey("datagram password", 32);
    master.resize(c.key_size);
    SaltedAEADs aeads(**key);
    // ForSalt must hand out the same object each time, so a pointer kept from an earlier call
    // works under the newest salt, not the one it was requested for.
    const AEAD* first = nullptr;
    // 0x01 comes back after 0x02 to show that a salt seen before is keyed again, rather than the
    // context staying on the previous subkey.
    for (uint8_t fill : {0x01, 0x02, 0x01, 0xff}) {
      ByteVector salt(c.key_size, fill);
      auto aead = aeads.ForSalt(salt);
      ASSERT_TRUE(aead) << aead.error().Message();
      if (first == nullptr) first = *aead;
      EXPECT_EQ(*aead, first) << "a new context for a new salt";
      ByteVector nonce = NonceFor(0);
      // SealTo needs room for text and tag: 12 + 16 = 28 bytes.
      ByteVector sealed(plaintext.size() + 16);
      ASSERT_TRUE((*aead)->SealTo(nonce, AsBytes(plaintext), sealed));
      ByteVector subkey = ReferenceSubkey(master, salt, c.key_size);
      EXPECT_EQ(Hex(sealed), Hex(ReferenceSeal(c.evp(), subkey, nonce, plaintext)));
    }
  }
}

// Sealing the same text under the same salt shows which cipher and key a
// spelling selected.
TEST(EncryptionKeyTest, AcceptsTheNamesInAnyLetterCase) {
  struct Case {
    const char* name;
    const char* canonical;
  };
  const Case cases[] = {
      {"AEAD_CHACHA20_POLY1305", "chacha20-ietf-poly1305"},
      {"aead_chacha20_poly1305", "chacha20-ietf-poly1305"},
      {"CHACHA20-IETF-POLY1305", "chacha20-ietf-poly1305"},
      {"ChaCha20-IETF-Poly1305", "chacha20-ietf-poly1305"},
      {"AEAD_AES_256_GCM", "aes-256-gcm"},
      {"AES-256-GCM", "aes-256-gcm"},
      {"Aead_Aes_192_Gcm", "aes-192-gcm"},
      {"AES-192-GCM", "aes-192-gcm"},
      {"aead_aes_128_gcm", "aes-128-gcm"},
      {"AES-128-gcm", "aes-128-gcm"},
      // Upper-casing is Unicode's: long s and dotless i become S and I.
      {"ae\u017f-256-gcm", "aes-256-gcm"},
      {"chacha20-\u0131etf-poly1305", "chacha20-ietf-poly1305"},
  };
  const ByteVector nonce = NonceFor(1);
  // Salt, nonce and text are fixed for a given salt size, so equal output means the same cipher
  // and key. The buffer is five bytes of text plus 16 for the tag, and the hex covers both.
  auto seal = [&](const EncryptionKey& key) {
    ByteVector buffer(5 + 16, 'x');
    auto aead = key.NewAEAD(FixedSalt(key.SaltSize()));
    EXPECT_TRUE(aead);
    EXPECT_TRUE((*aead)->Seal(nonce, buffer, 5));
    return Hex(buffer);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = NewEncryptionKey(c.name, "secret");
    ASSERT_TRUE(key) << key.error().Message();
    auto canonical = NewEncryptionKey(c.canonical, "secret");
    ASSERT_TRUE(canonical);
    EXPECT_EQ(seal(**key), seal(**canonical));
  }
  // And the spellings of different ciphers do not select the same one.
  EXPECT_NE(seal(**NewEncryptionKey("aes-256-gcm", "secret")),
            seal(**NewEncryptionKey("chacha20-ietf-poly1305", "secret")));
}

TEST(EncryptionKeyTest, RejectsOtherNamesKeepingThemAsGiven) {
  // Many are near misses. Spaces and a trailing newline are not trimmed, and underscores are
  // accepted only in the names that begin with AEAD_, so "AES_256_GCM" fails.
  const std::string names[] = {
      "chacha20-poly1305",
      "xchacha20-ietf-poly1305",
      "aes-256-cfb",
      "AES-128-CTR",
      "aes-256-gcm-siv",
      " aes-256-gcm",
      "aes-256-gcm ",
      "AES_256_GCM",
      "",
      "rc4-md5",
      "aead_aes_256_gcm\n",
      "chacha20-ietf",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE("\"" + name + "\"");
    auto key = NewEncryptionKey(name, "secret");
    ASSERT_FALSE(key);
    // The name is repeated unchanged, with its case and whitespace, so a stray space shows up in
    // the message.
    EXPECT_EQ(key.error().Message(), "unsupported cipher " + name);
    // Callers can match the kind of error without parsing a message that varies with the name.
    EXPECT_TRUE(Is(key.error(), ErrUnsupportedCipherKind()));
  }
  EXPECT_EQ(ErrUnsupportedCipher("Foo").Message(), "unsupported cipher Foo");
  EXPECT_TRUE(Is(ErrUnsupportedCipher("Foo"), ErrUnsupportedCipherKind()));
}

// Runs each test once per cipher. SetUp derives one key from a fixed password, and the tests make
// as many AEADs from it as they need, so differences between those come from the salt alone.
class AEADTest : public ::testing::TestWithParam<CipherCase> {
 protected:
  void SetUp() override {
    auto key = NewEncryptionKey(GetParam().name, "secret");
    ASSERT_TRUE(key) << key.error().Message();
    key_ = *key;
  }

  // Returns null after recording the failure, so a caller must assert on the result before using
  // it.
  std::unique_ptr<AEAD> New(const ByteVector& salt) {
    auto aead = key_->NewAEAD(salt);
    EXPECT_TRUE(aead) << aead.error().Message();
    return aead ? std::move(*aead) : nullptr;
  }

  // Returns text and tag in one buffer: "hello" gives 5 + 16 = 21 bytes. The nonce is the caller's
  // choice, and the tests reuse nonces freely to get repeatable output, which real traffic must
  // not do under one key.
  static ByteVector Sealed(AEAD& aead, ConstBytes nonce, std::string_view plaintext) {
    ByteVector buffer(plaintext.begin(), plaintext.end());
    buffer.resize(plaintext.size() + aead.Overhead());
    EXPECT_TRUE(aead.Seal(nonce, buffer, plaintext.size()));
    return buffer;
  }

  // ASSERT_FALSE leaves only this helper; the calling test carries on after a failure.
  static void ExpectAuthenticationFailure(const Result<size_t>& opened) {
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().SameAs(ErrAuthenticationFailed()));
    EXPECT_EQ(opened.error().Message(), "cipher: message authentication failed");
  }

  EncryptionKeyPtr key_;
};

TEST_P(AEADTest, SameSaltInteroperatesAndOtherSaltsDoNot) {
  ByteVector salt = FixedSalt(key_->SaltSize());
  ByteVector other_salt = salt;
  // Flipping a single bit of the salt is enough to give an unrelated subkey.
  other_salt.back() ^= 1;
  auto writer = New(salt);
  auto reader = New(salt);
  auto stranger = New(other_salt);
  ASSERT_TRUE(writer && reader && stranger);
  EXPECT_EQ(writer->NonceSize(), 12u);
  EXPECT_EQ(writer->Overhead(), 16u);

  ByteVector nonce = NonceFor(3);
  ByteVector sealed = Sealed(*writer, nonce, "hello");
  // Taken before the reader opens `sealed` in place; otherwise the stranger would be given
  // plaintext and would fail for the wrong reason.
  ByteVector copy = sealed;
  auto opened = reader->Open(nonce, sealed);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(std::string(sealed.begin(), sealed.begin() + 5), "hello");
  ExpectAuthenticationFailure(stranger->Open(nonce, copy));
}

TEST_P(AEADTest, OpenRejectsAnyTamperingAndTheWrongNonce) {
  auto aead = New(FixedSalt(key_->SaltSize()));
  ASSERT_TRUE(aead);
  ByteVector nonce = NonceFor(0);
  const ByteVector sealed = Sealed(*aead, nonce, "payload");
  // One bit at the start of the ciphertext, one inside it and the last bit of the tag. Bit 29 is
  // byte 3, bit 5; "payload" seals to 23 bytes, so the last is bit 183, which is byte 22, bit 7.
  for (size_t bit : {size_t{0}, size_t{8 * 3 + 5}, 8 * sealed.size() - 1}) {
    SCOPED_TRACE(bit);
    // A fresh copy for each round, so exactly one bit is wrong and an earlier failed Open has left
    // no trace in it.
    ByteVector tampered = sealed;
    tampered[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    ExpectAuthenticationFailure(aead->Open(nonce, tampered));
  }
  ByteVector copy = sealed;
  ExpectAuthenticationFailure(aead->Open(NonceFor(1), copy));
  // One byte shorter than a tag. Such input is reported as failed authentication, not as a short
  // buffer.
  ByteVector too_short(15);
  ExpectAuthenticationFailure(aead->Open(nonce, too_short));
  // A failure leaves the context usable for the next block.
  copy = sealed;
  EXPECT_TRUE(aead->Open(nonce, copy));
}

TEST_P(AEADTest, EmptyPlaintextIsJustATag) {
  auto aead = New(FixedSalt(key_->SaltSize()));
  ASSERT_TRUE(aead);
  ByteVector sealed = Sealed(*aead, NonceFor(9), "");
  // The tag is still produced and checked with no text, so an empty block costs 16 bytes and opens
  // to length 0, which is a success.
  ASSERT_EQ(sealed.size(), 16u);
  auto opened = aead->Open(NonceFor(9), sealed);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, 0u);
}

TEST_P(AEADTest, SealWithoutRoomForTheTagIsAShortBuffer) {
  auto aead = New(FixedSalt(key_->SaltSize()));
  ASSERT_TRUE(aead);
  // Ten bytes of text need 26 with the tag, and the buffer has 25.
  ByteVector buffer(10 + 15);
  auto sealed = aead->Seal(NonceFor(0), buffer, 10);
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(sealed.error().SameAs(ErrShortBuffer()));
}

// Sealing and opening between two buffers gives the bytes the in-place
// forms give, and leaves the input as it was.
TEST_P(AEADTest, OutOfPlaceMatchesInPlace) {
  auto aead = New(FixedSalt(key_->SaltSize()));
  ASSERT_TRUE(aead);
  const std::string text = "out of place";
  const ByteVector input(text.begin(), text.end());
  ByteVector sealed(text.size() + 16);
  auto sealed_size = aead->SealTo(NonceFor(4), input, sealed);
  ASSERT_TRUE(sealed_size) << sealed_size.error().Message();
  EXPECT_EQ(*sealed_size, sealed.size());
  // Sealing is deterministic for a given key, nonce and text, so the in-place result can serve as
  // the expected value.
  EXPECT_EQ(sealed, Sealed(*aead, NonceFor(4), text));
  EXPECT_EQ(input, ByteVector(text.begin(), text.end()));

  ByteVector opened(text.size());
  auto opened_size = aead->OpenTo(NonceFor(4), sealed, opened);
  ASSERT_TRUE(opened_size) << opened_size.error().Message();
  EXPECT_EQ(std::string(opened.begin(), opened.end()), text);
  EXPECT_EQ(sealed, Sealed(*aead, NonceFor(4), text)) << "the sealed input stays";

  // The output must hold the whole text: 11 bytes are refused for 12, although the sealed input is
  // valid.
  ByteVector too_small(text.size() - 1);
  auto short_open = aead->OpenTo(NonceFor(4), sealed, too_small);
  ASSERT_FALSE(short_open);
  EXPECT_TRUE(short_open.error().SameAs(ErrShortBuffer()));
}

TEST_P(AEADTest, FailedOutOfPlaceOpenLeavesNoPlaintext) {
  auto aead = New(FixedSalt(key_->SaltSize()));
  ASSERT_TRUE(aead);
  ByteVector sealed = Sealed(*aead, NonceFor(0), "secret words");
  sealed.back() ^= 1;
  // Filled with a nonzero byte so that zeros afterwards prove the call cleared the 12 bytes of
  // text space, rather than never having touched them.
  ByteVector out(sealed.size(), 0xEE);
  ExpectAuthenticationFailure(aead->OpenTo(NonceFor(0), sealed, out));
  EXPECT_EQ(ByteVector(out.begin(), out.begin() + 12), ByteVector(12, 0));
}

// Output may start exactly at the input or lie apart from it; a partial
// overlap either way is refused before anything is written.
TEST_P(AEADTest, PartlyOverlappingBuffersAreRefused) {
  auto aead = New(FixedSalt(key_->SaltSize()));
  ASSERT_TRUE(aead);
  constexpr size_t kText = 40;
  // Offsets into one shared area. In the last row the input starts at 55: sealing writes bytes 0
  // to 55 and would hit the input's first byte, so it is refused, while opening writes only bytes
  // 0 to 39 and is allowed.
  struct Case {
    const char* name;
    size_t input_at;
    size_t output_at;
    bool seal_refused;
    bool open_refused;
  };
  // Sealing writes text and tag; opening writes the text only.
  const Case cases[] = {
      {"in place", 0, 0, false, false},
      {"output just after the input", 0, kText + 16, false, false},
      {"output ends where the input starts", kText + 16, 0, false, false},
      {"output one byte into the input", 0, 1, true, true},
      {"output starts on the input's last byte", 0, kText - 1, true, true},
      {"input one byte into the output", 1, 0, true, true},
      {"only a sealed tag would reach the input", kText + 15, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 168 bytes. The furthest any row reaches is offset 56 plus 56 bytes, which is 112, so each
    // span stays inside.
    ByteVector area(3 * (kText + 16), 0x5A);
    ConstBytes input(area.data() + c.input_at, kText);
    Bytes output(area.data() + c.output_at, kText + 16);
    const ByteVector before = area;

    auto sealed = aead->SealTo(NonceFor(0), input, output);
    if (c.seal_refused) {
      ASSERT_FALSE(sealed);
      EXPECT_TRUE(sealed.error().SameAs(ErrInvalidOverlap())) << sealed.error().Message();
      // The whole area is compared, not just the output, to show that the refusal came before any
      // write.
      EXPECT_EQ(area, before);
    } else {
      ASSERT_TRUE(sealed) << sealed.error().Message();
    }

    // The seal above may have been refused or have overwritten the input's place, so a valid
    // sealed block is made separately and copied in. It holds the same 40 bytes of 0x5A that the
    // area began with.
    ByteVector sealed_copy = Sealed(*aead, NonceFor(0), std::string(kText, '\x5A'));
    std::copy(sealed_copy.begin(), sealed_copy.end(), area.begin() + static_cast<std::ptrdiff_t>(c.input_at));
    ConstBytes sealed_input(area.data() + c.input_at, kText + 16);
    Bytes opened_output(area.data() + c.output_at, kText);
    auto opened = aead->OpenTo(NonceFor(0), sealed_input, opened_output);
    if (c.open_refused) {
      ASSERT_FALSE(opened);
      EXPECT_TRUE(opened.error().SameAs(ErrInvalidOverlap())) << opened.error().Message();
    } else {
      ASSERT_TRUE(opened) << opened.error().Message();
      // When input and output start together this also shows that decrypting over the input gives
      // the right text. The tag bytes beyond it are not looked at.
      EXPECT_EQ(ByteVector(opened_output.begin(), opened_output.end()), ByteVector(kText, 0x5A));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ciphers, AEADTest, ::testing::ValuesIn(kCiphers),
                         [](const ::testing::TestParamInfo<CipherCase>& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so the hyphens go: "aes-256-gcm" becomes "aes256gcm".
                           std::string name = info.param.name;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace corvane::shadowsocks
