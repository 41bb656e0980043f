/*
 * Checks the DNS message codec in both directions: building a question, appending an encoded
 * request to a buffer, and unpacking replies. Requests are compared byte by byte, while replies
 * are made with the wire helpers, or cut and patched by hand where they have to be malformed. The
 * limits are split between two steps: NewQuestion checks the length of the whole name, and the
 * labels are checked only when the request is encoded.
 */
#include "dns/message.h"

#include <gtest/gtest.h>

#include <string>

#include "wire.h"

namespace corvane::dns {
namespace {

using namespace std::string_literals;
using testing::A;
using testing::kRecursion;
using testing::kResponse;
using testing::Labels;
using testing::Reply;

// The longest name accepted here is 254 letters plus the added dot. It is a single label far over
// the 63 bytes a label may have, and it still passes, because labels are not looked at in this
// step.
TEST(NewQuestionTest, QualifiesTheNameAndLimitsItsLength) {
  struct Case {
    std::string domain;
    std::string name;
  } cases[] = {
      {"", "."},
      {"example.test", "example.test."},
      {"example.test.", "example.test."},
      {std::string(254, 'a'), fmt::format("{}.", std::string(254, 'a'))},
  };
  for (const Case& c : cases) {
    auto question = NewQuestion(c.domain, kTypeAAAA);
    ASSERT_TRUE(question) << question.error().Message();
    EXPECT_EQ(question->Name, c.name);
    EXPECT_EQ(question->Type, kTypeAAAA);
    EXPECT_EQ(question->Class, kClassINET);
  }
  auto tooLong = NewQuestion(std::string(256, 'a'), kTypeA);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Message(), "cannot parse domain name: insufficient data for calculated length type");
}

std::string Encoded(uint16_t id, const Question& question) {
  // The buffer starts with a marker byte, so an encoder that overwrites or clears it instead of
  // appending is noticed. The marker is cut off again before the request is returned.
  std::vector<uint8_t> buffer = {0xaa};
  Error err = appendRequest(id, question, buffer);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(buffer.front(), 0xaa) << "the bytes already there stay";
  return std::string(buffer.begin() + 1, buffer.end());
}

TEST(AppendRequestTest, OneShapeForEveryQuestion) {
  // In order: ID 0x1234, flags 0x0100, the counts 1, 0, 0 and 1, the name as one letter and a
  // closing zero, then type 1 and class 1. The last eleven bytes are an OPT record: root name,
  // type 41, payload size 0x04d0 (1232), and zeros for the remaining fields.
  EXPECT_EQ(Encoded(0x1234, *NewQuestion("a", kTypeA)),
            "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x01\x01\x61\x00\x00\x01\x00\x01"
            "\x00\x00\x29\x04\xd0\x00\x00\x00\x00\x00\x00"s);
  // Names keep their case and are never compressed.
  const std::string request = Encoded(7, *NewQuestion("Www.Example.TEST", kTypeAAAA));
  EXPECT_EQ(request.substr(2, 10), "\x01\x00\x00\x01\x00\x00\x00\x00\x00\x01"s);
  // What is left after the 12 bytes of header in front, and the 4 of type and class and 11 of the
  // OPT record behind, has to be the name alone.
  EXPECT_EQ(request.substr(12, request.size() - 12 - 4 - 11), Labels("Www.Example.TEST."));
  EXPECT_EQ(request.substr(request.size() - 11), "\x00\x00\x29\x04\xd0\x00\x00\x00\x00\x00\x00"s);
}

// A label of 64 bytes is one over the maximum, and an empty label is allowed only as the root at
// the end. NewQuestion takes both names, so dereferencing its result is fine here.
TEST(AppendRequestTest, BadLabelsFailWhenEncoded) {
  for (const std::string& name : {fmt::format("{}.test", std::string(64, 'a')), "a..test"s}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> buffer = {1, 2};
    Error err = appendRequest(1, *NewQuestion(name, kTypeA), buffer);
    EXPECT_TRUE(err.Message().starts_with("add question failed: ")) << err.Message();
    // A failed append has to leave the buffer as it was, with no half-written request behind the
    // caller's bytes.
    EXPECT_EQ(buffer, (std::vector<uint8_t>{1, 2}));
  }
}

TEST(UnpackMessageTest, ReadsHeaderQuestionAndAddresses) {
  // 4 + 11 + 1 bytes make the 16 of 2001:db8::1.
  std::string six = "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01"s;
  std::string wire = Reply(0xbeef, kResponse | kRecursion | 3, "www.test.", kTypeA,
                           {{5, Labels("host.test.")}, A(192, 0, 2, 7), {kTypeAAAA, six}});
  auto message = UnpackMessage(ConstBytes(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()));
  ASSERT_TRUE(message) << message.error().Message();
  const Message& m = **message;
  EXPECT_EQ(m.Header.ID, 0xbeef);
  EXPECT_TRUE(m.Header.Response);
  EXPECT_FALSE(m.Header.Truncated);
  EXPECT_EQ(m.Header.RCode, 3);
  ASSERT_EQ(m.Questions.size(), 1u);
  // The decoded name stays in wire form, with length bytes instead of dots.
  EXPECT_EQ(std::string(m.Questions[0].Name.begin(), m.Questions[0].Name.end()), Labels("www.test."));
  EXPECT_EQ(m.Questions[0].Type, kTypeA);
  EXPECT_EQ(m.Questions[0].Class, kClassINET);
  ASSERT_EQ(m.Answers.size(), 3u);
  EXPECT_EQ(m.Answers[0].Type, 5);
  // A record that carries no address is kept in Answers with Address unset, so a caller has to
  // test it before using it.
  EXPECT_FALSE(m.Answers[0].Address);
  EXPECT_EQ(m.Answers[1].Address->to_string(), "192.0.2.7");
  EXPECT_EQ(m.Answers[2].Address->to_string(), "2001:db8::1");
}

TEST(UnpackMessageTest, MalformedMessagesFail) {
  std::string reply = Reply(1, kResponse, "a.test.", kTypeA, {A(192, 0, 2, 1)});
  // The header is 12 bytes long, so the pointer c0 0c at offset 12 leads to offset 12. A decoder
  // that follows pointers without a bound would never return.
  std::string loop = reply.substr(0, 12) + "\xc0\x0c"s + "\x00\x01\x00\x01"s;  // the name points at itself
  // The length byte 0x40 is 64, one over the limit, and its top two bits are neither 00 for a
  // label nor 11 for a pointer.
  std::string longLabel = reply.substr(0, 12) + "\x40"s + std::string(64, 'a') + "\x00\x00\x01\x00\x01"s;
  // Five labels of the permitted 63 bytes take 5 * 64 = 320 bytes, over the 255 a name may have,
  // so checking each label is not enough.
  std::string longName = reply.substr(0, 12);
  for (int i = 0; i < 5; ++i) longName += "\x3f"s + std::string(63, 'a');
  longName += "\x00\x00\x01\x00\x01"s;
  // The cuts leave nothing at all, a header one byte short, and a last record one byte short.
  for (const std::string& bytes :
       {""s, reply.substr(0, 11), reply.substr(0, reply.size() - 1), loop, longLabel, longName}) {
    SCOPED_TRACE(bytes.size());
    auto message = UnpackMessage(ConstBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_FALSE(message);
  }
}

// The codec reads A and AAAA data by their type's size; the length a record
// declares must match it, or the reply is refused instead of misread.
TEST(UnpackMessageTest, RecordsHoldExactlyTheDataTheyDeclare) {
  const std::string six = "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01"s;
  struct Case {
    std::string what;
    std::vector<testing::Record> answers;
    std::string error;
  } cases[] = {
      {"A of 5 bytes, last", {{kTypeA, "\xc0\x00\x02\x07\x09"s}}, "A record with 5 bytes of data"},
      {"A of 5 bytes, then another",
       {{kTypeA, "\xc0\x00\x02\x07\x09"s}, A(192, 0, 2, 8)},
       "A record with 5 bytes of data"},
      {"A of 3 bytes, then another", {{kTypeA, "\xc0\x00\x02"s}, A(192, 0, 2, 8)}, "A record with 3 bytes of data"},
      {"A of no bytes", {{kTypeA, ""}}, "A record with 0 bytes of data"},
      {"AAAA of 17 bytes", {{kTypeAAAA, six + "\x02"s}}, "AAAA record with 17 bytes of data"},
      {"AAAA of 15 bytes", {{kTypeAAAA, six.substr(1)}}, "AAAA record with 15 bytes of data"},
      {"CNAME with a byte after its name",
       {{5, Labels("host.test.") + "\x00"s}},
       "record of type 5 declares 12 bytes of data and holds 11"},
  };
  // The CNAME row declares 12 bytes: the name takes 1+4, 1+4 and a closing zero, 11 in all, and
  // one stray zero follows. The A rows with a second record behind them matter because a decoder
  // that trusted the type's size would read that record from the wrong offset.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string wire = Reply(1, kResponse, "www.test.", kTypeA, c.answers);
    auto message = UnpackMessage(ConstBytes(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()));
    ASSERT_FALSE(message);
    EXPECT_EQ(message.error().Message(), c.error);
  }
  // A name in the data may point back into the message: what counts is how
  // many bytes the record takes, not how long the name is.
  std::string wire = Reply(1, kResponse, "www.test.", kTypeA, {{5, "\x04host\xc0\x0c"s}, A(192, 0, 2, 8)});
  auto message = UnpackMessage(ConstBytes(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()));
  ASSERT_TRUE(message) << message.error().Message();
  // The CNAME's data is 1 + 4 + 2 = 7 bytes, though the name it stands for is longer. That the
  // next record decodes properly shows that reading went on right behind the pointer.
  EXPECT_EQ((*message)->Answers[1].Address->to_string(), "192.0.2.8");
}

TEST(RCodeNameTest, NamesTheKnownCodes) {
  EXPECT_EQ(RCodeName(0), "RCodeSuccess");
  EXPECT_EQ(RCodeName(3), "RCodeNameError");
  EXPECT_EQ(RCodeName(5), "RCodeRefused");
  // A code without a name here is given as its number.
  EXPECT_EQ(RCodeName(9), "9");
}

}  // namespace
}  // namespace corvane::dns
