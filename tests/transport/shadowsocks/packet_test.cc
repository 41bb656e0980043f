/*
 * Checks the sealing and opening of single datagrams against bytes worked out by the reference
 * helpers. A generator with a fixed salt makes sealing repeatable, so a whole datagram can be
 * compared; the random generator serves where salts must differ or only sizes count. The first
 * test goes through the whole cipher table, while the others pick one entry and count with its
 * 32-byte salt and 16-byte tag.
 */
#include "transport/shadowsocks/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fake_io.h"
#include "reference_crypto.h"
#include "wire.h"

namespace corvane::shadowsocks {
namespace {

using corvane::testing::AsBytes;
using corvane::testing::AsString;
using testing::ByteVector;
using testing::CipherCase;
using testing::FixedSalt;
using testing::Hex;
using testing::kCiphers;
using testing::ReferenceMasterKey;
using testing::ReferenceSeal;
using testing::ReferenceSubkey;

// KeyFor and the reference derivation must start from this same password, or no datagram would
// match.
constexpr std::string_view kPassword = "datagram password";

// Always the same salt, so a datagram can be worked out apart.
class FixedSaltGenerator final : public SaltGenerator {
 public:
  // Fills whatever length it is asked for, so one generator serves the different salt sizes.
  Error GetSalt(Bytes salt) const override {
    ByteVector fixed = FixedSalt(salt.size());
    std::copy(fixed.begin(), fixed.end(), salt.begin());
    return {};
  }
};

// A failed key comes back as null after the failure is recorded, so callers check for null before
// using it.
EncryptionKeyPtr KeyFor(const CipherCase& c) {
  auto key = NewEncryptionKey(c.name, kPassword);
  EXPECT_TRUE(key.has_value());
  return key.value_or(nullptr);
}

// A datagram is the salt, then the plaintext sealed under the subkey of that
// salt and the all-zero nonce, byte for byte as worked out with OpenSSL
// alone; it opens again, in place and into a buffer of its own.
TEST(PacketTest, PackSaltMatchesTheReferenceAndUnpacks) {
  const std::string plaintext = std::string("\x01\x7f\x00\x00\x01\x00\x35", 7) + "query";
  for (const CipherCase& c : kCiphers) {
    SCOPED_TRACE(c.name);
    EncryptionKeyPtr key = KeyFor(c);
    ASSERT_NE(key, nullptr);
    // The salt is as long as the key: 32, 24 or 16 bytes.
    ByteVector salt = FixedSalt(c.key_size);
    // A shorter key is the start of a longer one in this derivation, so 32 bytes are derived once
    // and cut to 24 or 16 where needed.
    ByteVector master = ReferenceMasterKey(kPassword, 32);
    master.resize(c.key_size);
    ByteVector expected = salt;
    ByteVector sealed = ReferenceSeal(c.evp(), ReferenceSubkey(master, salt, c.key_size), ByteVector(12, 0), plaintext);
    expected.insert(expected.end(), sealed.begin(), sealed.end());

    // Sealed in place: the plaintext already sits after the salt.
    ByteVector buffer(1024);
    std::copy(plaintext.begin(), plaintext.end(), buffer.begin() + static_cast<std::ptrdiff_t>(c.key_size));
    auto packet =
        PackSalt(buffer, ConstBytes(buffer).subspan(c.key_size, plaintext.size()), *key, FixedSaltGenerator());
    ASSERT_TRUE(packet.has_value()) << packet.error().Message();
    EXPECT_EQ(Hex(*packet), Hex(expected));

    // Opening into `out` comes first and must leave `copy` unchanged, because the in-place call
    // after it opens the same ciphertext and overwrites it.
    ByteVector copy(expected);
    ByteVector out(plaintext.size());
    auto opened = Unpack(Bytes(out), copy, *key);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    EXPECT_EQ(AsString(*opened), plaintext);
    auto in_place = Unpack(std::nullopt, copy, *key);
    ASSERT_TRUE(in_place.has_value()) << in_place.error().Message();
    EXPECT_EQ(AsString(*in_place), plaintext);
    // The plaintext replaces the ciphertext where it stood, right after the salt, and is not moved
    // to the front.
    EXPECT_EQ(in_place->data(), copy.data() + c.key_size);
  }
}

// Each datagram has a salt of its own, so equal payloads look unrelated.
TEST(PacketTest, EveryDatagramHasAFreshSalt) {
  EncryptionKeyPtr key = KeyFor(kCiphers[0]);
  ByteVector first(256), second(256);
  auto a = PackSalt(first, AsBytes("same"), *key, *RandomSaltGenerator());
  auto b = PackSalt(second, AsBytes("same"), *key, *RandomSaltGenerator());
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_EQ(a->size(), b->size());
  // Each datagram is 32 + 4 + 16 = 52 bytes. Unrelated bytes agree about once in 256, so a count
  // of 13 or more is out of reach by chance, while a repeated salt would make all 52 equal.
  size_t equal = 0;
  for (size_t i = 0; i < a->size(); ++i) equal += (*a)[i] == (*b)[i];
  EXPECT_LT(equal, a->size() / 4);
}

TEST(PacketTest, MalformedDatagrams) {
  EncryptionKeyPtr key = KeyFor(kCiphers[1]);  // 32-byte salt, 16-byte tag
  ByteVector valid(256);
  // An empty payload is valid and gives the smallest datagram, 32 + 0 + 16 = 48 bytes; the cases
  // below are measured from it.
  auto empty = PackSalt(valid, {}, *key, FixedSaltGenerator());
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->size(), 48u);
  ByteVector exact(empty->begin(), empty->end());
  ByteVector tampered = exact;
  tampered.back() ^= 1;
  // 31 bytes miss the salt by one. 47 hold the salt but only 15 of the 16 tag bytes, which is a
  // different error.
  struct Case {
    const char* name;
    ByteVector packet;
    Error error;  // none: opens to an empty plaintext
  } cases[] = {
      {"one byte short of a salt", ByteVector(31), ErrShortPacket()},
      {"one byte short of a tag", ByteVector(47), ErrUnexpectedEOF()},
      {"salt and tag, nothing else", exact, Error()},
      {"tag altered", tampered, ErrAuthenticationFailed()},
  };
  // Taken by non-const reference because Unpack opens the packet in its own storage.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = Unpack(std::nullopt, c.packet, *key);
    if (!c.error) {
      ASSERT_TRUE(opened.has_value()) << opened.error().Message();
      EXPECT_TRUE(opened->empty());
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_TRUE(opened.error().SameAs(c.error)) << opened.error().Message();
    }
  }
}

TEST(PacketTest, ShortBuffers) {
  EncryptionKeyPtr key = KeyFor(kCiphers[1]);
  ByteVector payload(100, 'p');
  // Exactly enough, 148 bytes; one byte less is refused below.
  ByteVector fits(32 + 100 + 16);
  EXPECT_TRUE(PackSalt(fits, payload, *key, *RandomSaltGenerator()).has_value());
  ByteVector one_short(32 + 100 + 15);
  EXPECT_TRUE(PackSalt(one_short, payload, *key, *RandomSaltGenerator()).error().SameAs(ErrShortBuffer()));
  // Even with nothing to seal, the salt alone needs 32 bytes.
  ByteVector no_salt(31);
  EXPECT_TRUE(PackSalt(no_salt, {}, *key, *RandomSaltGenerator()).error().SameAs(ErrShortBuffer()));

  auto packet = PackSalt(fits, payload, *key, *RandomSaltGenerator());
  ASSERT_TRUE(packet.has_value());
  // Only the plaintext has to fit in the output, so the limit is 100 bytes and not 116 with the
  // tag.
  ByteVector small(99);
  EXPECT_TRUE(Unpack(Bytes(small), *packet, *key).error().SameAs(ErrShortBuffer()));
}

}  // namespace
}  // namespace corvane::shadowsocks
