#include "transport/shadowsocks/salt.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace corvane::shadowsocks {
namespace {

using ByteVector = std::vector<uint8_t>;

ByteVector Salt(const SaltGenerator& generator, size_t size) {
  ByteVector salt(size, 0);
  Error err = generator.GetSalt(salt);
  EXPECT_FALSE(err) << err.Message();
  return salt;
}

TEST(SaltGeneratorTest, RandomSaltsFillTheWholeBufferAndDiffer) {
  const SaltGenerator& generator = *RandomSaltGenerator();
  ByteVector first = Salt(generator, 32);
  ByteVector second = Salt(generator, 32);
  EXPECT_NE(first, second);
  // 32 random bytes ending in 8 zero bytes would be a 1 in 2^64 event; it
  // catches a fill that stops short.
  EXPECT_NE(ByteVector(first.end() - 8, first.end()), ByteVector(8, 0));
  EXPECT_EQ(&generator, RandomSaltGenerator().get()) << "one shared instance";
}

// Across refills of its buffer, in the sizes of every cipher and one larger
// than the buffer, no salt repeats and none ends short.
TEST(SaltGeneratorTest, BufferedSaltsNeverRepeat) {
  BufferedRandomSalts generator;
  std::set<ByteVector> seen;
  for (int i = 0; i < 200; ++i) {
    for (size_t size : {16, 24, 32, 600}) {
      ByteVector salt = Salt(generator, size);
      EXPECT_NE(ByteVector(salt.end() - 8, salt.end()), ByteVector(8, 0));
      EXPECT_TRUE(seen.insert(salt).second) << "salt " << i << " of " << size << " bytes repeats";
    }
  }
}

TEST(SaltGeneratorTest, PrefixComesFirstAndTheRestIsRandom) {
  const ByteVector prefix{0x16, 0x03, 0x01};
  auto generator = NewPrefixSaltGenerator(prefix);
  ByteVector first = Salt(*generator, 32);
  ByteVector second = Salt(*generator, 32);
  EXPECT_EQ(ByteVector(first.begin(), first.begin() + 3), prefix);
  EXPECT_EQ(ByteVector(second.begin(), second.begin() + 3), prefix);
  EXPECT_NE(ByteVector(first.begin() + 3, first.end()), ByteVector(second.begin() + 3, second.end()));
}

TEST(SaltGeneratorTest, PrefixAsLongAsTheSaltIsTheWholeSaltAndLongerFails) {
  ByteVector prefix(32);
  for (size_t i = 0; i < prefix.size(); ++i) prefix[i] = static_cast<uint8_t>(i + 1);
  auto generator = NewPrefixSaltGenerator(prefix);
  EXPECT_EQ(Salt(*generator, 32), prefix);

  ByteVector small(31);
  Error err = generator->GetSalt(small);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "prefix is too long");
}

}  // namespace
}  // namespace corvane::shadowsocks
