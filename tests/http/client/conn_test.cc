#include "http/client/conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "support/pieces_reader.h"
#include "support/recording_conn.h"
#include "support/run_task.h"

namespace corvane::http {
namespace {

// A request's head leaves in one write, together with the first bytes of its
// body: a head cut over several writes costs segments, and a shaping layer
// below (split, disorder) would cut it where no browser does. Each later
// read of the body is one write more, and a chunked body's end one more.
TEST(ClientConnTest, WritesTheHeadInOneWriteWithTheBodysFirstBytes) {
  const std::string head = "HTTP/1.1\r\nHost: example.com\r\nUser-Agent: test\r\n";
  struct Case {
    const char* name;
    std::string method;
    std::optional<std::vector<std::string>> body;  // the reads it comes in; none: no body
    std::optional<uint64_t> length;
    std::vector<std::string> writes;
  } cases[] = {
      {"no body", "GET", std::nullopt, std::nullopt, {"GET /abc?q=a|b " + head + "\r\n"}},
      {"POST without body",
       "POST",
       std::nullopt,
       std::nullopt,
       {"POST /abc?q=a|b " + head + "Content-Length: 0\r\n\r\n"}},
      {"declared length",
       "POST",
       std::vector<std::string>{"hello", " world"},
       11,
       {"POST /abc?q=a|b " + head + "Content-Length: 11\r\n\r\nhello", " world"}},
      {"chunked",
       "POST",
       std::vector<std::string>{"hello", "world"},
       std::nullopt,
       {"POST /abc?q=a|b " + head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "5\r\nworld\r\n", "0\r\n\r\n"}},
      {"empty chunked body",
       "POST",
       std::vector<std::string>{},
       std::nullopt,
       {"POST /abc?q=a|b " + head + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"}},
  };
  boost::beast::http::fields fields;
  fields.set("User-Agent", "test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto recording = std::make_shared<corvane::testing::RecordingConn>();
    ClientConnPtr conn = NewPlainClientConn(io.get_executor(), recording);
    std::optional<corvane::testing::PiecesReader> body;
    if (c.body) body.emplace(*c.body);
    RequestHead request{c.method, "/abc?q=a|b", "example.com", &fields, false};
    Error err = corvane::testing::RunTask(io, conn->WriteRequest(request, body ? &*body : nullptr, c.length));
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(recording->writes, c.writes);
  }
}

}  // namespace
}  // namespace corvane::http
