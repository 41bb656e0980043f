/*
 * Checks how the client follows redirects: how many, with which method, body and fields, to which
 * URL, and to which hosts it refuses to go. RedirectTo builds a URL whose answer sends the client
 * on to a chosen location, mostly to /echo. The tests then read the last request the origin
 * received, and count requests to tell a redirect that was followed from one that was handed back.
 * Some tests use made-up host names, which redirect_dials brings to the origin.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/client/client_test_util.h"
#include "transport/lookup/this_machine.h"

namespace corvane::http::testing {
namespace {

namespace bhttp = boost::beast::http;

class RedirectTest : public ClientTest {
 protected:
  // A URL on `base` whose answer redirects with `status` to `location`.
  std::string RedirectTo(std::string_view location, unsigned status = 302, std::string base = "") {
    boost::urls::url url(*boost::urls::parse_uri(base.empty() ? origin.URL("/redirect-to") : base + "/redirect-to"));
    // Going through params encodes the location, so one with a space, its own query or broken
    // syntax reaches the origin as a single value and comes back in the answer as written here.
    url.params().append({"url", location});
    url.params().append({"status", std::to_string(status)});
    return std::string(url.buffer());
  }
};

TEST_F(RedirectTest, FollowsTenRedirectsAndStopsAtTheEleventh) {
  auto client = NewClient();
  auto ten = Run(Fetch(*client, NewRequest("GET", origin.URL("/redirect/10"))));
  ASSERT_TRUE(ten) << ten.error().Message();
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "done");
  // The first request and ten followed redirects make 11.
  EXPECT_EQ(origin.Requests(), 11);
  EXPECT_EQ(origin.Connections(), 1) << "redirect bodies are drained and their connection reused";

  auto eleven = Run(Fetch(*client, NewRequest("GET", origin.URL("/redirect/11"))));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().Message(), "stopped after 10 redirects");
  // The second fetch also sends 11 requests. The answer to its last one is the eleventh redirect,
  // which ends the fetch with an error and not with the redirect as a response.
  EXPECT_EQ(origin.Requests(), 11 + 11) << "the eleventh redirect is not followed";
}

TEST_F(RedirectTest, MethodAndBodyFollowTheStatus) {
  struct Case {
    std::string method;
    bool body;
    unsigned status;
    std::string final_method;  // empty: the redirect itself is returned
  };
  // In these cases 301, 302 and 303 turn the method into GET, except that HEAD stays HEAD, while
  // 307 and 308 keep it. Keeping the method would mean sending the body again, and a streamed body
  // is gone after the first time, so a POST with a body gets the 307 or 308 itself as its answer.
  const Case cases[] = {
      {"POST", true, 301, "GET"}, {"POST", true, 302, "GET"},       {"POST", true, 303, "GET"},
      {"PUT", false, 303, "GET"}, {"DELETE", false, 302, "GET"},    {"HEAD", false, 303, "HEAD"},
      {"GET", false, 307, "GET"}, {"DELETE", false, 307, "DELETE"}, {"PUT", false, 308, "PUT"},
      {"POST", true, 307, ""},    {"POST", true, 308, ""},
  };
  auto client = NewClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.status));
    auto request = NewRequest(c.method, RedirectTo("/echo", c.status),
                              c.body ? std::make_shared<StringReader>("form=data") : nullptr);
    request.header.insert("Content-Type", "application/x-www-form-urlencoded");
    request.header.insert("X-Custom", "kept");
    size_t before = origin.Requests();
    auto fetched = Run(Fetch(*client, std::move(request)));
    ASSERT_TRUE(fetched) << fetched.error().Message();
    if (c.final_method.empty()) {
      EXPECT_EQ(fetched->status, c.status);
      EXPECT_EQ(origin.Requests(), before + 1);
      continue;
    }
    EXPECT_EQ(fetched->status, 200);
    EXPECT_EQ(origin.Requests(), before + 2);
    EXPECT_EQ(origin.LastTarget(), "/echo");
    EXPECT_EQ(origin.LastMethod(), c.final_method);
    EXPECT_EQ(origin.LastBody(), "");
    EXPECT_EQ(origin.LastHeader()["X-Custom"], "kept");
    // The method decides, not whether there was a body: PUT without a body loses Content-Type when
    // 303 makes it a GET, while DELETE keeps it over a 307.
    bool kept_method = c.final_method == c.method;
    EXPECT_EQ(origin.LastHeader().count("Content-Type"), kept_method ? 1 : 0)
        << "fields describing a dropped body are dropped with it";
  }
}

TEST_F(RedirectTest, ResolvesLocationAgainstTheCurrentURL) {
  // Each pair is a Location and the target the origin must then see. The current path is
  // /redirect-to, so the relative "echo" replaces that last segment and gives /echo, without the
  // old query. A fragment is not sent, and a raw space is accepted and encoded.
  const std::pair<std::string, std::string> cases[] = {
      {"/echo?q=1", "/echo?q=1"},
      {"echo", "/echo"},
      {"./echo#fragment", "/echo"},
      {"/echo?q=a b", "/echo?q=a%20b"},
      {origin.URL("/echo?absolute=1"), "/echo?absolute=1"},
  };
  auto client = NewClient();
  for (const auto& [location, target] : cases) {
    SCOPED_TRACE(location);
    auto fetched = Run(Fetch(*client, NewRequest("GET", RedirectTo(location))));
    ASSERT_TRUE(fetched) << fetched.error().Message();
    EXPECT_EQ(fetched->status, 200);
    EXPECT_EQ(origin.LastTarget(), target);
  }
}

TEST_F(RedirectTest, RedirectWithoutLocationIsTheAnswer) {
  auto client = NewClient();
  auto fetched = Run(Fetch(*client, NewRequest("GET", origin.URL("/status/302"))));
  ASSERT_TRUE(fetched) << fetched.error().Message();
  EXPECT_EQ(fetched->status, 302);
  EXPECT_EQ(fetched->body, "status 302\n");
}

TEST_F(RedirectTest, CredentialsStayWithTheFirstHostAndItsSubdomains) {
  redirect_dials = true;
  struct Case {
    std::string to;
    bool kept;
  };
  // The port does not count, so a.test:8080 is still the same host. A subdomain must match at a
  // dot: sub.a.test keeps the credentials, but aa.test does not, though its name also ends in
  // "a.test".
  const Case cases[] = {
      {"http://a.test/echo", true},  {"http://a.test:8080/echo", true}, {"http://sub.a.test/echo", true},
      {"http://b.test/echo", false}, {"http://aa.test/echo", false},
  };
  auto client = NewClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    auto request = NewRequest("GET", RedirectTo(c.to, 302, "http://a.test"));
    request.header.insert("Authorization", "Basic dXNlcjpwYXNz");
    request.header.insert("Cookie", "session=1");
    request.header.insert("X-Custom", "kept");
    auto fetched = Run(Fetch(*client, std::move(request)));
    ASSERT_TRUE(fetched) << fetched.error().Message();
    const auto& got = origin.LastHeader();
    EXPECT_EQ(got[bhttp::field::host], boost::urls::parse_uri(c.to)->encoded_host_and_port());
    EXPECT_EQ(got.count(bhttp::field::authorization), c.kept ? 1 : 0);
    EXPECT_EQ(got.count(bhttp::field::cookie), c.kept ? 1 : 0);
    EXPECT_EQ(got["X-Custom"], "kept");
  }
}

TEST_F(RedirectTest, OnlyARequestForThisMachineIsRedirectedToIt) {
  // With dials led to the origin, every target could be reached, so a refusal below cannot be a
  // mere failure to connect.
  redirect_dials = true;
  struct Case {
    std::string from;
    std::string to;
    bool followed;
  };
  const Case cases[] = {
      {"http://a.test", "http://127.0.0.1/echo", false}, {"http://a.test", "http://127.1.2.3:631/echo", false},
      {"http://a.test", "http://localhost/echo", false}, {"http://a.test", "http://LOCALHOST./echo", false},
      {"http://a.test", "http://[::1]/echo", false},     {"http://a.test", "http://[::ffff:127.0.0.1]/echo", false},
      {"http://a.test", "http://0.0.0.0/echo", false},   {"http://a.test", "http://b.test/echo", true},
      {"http://a.test", "http://10.0.0.1/echo", true},   {"http://localhost", "http://localhost/echo", true},
      {"http://127.0.0.1", "http://[::1]/echo", true},
  };
  auto client = NewClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " to " + c.to);
    auto fetched = Run(Fetch(*client, NewRequest("GET", RedirectTo(c.to, 302, c.from))));
    if (c.followed) {
      ASSERT_TRUE(fetched) << fetched.error().Message();
      EXPECT_EQ(fetched->status, 200);
    } else {
      ASSERT_FALSE(fetched);
      EXPECT_TRUE(Is(fetched.error(), transport::ErrResolvesToThisMachine())) << fetched.error().Message();
    }
  }
}

TEST_F(RedirectTest, UnreadableOrUnsupportedLocationFails) {
  auto client = NewClient();
  // The bracket of the IPv6 address is never closed, so the location cannot be parsed. The ftp one
  // below parses well and fails on its scheme alone.
  auto bad = Run(Fetch(*client, NewRequest("GET", RedirectTo("http://[::1"))));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), ::testing::HasSubstr("failed to parse Location header \"http://[::1\""));

  auto ftp = Run(Fetch(*client, NewRequest("GET", RedirectTo("ftp://example.test/"))));
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().Message(), "unsupported protocol scheme \"ftp\"");
}

}  // namespace
}  // namespace corvane::http::testing
