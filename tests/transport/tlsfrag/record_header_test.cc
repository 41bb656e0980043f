/*
 * Checks the five-byte TLS record header on its own. newTLSHandshakeRecordHeader looks at the size
 * alone, Validate judges the fields, and SetPayloadLen edits the length inside the bytes it was
 * given. The tests build raw bytes with Header and keep them in a vector, which has to outlive the
 * header that views it.
 */
#include "transport/tlsfrag/record_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tls_records.h"

namespace corvane::tlsfrag {
namespace {

using corvane::testing::Header;

std::vector<uint8_t> ToVector(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(RecordHeaderTest, NeedsFiveBytes) {
  std::vector<uint8_t> four = ToVector(Header(22, 0x0301, 512).substr(0, 4));
  auto header = newTLSHandshakeRecordHeader(four);
  ASSERT_FALSE(header.has_value());
  EXPECT_EQ(header.error().Message(), "HandshakeRecordHeader requires at least 5 bytes");

  // The sixth byte must not disturb the length, and 0x1234 would come out as 0x3412 if the two
  // length bytes were swapped.
  std::vector<uint8_t> more = ToVector(Header(22, 0x0301, 0x1234) + "\x7f");
  auto viewed = newTLSHandshakeRecordHeader(more);
  ASSERT_TRUE(viewed.has_value());
  EXPECT_EQ(viewed->PayloadLen(), 0x1234);
}

// Type, then version, then length: the first fault found is the one named.
TEST(RecordHeaderTest, ValidateChecksTypeVersionAndLengthInOrder) {
  // Rows with several faults pin the order: {21, 0x0305, 0} breaks all three rules and the type is
  // named, {22, 0x0401, 0} breaks two and the version is named.
  struct Case {
    uint8_t type;
    uint16_t version;
    uint16_t length;
    std::string message;  // empty: valid
  } cases[] = {
      {22, 0x0301, 512, ""},
      {22, 0x0302, 1, ""},
      {22, 0x0303, 16384, ""},
      {22, 0x0304, 300, ""},
      {23, 0x0301, 512, "record type must be handshake"},
      {21, 0x0305, 0, "record type must be handshake"},
      {22, 0x0300, 512, "invalid TLS version"},
      {22, 0x0305, 512, "invalid TLS version"},
      {22, 0x0401, 0, "invalid TLS version"},
      {22, 0x0301, 0, "record length out of range"},
      {22, 0x0303, 16385, "record length out of range"},
      {22, 0x0303, 0xffff, "record length out of range"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes = ToVector(Header(c.type, c.version, c.length));
    auto header = newTLSHandshakeRecordHeader(bytes);
    ASSERT_TRUE(header.has_value());
    Error err = header->Validate();
    EXPECT_EQ(err ? err.Message() : "", c.message) << int{c.type} << " " << c.version << " " << c.length;
  }
}

TEST(RecordHeaderTest, SetPayloadLenWritesOnlyLengthsInRange) {
  struct Case {
    uint16_t length;
    bool set;
  } cases[] = {{1, true}, {0x0102, true}, {16384, true}, {0, false}, {16385, false}};
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes = ToVector(Header(22, 0x0303, 512));
    auto header = newTLSHandshakeRecordHeader(bytes);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->SetPayloadLen(c.length), c.set) << c.length;
    // After a refusal the old 512 must still be in the bytes, so a length written before its range
    // check would show here.
    std::string want = Header(22, 0x0303, c.set ? c.length : 512);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), want) << c.length;
  }
}

}  // namespace
}  // namespace corvane::tlsfrag
