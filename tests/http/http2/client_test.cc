#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <functional>
#include <optional>
#include <tuple>

#include "core/read_full.h"
#include "http/client/client_test_util.h"
#include "http/http2/session.h"
#include "peers/nginx.h"
#include "peers/peer.h"
#include "support/test_certificates.h"

namespace corvane::http::testing {
namespace {

using corvane::testing::kNginxPath;
using corvane::testing::MakeTestCertificates;
using corvane::testing::Nginx;
using corvane::testing::ServerTLSContext;
using corvane::testing::TestCertificates;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::EndsWith;
using ::testing::HasSubstr;
namespace bhttp = boost::beast::http;

const TestCertificates& Certificates() {
  static const TestCertificates certificates = MakeTestCertificates("DNS:origin.test");
  return certificates;
}

// A connection to nginx that counts what it reads, wakes `activity` on every
// read and write and on Close, and remembers being closed. Frozen, it is a
// path that died: what it is given to write goes nowhere, and what arrives
// is lost.
class WatchedConn final : public transport::StreamConn {
 public:
  WatchedConn(transport::StreamConnPtr conn, asio::steady_timer& activity)
      : conn_(std::move(conn)), activity_(activity) {}

  Task<IoResult> Read(Bytes buffer) override {
    for (;;) {
      IoResult read = co_await conn_->Read(buffer);
      activity_.cancel();
      if (frozen_ && !read.err) continue;
      received_ += read.n;
      co_return read;
    }
  }
  Task<IoResult> Write(ConstBytes data) override {
    if (!frozen_) co_return co_await conn_->Write(data);
    lost_ += data.size();
    activity_.cancel();
    co_return IoResult{data.size(), {}};
  }
  Error Close() override {
    closed_ = true;
    activity_.cancel();
    return conn_->Close();
  }
  Error CloseRead() override { return conn_->CloseRead(); }
  Task<Error> CloseWrite() override { return conn_->CloseWrite(); }
  transport::NetAddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  transport::NetAddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint deadline) override { return conn_->SetDeadline(deadline); }
  Error SetReadDeadline(TimePoint deadline) override { return conn_->SetReadDeadline(deadline); }
  Error SetWriteDeadline(TimePoint deadline) override { return conn_->SetWriteDeadline(deadline); }

  void Freeze() { frozen_ = true; }
  size_t Received() const { return received_; }
  // Bytes written since it froze.
  size_t Lost() const { return lost_; }
  bool Closed() const { return closed_; }

 private:
  transport::StreamConnPtr conn_;
  asio::steady_timer& activity_;
  size_t received_ = 0;
  size_t lost_ = 0;
  bool frozen_ = false;
  bool closed_ = false;
};

// Takes TLS connections on loopback, agrees to "h2" and then never says a
// word, not even the settings every HTTP/2 server sends first. Runs on the
// loop it is made with; what it accepted goes with that loop.
class SilentHttp2Server {
 public:
  explicit SilentHttp2Server(asio::io_context& io)
      : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        tls_(ServerTLSContext(Certificates())) {
    SSL_CTX_set_alpn_select_cb(tls_->native_handle(), &SelectH2, nullptr);
    asio::co_spawn(io, Accept(acceptor_, tls_), asio::detached);
  }

  uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  static int SelectH2(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
                      unsigned offered_length, void*) {
    static const unsigned char kH2[] = {2, 'h', '2'};
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, out_length, kH2, sizeof(kH2), offered, offered_length) !=
        OPENSSL_NPN_NEGOTIATED) {
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }

  static Task<void> Accept(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<asio::ssl::context> tls) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
      if (ec) co_return;
      asio::co_spawn(socket.get_executor(), Listen(std::move(socket), tls), asio::detached);
    }
  }

  static Task<void> Listen(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls) {
    asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), *tls);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUseTuple);
    std::vector<uint8_t> buffer(4096);
    while (!ec) std::tie(ec, std::ignore) = co_await stream.async_read_some(asio::buffer(buffer), kUseTuple);
  }

  asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<asio::ssl::context> tls_;
};

// Runs `tasks` at once and waits for all of them; their results in order.
template <typename T>
Task<std::vector<T>> AllAtOnce(std::vector<std::function<Task<T>()>> tasks) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::optional<T>> results(tasks.size());
  size_t left = tasks.size();
  asio::steady_timer all_done(executor, asio::steady_timer::time_point::max());
  for (size_t i = 0; i < tasks.size(); ++i) {
    asio::co_spawn(executor, tasks[i](), [&results, &left, &all_done, i](std::exception_ptr failure, T value) {
      if (failure) std::rethrow_exception(failure);
      results[i].emplace(std::move(value));
      if (--left == 0) all_done.cancel();
    });
  }
  if (left > 0) co_await all_done.async_wait(kUseTuple);
  std::vector<T> done;
  for (auto& result : results) done.push_back(std::move(*result));
  co_return done;
}

// Cancels `cancel` once the origin has received `requests` requests.
Task<void> CancelAfterRequests(TestOrigin& origin, size_t requests, CancelFunc cancel) {
  co_await origin.WaitForRequests(requests);
  cancel();
}

// nginx on loopback with a test CA, passing every request on to the origin
// on the test's loop (which sees it as nginx forwards it, with the protocol
// the client spoke in X-Protocol), and clients whose connections all go to
// nginx, whatever host the URL names.
class Http2ClientTest : public ClientTest {
 protected:
  Http2ClientTest() : activity(io, asio::steady_timer::time_point::max()) {}

  void SetUp() override { CORVANE_REQUIRE_PEER(kNginxPath); }

  // `settings` go into nginx's server block.
  bool StartNginx(const std::string& settings = "", bool http2 = true) {
    nginx.reset();
    std::string directives = settings;
    directives += "    location / {\n";
    directives += fmt::format("      proxy_pass http://{};\n", origin.Address());
    directives += "      proxy_http_version 1.1;\n      proxy_buffering off;\n";
    directives += "      proxy_set_header Host $http_host;\n";
    directives += "      proxy_set_header X-Protocol $server_protocol;\n";
    directives += "      add_header X-Protocol $server_protocol always;\n";
    directives += "    }\n";
    nginx = std::make_unique<Nginx>(Certificates(), Nginx::Site{directives, http2});
    if (!nginx->Ready()) ADD_FAILURE() << nginx->Output();
    return nginx->Ready();
  }

  std::unique_ptr<Client> NewNginxClient(ClientOptions options = {}, bool offer_http2 = true) {
    options.extra_root_certificates = Certificates().ca;
    options.offer_http2 = offer_http2;
    return std::make_unique<Client>(NginxDialer(), std::move(options));
  }

  DialFunc NginxDialer() {
    return [this](Context ctx, std::string network, std::string address) -> Task<Result<transport::StreamConnPtr>> {
      dials.push_back(network + " " + address);
      std::string target = fmt::format("127.0.0.1:{}", nginx->Port());
      transport::TCPDialer dialer;
      auto conn = co_await dialer.DialStream(ctx, std::move(target));
      if (!conn) co_return conn;
      auto watched = std::make_shared<WatchedConn>(std::move(*conn), activity);
      conns.push_back(watched);
      co_return watched;
    };
  }

  std::string URL(std::string_view path) const { return fmt::format("https://origin.test:{}{}", nginx->Port(), path); }

  // A new client whose first request went well, over conns.front().
  std::unique_ptr<Client> ClientAfterOneRequest(ClientOptions options) {
    dials.clear();
    conns.clear();
    auto client = NewNginxClient(std::move(options));
    auto first = Run(Fetch(*client, NewRequest("GET", URL("/bytes/10"))));
    EXPECT_TRUE(first) << first.error().Message();
    return client;
  }

  // Waits until `done` holds, looking again whenever a connection reads or closes.
  Task<void> WaitForActivity(std::function<bool()> done) {
    while (!done()) {
      activity.expires_at(asio::steady_timer::time_point::max());
      co_await activity.async_wait(kUseTuple);
    }
  }

  std::unique_ptr<Nginx> nginx;
  std::vector<std::shared_ptr<WatchedConn>> conns;
  asio::steady_timer activity;
};

TEST_F(Http2ClientTest, ConcurrentRequestsShareOneConnection) {
  ASSERT_TRUE(StartNginx());
  auto client = NewNginxClient();
  // The largest is more than a stream's window, so it takes window updates.
  const size_t sizes[] = {0, 10, 5000, 100000, 600000};
  std::vector<std::function<Task<Result<Fetched>>()>> fetches;
  for (size_t size : sizes) {
    fetches.push_back([&, size] { return Fetch(*client, NewRequest("GET", URL(fmt::format("/bytes/{}", size)))); });
  }
  auto fetched = Run(AllAtOnce(std::move(fetches)));
  for (size_t i = 0; i < fetched.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    ASSERT_TRUE(fetched[i]) << fetched[i].error().Message();
    EXPECT_EQ(fetched[i]->status, 200);
    EXPECT_EQ(fetched[i]->header["x-protocol"], "HTTP/2.0");
    EXPECT_EQ(fetched[i]->body, TestOrigin::Pattern(sizes[i]));
    EXPECT_FALSE(fetched[i]->body_err) << fetched[i]->body_err.Message();
  }
  EXPECT_EQ(origin.Requests(), std::size(sizes));
  EXPECT_EQ(client->IdleConnections(), 1);
  // Later requests find it in the pool.
  auto again = Run(Fetch(*client, NewRequest("GET", URL("/bytes/10"))));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->body, TestOrigin::Pattern(10));
  EXPECT_THAT(dials, ::testing::ElementsAre(fmt::format("tcp origin.test:{}", nginx->Port())));
}

TEST_F(Http2ClientTest, SendsMethodPathFieldsAndBodyAsTheServerReadsThem) {
  ASSERT_TRUE(StartNginx());
  auto client = NewNginxClient();
  struct Case {
    std::string name;
    std::string body;
    bool declared;
    size_t piece;
  };
  const Case cases[] = {
      {"small body of declared length", std::string("\0\1dns message\xff", 15), true, SIZE_MAX},
      {"body of unknown length in pieces", TestOrigin::Pattern(100000), false, 7000},
      {"empty body of declared length", "", true, SIZE_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = NewRequest("POST", URL("/echo?dns=AAAB&x=%20"), std::make_shared<StringReader>(c.body, c.piece));
    if (c.declared) request.content_length = c.body.size();
    request.header.insert("Content-Type", "application/dns-message");
    request.header.insert("X-Twice", "one");
    request.header.insert("X-Twice", "two");
    request.header.insert("Host", "ignored.example");
    // Fields that belong to an HTTP/1.1 connection have no place in HTTP/2;
    // nginx would pass these two on.
    request.header.insert("Connection", "keep-alive, X-Hop");
    request.header.insert("X-Hop", "1");
    request.header.insert("Proxy-Connection", "keep-alive");
    auto fetched = Run(Fetch(*client, std::move(request)));
    ASSERT_TRUE(fetched) << fetched.error().Message();
    EXPECT_EQ(fetched->status, 200);

    const auto& got = origin.LastHeader();
    EXPECT_EQ(got["X-Protocol"], "HTTP/2.0");
    EXPECT_EQ(origin.LastMethod(), "POST");
    EXPECT_EQ(origin.LastTarget(), "/echo?dns=AAAB&x=%20");
    EXPECT_EQ(got[bhttp::field::host], fmt::format("origin.test:{}", nginx->Port()));
    EXPECT_EQ(got[bhttp::field::content_type], "application/dns-message");
    EXPECT_THAT(fetched->body, HasSubstr("x-twice: one\nx-twice: two\n"));
    EXPECT_EQ(got.count("X-Hop"), 0);
    EXPECT_EQ(got.count("Proxy-Connection"), 0);
    EXPECT_EQ(got[bhttp::field::content_length], std::to_string(c.body.size()));
    EXPECT_EQ(origin.LastBody(), c.body);
  }
  EXPECT_EQ(dials.size(), 1);
}

TEST_F(Http2ClientTest, RelaysStatusFieldsAndBodies) {
  ASSERT_TRUE(StartNginx());
  auto client = NewNginxClient();
  struct Case {
    std::string method;
    std::string path;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/status/404", 404, "status 404\n"},
      {"GET", "/status/204", 204, ""},
      {"HEAD", "/bytes/5000", 200, ""},
      {"GET", "/bytes/70000?chunked=1", 200, TestOrigin::Pattern(70000)},
      {"GET", "/gzip", 200, TestOrigin::GzipText()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto fetched = Run(Fetch(*client, NewRequest(c.method, URL(c.path))));
    ASSERT_TRUE(fetched) << fetched.error().Message();
    EXPECT_EQ(fetched->status, c.status);
    EXPECT_EQ(fetched->body, c.body);
    EXPECT_FALSE(fetched->body_err) << fetched->body_err.Message();
    EXPECT_EQ(fetched->header["x-protocol"], "HTTP/2.0");
    if (c.method == "HEAD") {
      EXPECT_EQ(fetched->header[bhttp::field::content_length], "5000");
    }
    EXPECT_EQ(fetched->header.count(bhttp::field::content_encoding), 0) << "gzip is decoded";
  }
  EXPECT_EQ(dials.size(), 1);
}

TEST_F(Http2ClientTest, SpeaksHttp1WhenEitherSideLeavesHttp2Out) {
  struct Case {
    std::string name;
    bool server_http2;
    bool offer_http2;
    std::string protocol;
  };
  const Case cases[] = {
      {"both speak it", true, true, "HTTP/2.0"},
      {"server without it", false, true, "HTTP/1.1"},
      {"client not offering it", true, false, "HTTP/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(StartNginx("", c.server_http2));
    dials.clear();
    auto client = NewNginxClient({}, c.offer_http2);
    for (int i = 0; i < 2; ++i) {
      auto fetched = Run(Fetch(*client, NewRequest("GET", URL("/bytes/100"))));
      ASSERT_TRUE(fetched) << fetched.error().Message();
      EXPECT_EQ(fetched->header["x-protocol"], c.protocol);
      EXPECT_EQ(fetched->body, TestOrigin::Pattern(100));
    }
    // Either way the connection is kept for the next request.
    EXPECT_EQ(dials.size(), 1);
  }
}

TEST_F(Http2ClientTest, OpensAnotherConnectionOnlyWhenTheServersStreamLimitIsReached) {
  ASSERT_TRUE(StartNginx("    http2_max_concurrent_streams 2;\n"));
  auto client = NewNginxClient();
  // The server's settings are known once a response has come.
  ASSERT_TRUE(Run(Fetch(*client, NewRequest("GET", URL("/bytes/10")))));
  // Each of these holds its stream open: a head, 10 of 1000 bytes, then nothing.
  std::vector<std::function<Task<Result<ClientResponse>>()>> holds;
  for (int i = 0; i < 5; ++i) {
    holds.push_back([&] { return client->Do(Context::Background(), NewRequest("GET", URL("/stall-body"))); });
  }
  auto held = Run(AllAtOnce(std::move(holds)));
  for (const auto& response : held) {
    ASSERT_TRUE(response) << response.error().Message();
    EXPECT_EQ(response->status, 200);
  }
  EXPECT_EQ(dials.size(), 3);
  // Dropping the bodies resets their streams, and nginx lets go upstream.
  held.clear();
  Run(origin.WaitForClosedConnections(6));
}

TEST_F(Http2ClientTest, CancellingOneRequestResetsOnlyItsStream) {
  ASSERT_TRUE(StartNginx());
  auto client = NewNginxClient();
  Run([&]() -> Task<void> {
    auto held = co_await client->Do(Context::Background(), NewRequest("GET", URL("/stall-body")));
    EXPECT_TRUE(held) << held.error().Message();
    if (!held) co_return;

    auto [ctx, cancel] = WithCancel(Context::Background());
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, CancelAfterRequests(origin, 2, cancel), asio::detached);
    auto cancelled = co_await client->Do(ctx, NewRequest("GET", URL("/stall")));
    EXPECT_FALSE(cancelled);
    if (!cancelled) {
      EXPECT_TRUE(cancelled.error().SameAs(ErrCanceled())) << cancelled.error().Message();
    }
    // nginx heard of it (RST_STREAM) and gave up the request upstream.
    co_await origin.WaitForClosedConnections(1);

    // The other stream and the connection carry on.
    std::vector<uint8_t> first(10);
    IoResult read = co_await ReadFull(*held->body, first);
    EXPECT_FALSE(read.err) << read.err.Message();
    EXPECT_EQ(std::string(first.begin(), first.end()), TestOrigin::Pattern(10));
    auto after = co_await Fetch(*client, NewRequest("GET", URL("/bytes/100")));
    EXPECT_TRUE(after) << after.error().Message();
    if (after) {
      EXPECT_EQ(after->body, TestOrigin::Pattern(100));
    }
  }());
  EXPECT_EQ(dials.size(), 1);
}

// Either limit ends its own stream only. A server that left a request
// unanswered for the header timeout may sit behind a dead path, so its
// connection takes no more requests; the caller's own deadline says nothing
// of the connection.
TEST_F(Http2ClientTest, TimeLimitsEndTheirStreamAndTheHeaderTimeoutItsConnectionsUse) {
  struct Case {
    std::string name;
    milliseconds deadline;
    milliseconds header_timeout;
    std::string error;
    size_t dials;
  };
  const Case cases[] = {
      {"context deadline", milliseconds(100), milliseconds(0), "context deadline exceeded", 1},
      {"header timeout", milliseconds(0), milliseconds(100), "timeout awaiting response headers", 2},
  };
  ASSERT_TRUE(StartNginx());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions options;
    options.response_header_timeout = c.header_timeout;
    // The connection is up before the limit starts to run, and nginx has let
    // go of the upstream connection of every request so far.
    auto client = ClientAfterOneRequest(options);
    Run(origin.WaitForClosedConnections(origin.Requests()));
    auto ctx = Context::Background();
    CancelFunc cancel;
    if (c.deadline.count() > 0) std::tie(ctx, cancel) = WithTimeout(ctx, c.deadline);
    size_t requests = origin.Requests();
    size_t closed = origin.ClosedConnections();
    auto stalled = Run(Fetch(*client, NewRequest("GET", URL("/stall")), ctx));
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().Message(), c.error);
    EXPECT_TRUE(Is(stalled.error(), c.header_timeout.count() > 0 ? ErrTimeout() : ErrDeadlineExceeded()));
    // On a busy machine the limit may fall before nginx passed the request
    // on; once it has, the reset makes it let go upstream.
    if (origin.Requests() > requests) Run(origin.WaitForClosedConnections(closed + 1));
    auto after = Run(Fetch(*client, NewRequest("GET", URL("/bytes/10"))));
    ASSERT_TRUE(after) << after.error().Message();
    EXPECT_EQ(dials.size(), c.dials);
    // A connection out of use closes once its streams are done.
    if (c.dials == 2) Run(WaitForActivity([&] { return conns.front()->Closed(); }));
  }
}

TEST_F(Http2ClientTest, RequestsToAServerThatNeverSpeaksEachEndAtTheirOwnTimeLimit) {
  SilentHttp2Server server(io);
  ClientOptions options;
  options.extra_root_certificates = Certificates().ca;
  options.offer_http2 = true;
  options.response_header_timeout = milliseconds(200);
  size_t dial_count = 0;
  Client client(
      [&](Context ctx, std::string, std::string) -> Task<Result<transport::StreamConnPtr>> {
        ++dial_count;
        std::string target = fmt::format("127.0.0.1:{}", server.Port());
        transport::TCPDialer dialer;
        auto conn = co_await dialer.DialStream(ctx, std::move(target));
        co_return conn;
      },
      std::move(options));
  // The deadline stands in for a hang: a request left waiting on the server
  // for anything but its own time limit ends with it instead.
  auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(5));
  std::string url = fmt::format("https://origin.test:{}/", server.Port());
  std::vector<std::function<Task<Result<ClientResponse>>()>> requests;
  for (int i = 0; i < 2; ++i) {
    requests.push_back([&, ctx = ctx] { return client.Do(ctx, NewRequest("GET", url)); });
  }
  auto outcomes = Run(AllAtOnce(std::move(requests)));
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(outcomes[i]);
    EXPECT_EQ(outcomes[i].error().Message(), "timeout awaiting response headers");
  }
  // The second request waited for the first one's dial and shared its connection.
  EXPECT_EQ(dial_count, 1);
}

TEST_F(Http2ClientTest, RequestsAGoawayTurnedAwayGoAgainOnANewConnection) {
  // After its second request nginx sends GOAWAY and takes no further streams.
  ASSERT_TRUE(StartNginx("    keepalive_requests 2;\n"));
  auto client = NewNginxClient();
  std::vector<std::function<Task<Result<Fetched>>()>> posts;
  for (int i = 0; i < 4; ++i) {
    posts.push_back([&, i] {
      auto request = NewRequest("POST", URL("/echo"), std::make_shared<StringReader>(fmt::format("body {}", i)));
      request.content_length = 6;
      return Fetch(*client, std::move(request));
    });
  }
  auto fetched = Run(AllAtOnce(std::move(posts)));
  for (size_t i = 0; i < fetched.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(fetched[i]) << fetched[i].error().Message();
    EXPECT_EQ(fetched[i]->status, 200);
    EXPECT_THAT(fetched[i]->body, EndsWith(fmt::format("\n\nbody {}", i)));
  }
  // None went twice.
  EXPECT_EQ(origin.Requests(), 4);
  EXPECT_EQ(dials.size(), 2);
}

// Requests that may not go twice fail with their connection.
TEST_F(Http2ClientTest, ABrokenConnectionFailsItsStreamsAndTheNextRequestDialsAgain) {
  ASSERT_TRUE(StartNginx());
  auto client = NewNginxClient();
  std::vector<std::function<Task<Result<ClientResponse>>()>> stalls;
  for (int i = 0; i < 2; ++i) {
    stalls.push_back([&] {
      return client->Do(Context::Background(), NewRequest("POST", URL("/stall"), std::make_shared<StringReader>("x")));
    });
  }
  stalls.push_back([&]() -> Task<Result<ClientResponse>> {
    co_await origin.WaitForRequests(2);
    conns.front()->Close();
    co_return Fail(Error::New("cut"));
  });
  auto outcomes = Run(AllAtOnce(std::move(stalls)));
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_FALSE(outcomes[i]);
    EXPECT_FALSE(outcomes[i].error().SameAs(ErrCanceled())) << outcomes[i].error().Message();
  }
  EXPECT_EQ(origin.Requests(), 2);
  EXPECT_EQ(client->IdleConnections(), 0);
  auto after = Run(Fetch(*client, NewRequest("GET", URL("/bytes/10"))));
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(dials.size(), 2);
}

// The path dies after a request went out, and the connection breaks before
// any of the answer came: a request that may go twice goes once more, on a
// new connection; one that may not fails.
TEST_F(Http2ClientTest, RequestsLostWithTheirConnectionGoAgainWhenTheyMay) {
  struct Case {
    std::string name;
    std::string method;
    bool body;
    bool idempotent;
    bool succeeds;
  };
  const Case cases[] = {
      {"GET", "GET", false, false, true},
      {"POST marked idempotent", "POST", true, true, true},
      {"POST", "POST", true, false, false},
  };
  ASSERT_TRUE(StartNginx());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions options;
    options.http2_ping_timeout = milliseconds(0);
    auto client = ClientAfterOneRequest(options);
    conns.front()->Freeze();
    auto request = NewRequest(c.method, URL("/echo"), c.body ? std::make_shared<StringReader>("query") : nullptr);
    if (c.body) request.content_length = 5;
    request.idempotent = c.idempotent;
    std::vector<std::function<Task<Result<Fetched>>()>> steps;
    steps.push_back([&] { return Fetch(*client, std::move(request)); });
    steps.push_back([&]() -> Task<Result<Fetched>> {
      co_await WaitForActivity([&] { return conns.front()->Lost() > 0; });
      conns.front()->Close();
      co_return Fail(Error::New("cut"));
    });
    auto fetched = Run(AllAtOnce(std::move(steps))).front();
    EXPECT_EQ(dials.size(), c.succeeds ? 2 : 1);
    if (!c.succeeds) {
      EXPECT_FALSE(fetched);
      continue;
    }
    ASSERT_TRUE(fetched) << fetched.error().Message();
    EXPECT_EQ(fetched->status, 200);
    EXPECT_EQ(origin.LastMethod(), c.method);
    EXPECT_EQ(origin.LastBody(), c.body ? "query" : "");
  }
}

// An HTTP/2 connection idle for long is asked for a PING before it takes a
// request; over a path that died the PING goes unanswered, and the request
// goes on a new connection instead of waiting out its time limits there.
TEST_F(Http2ClientTest, AnIdleConnectionIsCheckedWithAPingBeforeItTakesARequest) {
  struct Case {
    std::string name;
    bool path_died;
    size_t dials;
  };
  const Case cases[] = {{"the path still works", false, 1}, {"the path died", true, 2}};
  ASSERT_TRUE(StartNginx());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions options;
    // Every connection counts as idle for long.
    options.http2_ping_after_idle = milliseconds(0);
    options.http2_ping_timeout = seconds(2);
    auto client = ClientAfterOneRequest(options);
    if (c.path_died) conns.front()->Freeze();
    // The deadline stands in for a hang on the dead connection.
    auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(8));
    auto fetched = Run(Fetch(*client, NewRequest("GET", URL("/bytes/10")), ctx));
    ASSERT_TRUE(fetched) << fetched.error().Message();
    EXPECT_EQ(fetched->body, TestOrigin::Pattern(10));
    EXPECT_EQ(dials.size(), c.dials);
    EXPECT_EQ(conns.front()->Closed(), c.path_died);
  }
}

// A caller that gives up while the PING is awaited leaves the connection
// be: its silence so far says nothing against it.
TEST_F(Http2ClientTest, ACallerGivingUpDuringAPingLeavesTheConnection) {
  ASSERT_TRUE(StartNginx());
  ClientOptions options;
  options.http2_ping_after_idle = milliseconds(0);
  options.http2_ping_timeout = seconds(60);
  auto client = ClientAfterOneRequest(options);
  conns.front()->Freeze();
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(200));
  auto fetched = Run(Fetch(*client, NewRequest("GET", URL("/bytes/10")), ctx));
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(Is(fetched.error(), ErrDeadlineExceeded())) << fetched.error().Message();
  EXPECT_FALSE(conns.front()->Closed());
  EXPECT_EQ(dials.size(), 1);
}

TEST_F(Http2ClientTest, IdleConnectionsEndAfterEitherSidesIdleTimeout) {
  struct Case {
    std::string name;
    milliseconds client_idle_timeout;
    std::string server_settings;
  };
  const Case cases[] = {
      {"the client's", milliseconds(50), ""},
      {"the server's", milliseconds(90000), "    keepalive_timeout 1s;\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(StartNginx(c.server_settings));
    dials.clear();
    conns.clear();
    ClientOptions options;
    options.idle_timeout = c.client_idle_timeout;
    auto client = NewNginxClient(options);
    ASSERT_TRUE(Run(Fetch(*client, NewRequest("GET", URL("/bytes/10")))));
    EXPECT_EQ(client->IdleConnections(), 1);
    Run(WaitForActivity([&] { return conns.front()->Closed(); }));
    EXPECT_EQ(client->IdleConnections(), 0);
    ASSERT_TRUE(Run(Fetch(*client, NewRequest("GET", URL("/bytes/10")))));
    EXPECT_EQ(dials.size(), 2);
  }
}

TEST_F(Http2ClientTest, AResponseOfManyWindowsReadSlowlyArrivesWhole) {
  ASSERT_TRUE(StartNginx());
  auto client = NewNginxClient();
  constexpr size_t kSize = 4'000'000;
  Run(
      [&]() -> Task<void> {
        auto response = co_await client->Do(Context::Background(), NewRequest("GET", URL("/bytes/4000000")));
        EXPECT_TRUE(response) << response.error().Message();
        if (!response) co_return;
        std::string body;
        std::vector<uint8_t> buffer(16 * 1024);
        for (;;) {
          // The reader lags: before each read the server has run at least
          // half a window ahead of it, and then waits for the window to open.
          co_await WaitForActivity(
              [&] { return conns.front()->Received() >= std::min(body.size() + kHttp2StreamWindow / 2, kSize); });
          IoResult read = co_await response->body->Read(buffer);
          body.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read.n));
          if (read.err) {
            EXPECT_TRUE(read.err.SameAs(ErrEOF())) << read.err.Message();
            break;
          }
        }
        EXPECT_EQ(body.size(), kSize);
        EXPECT_TRUE(body == TestOrigin::Pattern(kSize));
      }(),
      seconds(60));
}

}  // namespace
}  // namespace corvane::http::testing
