/*
 * Checks gzip decoding at two levels: a GzipReader alone over an in-memory source, then a whole
 * client talking to the test origin. The reader tests drain it with ReadAll and look at both the
 * bytes and the error it ended with. The client tests set the Accept-Encoding the origin received
 * against what the caller gets back, since the client decodes only an answer to its own offer of
 * gzip.
 */
#include "http/client/gzip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/client/client_test_util.h"

namespace corvane::http::testing {
namespace {

using corvane::testing::Gzip;
namespace bhttp = boost::beast::http;

// Bytes that do not compress much, so a cut falls inside the data.
std::string Noise(size_t size) {
  // A linear congruential generator with a fixed seed gives the same bytes on each run. The state
  // wraps modulo 2^32, and the top byte is used because the low bits of such a generator repeat
  // after short periods.
  std::string noise(size, '\0');
  uint32_t state = 12345;
  for (char& c : noise) {
    state = state * 1103515245 + 12345;
    c = static_cast<char>(state >> 24);
  }
  return noise;
}

TEST(GzipReaderTest, DecodesWhateverTheReadSizes) {
  const std::string text = Noise(100000) + TestOrigin::Pattern(100000);
  const std::string one = Gzip("first member;");
  struct Case {
    std::string name;
    std::string encoded;
    size_t chunk;
    std::string decoded;
    Error err;
  };
  // An empty error means the decode must succeed. A gzip member ends in an 8-byte trailer, so
  // taking 4 bytes off leaves the data whole but the member unfinished: "first member;" comes out,
  // then the unexpected end. An empty source holds no member and ends without error.
  const Case cases[] = {
      {"whole", Gzip(text), SIZE_MAX, text, {}},
      {"byte by byte", Gzip(text), 1, text, {}},
      {"members back to back", one + Gzip("second"), 3, "first member;second", {}},
      {"empty source", "", SIZE_MAX, "", {}},
      {"truncated", Gzip(text).substr(0, 5000), 100, text, ErrUnexpectedEOF()},
      {"truncated trailer", one.substr(0, one.size() - 4), SIZE_MAX, "first member;", ErrUnexpectedEOF()},
  };
  asio::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GzipReader reader(std::make_shared<StringReader>(c.encoded, c.chunk));
    auto outcome = RunTask(io, ReadAll(reader));
    if (c.err) {
      EXPECT_TRUE(Is(outcome.err, c.err)) << outcome.err.Message();
      // What came before the cut was delivered as it streamed.
      EXPECT_FALSE(outcome.data.empty());
      EXPECT_TRUE(c.decoded.starts_with(outcome.data));
    } else {
      EXPECT_FALSE(outcome.err) << outcome.err.Message();
      EXPECT_EQ(outcome.data, c.decoded);
    }
  }
}

TEST(GzipReaderTest, CorruptDataAndTrailingJunkFail) {
  std::string corrupt = Gzip(TestOrigin::Pattern(5000));
  corrupt[corrupt.size() / 2] ^= 0x55;
  // After a complete member only another member or the end may follow, so the junk is an error
  // even though "ok" before it is sound.
  for (const std::string& encoded : {corrupt, Gzip("ok") + "junk after the member", std::string("not gzip at all")}) {
    asio::io_context io;
    GzipReader reader(std::make_shared<StringReader>(encoded));
    auto outcome = RunTask(io, ReadAll(reader));
    EXPECT_THAT(outcome.err.Message(), ::testing::StartsWith("gzip: invalid data"));
  }
}

TEST_F(ClientTest, DecodesGzipOnlyWhenItAskedForIt) {
  enum Outcome { kDecoded, kEncoded, kPlain };
  struct Case {
    std::string name;
    std::string field;
    std::string value;
    std::string origin_saw;  // Accept-Encoding at the origin
    Outcome outcome;
  };
  const Case cases[] = {
      {"plain request", "", "", "gzip", kDecoded},
      {"caller asks for gzip", "Accept-Encoding", "gzip", "gzip", kEncoded},
      {"caller asks for another coding", "Accept-Encoding", "br", "br", kPlain},
      {"range request", "Range", "bytes=0-", "", kPlain},
  };
  auto client = NewClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = NewRequest("GET", origin.URL("/gzip"));
    if (!c.field.empty()) request.header.insert(c.field, c.value);
    auto fetched = Run(Fetch(*client, std::move(request)));
    ASSERT_TRUE(fetched) << fetched.error().Message();
    EXPECT_FALSE(fetched->body_err) << fetched->body_err.Message();
    // Indexing a missing field gives an empty string, so the range case passes when no
    // Accept-Encoding was sent.
    EXPECT_EQ(origin.LastHeader()[bhttp::field::accept_encoding], c.origin_saw);
    if (c.outcome == kEncoded) {
      EXPECT_EQ(fetched->body, Gzip(TestOrigin::GzipText()));
      EXPECT_EQ(fetched->header[bhttp::field::content_encoding], "gzip");
    } else {
      EXPECT_EQ(fetched->body, TestOrigin::GzipText());
      EXPECT_EQ(fetched->header.count(bhttp::field::content_encoding), 0);
    }
    // A decoded body's length is not known ahead; other answers keep theirs.
    EXPECT_EQ(fetched->header.count(bhttp::field::content_length), c.outcome == kDecoded ? 0 : 1);
  }
  EXPECT_EQ(origin.Connections(), 1) << "a decoded body read to its end frees the connection";
}

TEST_F(ClientTest, HeadRequestDoesNotAskForGzip) {
  auto client = NewClient();
  auto fetched = Run(Fetch(*client, NewRequest("HEAD", origin.URL("/gzip"))));
  ASSERT_TRUE(fetched) << fetched.error().Message();
  EXPECT_EQ(origin.LastHeader().count(bhttp::field::accept_encoding), 0);
}

}  // namespace
}  // namespace corvane::http::testing
