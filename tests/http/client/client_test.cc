/*
 * Sends requests through the client to a local origin and compares both ends: status, header and
 * body at the caller; method, target, fields and body at the origin. Run turns the event loop
 * until a fetch is finished, so the origin's Last accessors then describe that exchange. The
 * fixture's dial function records each address, which tells a request refused early from one that
 * reached the network, and it can be made to fail with a chosen error. A raw acceptor stands in
 * for the origin where the answer must be broken HTTP.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include "http/client/client_test_util.h"

namespace corvane::http::testing {
namespace {

using ::testing::HasSubstr;
namespace bhttp = boost::beast::http;

TEST_F(ClientTest, RelaysStatusHeaderAndBody) {
  struct Case {
    std::string path;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"/bytes/100000", 200, TestOrigin::Pattern(100000)},
      {"/bytes/70000?chunked=1", 200, TestOrigin::Pattern(70000)},
      {"/status/404", 404, "status 404\n"},
      {"/status/503", 503, "status 503\n"},
      {"/status/204", 204, ""},
      {"/close", 200, "closing"},
  };
  auto client = NewClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto fetched = Run(Fetch(*client, NewRequest("GET", origin.URL(c.path))));
    ASSERT_TRUE(fetched) << fetched.error().Message();
    EXPECT_EQ(fetched->status, c.status);
    EXPECT_EQ(fetched->body, c.body);
    // ReadAll leaves out the normal end of stream, so an error here means that the body broke off.
    EXPECT_FALSE(fetched->body_err) << fetched->body_err.Message();
    EXPECT_EQ(fetched->header[bhttp::field::content_type],
              c.path.starts_with("/bytes") ? "application/octet-stream" : "text/plain");
  }
}

TEST_F(ClientTest, HeadAnswerHasNoBody) {
  auto client = NewClient();
  auto fetched = Run(Fetch(*client, NewRequest("HEAD", origin.URL("/bytes/5000"))));
  ASSERT_TRUE(fetched) << fetched.error().Message();
  EXPECT_EQ(fetched->status, 200);
  // The length describes the body a GET would get. The client must pass it on without waiting for
  // 5000 bytes that never come.
  EXPECT_EQ(fetched->header[bhttp::field::content_length], "5000");
  EXPECT_EQ(fetched->body, "");
  // Nothing of a body was left on the connection, so it is reused.
  auto again = Run(Fetch(*client, NewRequest("GET", origin.URL("/bytes/10"))));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->body, TestOrigin::Pattern(10));
  EXPECT_EQ(origin.Connections(), 1);
}

TEST_F(ClientTest, WritesHostFromURLAndCallerFieldsAsGiven) {
  auto client = NewClient();
  auto request = NewRequest("GET", origin.URL("/echo?a=1&b=%20"));
  // The caller's Host must lose to the URL's and the Content-Length must be dropped, as there is
  // no body; the repeated X-Twice and Proxy-Connection must go out unchanged.
  request.header.insert("Host", "ignored.example");
  request.header.insert("X-Twice", "one");
  request.header.insert("X-Twice", "two");
  request.header.insert("Proxy-Connection", "keep-alive");
  request.header.insert("Content-Length", "12345");
  auto fetched = Run(Fetch(*client, std::move(request)));
  ASSERT_TRUE(fetched) << fetched.error().Message();

  const auto& got = origin.LastHeader();
  // The target arrives with its escapes as written: %20 is neither decoded nor encoded again.
  EXPECT_EQ(origin.LastTarget(), "/echo?a=1&b=%20");
  EXPECT_EQ(got[bhttp::field::host], origin.Address());
  EXPECT_EQ(got.count(bhttp::field::host), 1);
  EXPECT_THAT(fetched->body, HasSubstr("X-Twice: one\nX-Twice: two\n"));
  EXPECT_EQ(got["Proxy-Connection"], "keep-alive");
  EXPECT_EQ(got.count(bhttp::field::content_length), 0) << "a request without a body declares no length";
  EXPECT_EQ(got.count(bhttp::field::transfer_encoding), 0);
  EXPECT_EQ(got.count(bhttp::field::user_agent), 0) << "no User-Agent of the client's own";
  // The caller did not set this field; the client adds it by itself.
  EXPECT_EQ(got[bhttp::field::accept_encoding], "gzip");
}

TEST_F(ClientTest, StreamsRequestBodies) {
  struct Case {
    std::string name;
    std::string method;
    std::shared_ptr<Reader> body;
    std::optional<uint64_t> length;
    std::string content_length;  // expected field; empty: absent
    bool chunked;
    std::string arrived;
  };
  const std::string big = TestOrigin::Pattern(200000);
  // A body of unknown length goes out chunked, even when it turns out to be empty, while a POST
  // with no body at all declares length 0. The first body comes in reads of at most 7000 bytes, so
  // its 200000 bytes take 29 reads. A reader can be used only once, so each case has its own.
  const Case cases[] = {
      {"streamed", "POST", std::make_shared<StringReader>(big, 7000), std::nullopt, "", true, big},
      {"declared length", "PUT", std::make_shared<StringReader>("twelve bytes", 5), 12, "12", false, "twelve bytes"},
      {"no body", "POST", nullptr, std::nullopt, "0", false, ""},
      {"empty stream", "POST", std::make_shared<StringReader>(""), std::nullopt, "", true, ""},
  };
  auto client = NewClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = NewRequest(c.method, origin.URL("/echo"), c.body);
    request.content_length = c.length;
    auto fetched = Run(Fetch(*client, std::move(request)));
    ASSERT_TRUE(fetched) << fetched.error().Message();
    EXPECT_EQ(origin.LastMethod(), c.method);
    EXPECT_EQ(origin.LastBody(), c.arrived);
    // Looking up an absent field gives an empty string, so "" in a case means that the field was
    // not sent.
    EXPECT_EQ(origin.LastHeader()[bhttp::field::content_length], c.content_length);
    EXPECT_EQ(origin.LastHeader()[bhttp::field::transfer_encoding], c.chunked ? "chunked" : "");
  }
}

TEST_F(ClientTest, BodyShorterOrLongerThanDeclaredFails) {
  auto client = NewClient();
  // The body has 12 bytes: 5 declares too few and 20 too many. Both must fail, since the declared
  // length is what tells the server where the request ends.
  for (uint64_t declared : {5u, 20u}) {
    SCOPED_TRACE(declared);
    auto request = NewRequest("POST", origin.URL("/echo"), std::make_shared<StringReader>("twelve bytes"));
    request.content_length = declared;
    auto fetched = Run(Fetch(*client, std::move(request)));
    ASSERT_FALSE(fetched);
    EXPECT_THAT(fetched.error().Message(), HasSubstr(fmt::format("ContentLength={}", declared)));
  }
}

TEST_F(ClientTest, RefusesMalformedRequestsWithoutDialing) {
  struct Case {
    std::string method;
    std::string url;
    std::string field;
    std::string value;
    std::string error;
  };
  // The URLs must still parse, because NewRequest dereferences the parse result unchecked;
  // "http:/no-host" is valid but has no authority. In the last case the CR LF in the value would
  // otherwise start a second field.
  const Case cases[] = {
      {"GET", "ftp://example.test/file", "", "", "unsupported protocol scheme \"ftp\""},
      {"GET", "http:/no-host", "", "", "no Host in request URL"},
      {"GE T", "http://example.test/", "", "", "invalid method \"GE T\""},
      {"", "http://example.test/", "", "", "invalid method \"\""},
      {"GET", "http://example.test/", "Bad Name", "x", "invalid header field name \"Bad Name\""},
      {"GET", "http://example.test/", "X-Split", "a\r\nInjected: yes", "invalid header field value for \"X-Split\""},
  };
  auto client = NewClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto request = NewRequest(c.method, c.url);
    // An empty name means that the case adds no field.
    if (!c.field.empty()) request.header.insert(c.field, c.value);
    auto fetched = Run(Fetch(*client, std::move(request)));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().Message(), c.error);
  }
  // Checked once after the loop: the list is not cleared in between, so a dial from any case would
  // show.
  EXPECT_THAT(dials, ::testing::IsEmpty());
}

TEST_F(ClientTest, DialsHostAndDefaultPortAndPassesDialErrorsOn) {
  // The dialer records the address and then returns this error, so no name is looked up and no
  // connection is made.
  dial_error = Error::New("dial refused by test");
  // Without a port in the URL the scheme decides, 80 for http and 443 for https. An IPv6 host
  // keeps its brackets in the dialed address.
  const std::pair<std::string, std::string> cases[] = {
      {"http://example.test/x", "tcp example.test:80"},       {"https://example.test/x", "tcp example.test:443"},
      {"http://example.test:8080/", "tcp example.test:8080"}, {"http://[2001:db8::1]/", "tcp [2001:db8::1]:80"},
      {"https://192.0.2.7:8443/", "tcp 192.0.2.7:8443"},
  };
  auto client = NewClient();
  for (const auto& [url, dialed] : cases) {
    SCOPED_TRACE(url);
    // Dials add up in the fixture, so the list is emptied for each case to hold just its own.
    dials.clear();
    auto fetched = Run(Fetch(*client, NewRequest("GET", url)));
    ASSERT_FALSE(fetched);
    EXPECT_TRUE(fetched.error().SameAs(dial_error)) << fetched.error().Message();
    EXPECT_THAT(dials, ::testing::ElementsAre(dialed));
  }
}

TEST_F(ClientTest, MalformedResponseIsAnError) {
  // Something that is not HTTP, and a head with a field larger than a field
  // can be.
  const std::string answers[] = {
      "SSH-2.0-OpenSSH\r\n\r\n",
      "HTTP/1.1 200 OK\r\nX-Large: " + std::string(70000, 'x') + "\r\nContent-Length: 0\r\n\r\n",
  };
  for (const std::string& answer : answers) {
    // A raw server that sends `answer` to whatever arrives.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = acceptor.local_endpoint().port();
    // Everything is passed as a parameter because a coroutine's frame keeps its parameters but not
    // the lambda's captures. `junk` is copied into the frame; the acceptor is only referenced and
    // must outlive the accept.
    auto answer_junk = [](asio::ip::tcp::acceptor& acceptor, std::string junk) -> Task<void> {
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      co_await asio::async_write(socket, asio::buffer(junk), asio::use_awaitable);
      // Read until the client hangs up: closing with unread bytes would reset
      // the connection and hide the junk.
      char sink[1024];
      for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kUseTuple);
        if (ec) co_return;
      }
    };
    // Only queued here: it runs when the fetch below turns the loop, and the listening socket
    // already takes the connection.
    asio::co_spawn(io, answer_junk(acceptor, answer), asio::detached);
    auto client = NewClient();
    auto fetched = Run(Fetch(*client, NewRequest("GET", fmt::format("http://127.0.0.1:{}/", port))));
    ASSERT_FALSE(fetched);
    EXPECT_THAT(fetched.error().Message(), HasSubstr("malformed HTTP response"));
  }
}

}  // namespace
}  // namespace corvane::http::testing
