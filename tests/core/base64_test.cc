#include "core/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::base64 {
namespace {

using namespace std::string_literals;

constexpr std::string_view kStdSymbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLSymbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The RFC 4648 test vectors, plus bytes that need the two symbols where the
// alphabets differ.
TEST(Base64, EncodesAndDecodesBothAlphabets) {
  struct Case {
    std::string data;
    const char* std;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xef\xbe", "++++", "----"},
      {"\xff\xff\xff", "////", "____"},
      {"\xfb\xff", "+/8=", "-_8"},
      {"\x00\x00"s, "AAA=", "AAA"},
      {"\x00"s, "AA==", "AA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeStd(c.data), c.std) << c.std;
    EXPECT_EQ(EncodeRawURL(c.data), c.url) << c.url;
    auto std = DecodeStd(c.std);
    ASSERT_TRUE(std.has_value()) << c.std << ": " << std.error().Message();
    EXPECT_EQ(*std, c.data) << c.std;
    auto url = DecodeRawURL(c.url);
    ASSERT_TRUE(url.has_value()) << c.url << ": " << url.error().Message();
    EXPECT_EQ(*url, c.data) << c.url;
  }
}

// Every length and every byte value round-trips, and the two encodings differ
// only in the two symbols and the padding.
TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::string data;
  for (int length = 0; length <= 300; ++length) {
    auto std = EncodeStd(data);
    auto url = EncodeRawURL(data);
    std::string expected_url;
    for (char c : std) {
      if (c != '=') expected_url += c == '+' ? '-' : c == '/' ? '_' : c;
    }
    EXPECT_EQ(url, expected_url) << length;
    EXPECT_EQ(std.size() % 4, 0u) << length;
    EXPECT_EQ(DecodeStd(std), data) << length;
    EXPECT_EQ(DecodeRawURL(url), data) << length;
    data += static_cast<char>((length * 89 + 7) & 0xFF);
  }
}

TEST(Base64, StdRejectsAnythingButTheCanonicalPaddedText) {
  struct Case {
    std::string text;
    size_t offset;
  } cases[] = {
      {"Z", 1},             // one symbol holds no whole byte
      {"Zg", 2},            // padding missing
      {"Zg=", 3},           // padding cut short
      {"Zm9vYg", 6},        //
      {"=", 0},             // padding with nothing to pad
      {"====", 0},          //
      {"Z===", 1},          //
      {"Zg===", 4},         // too much padding
      {"Zm9v=", 4},         //
      {"Zg=a", 3},          // "=" must be followed by "="
      {"Zg==Zg==", 4},      // nothing after the padding
      {"Zh==", 2},          // spare bits set: "Zg==" is the canonical text
      {"Zm9=", 3},          // spare bits set: "Zm8=" is the canonical text
      {"Zm-v", 2},          // URL-safe symbols are not in this alphabet
      {"Zm_v", 2},          //
      {"Zm 9v", 2},         // no blanks
      {"Zm9v\n", 4},        // no line breaks
      {"Zm9v\r\nYmFy", 4},  //
      {"Zm9v\0YmFy"s, 4},   // embedded NUL
      {"Zm9\xc3\xa9", 3},   // non-ASCII
  };
  for (const auto& c : cases) {
    auto decoded = DecodeStd(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error().Message(), fmt::format("illegal base64 data at input byte {}", c.offset)) << c.text;
  }
}

TEST(Base64, RawURLRejectsPaddingAndForeignSymbols) {
  struct Case {
    std::string text;
    size_t offset;
  } cases[] = {
      {"Z", 1},          // length 1 mod 4
      {"Zm9vY", 5},      //
      {"Zg==", 2},       // no padding at all
      {"Zm8=", 3},       //
      {"=", 0},          //
      {"Zh", 2},         // spare bits set: "Zg" is the canonical text
      {"Zm9", 3},        // spare bits set: "Zm8" is the canonical text
      {"Zm+v", 2},       // standard symbols are not in this alphabet
      {"Zm/v", 2},       //
      {" Zm9v", 0},      //
      {"Zm9v\n", 4},     //
      {"Zm\0v"s, 2},     //
      {"Zm9vYmFy.", 8},  //
  };
  for (const auto& c : cases) {
    auto decoded = DecodeRawURL(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error().Message(), fmt::format("illegal base64 data at input byte {}", c.offset)) << c.text;
  }
}

// Of all symbols that can end a partial group, exactly those whose spare bits
// are zero are accepted.
TEST(Base64, OnlyCanonicalLastSymbolsDecode) {
  for (size_t value = 0; value < 64; ++value) {
    bool ends_one_byte = value % 16 == 0;
    bool ends_two_bytes = value % 4 == 0;
    std::string url_symbol(1, kURLSymbols[value]);
    std::string std_symbol(1, kStdSymbols[value]);
    EXPECT_EQ(DecodeRawURL("A" + url_symbol).has_value(), ends_one_byte) << url_symbol;
    EXPECT_EQ(DecodeRawURL("AA" + url_symbol).has_value(), ends_two_bytes) << url_symbol;
    EXPECT_EQ(DecodeStd("A" + std_symbol + "==").has_value(), ends_one_byte) << std_symbol;
    EXPECT_EQ(DecodeStd("AA" + std_symbol + "=").has_value(), ends_two_bytes) << std_symbol;
  }
}

}  // namespace
}  // namespace corvane::base64
