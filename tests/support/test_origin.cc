/*
 * Serves canned HTTP answers over TCP or TLS to test clients. The constructor binds and starts
 * Accept, which spawns a Session for each admitted connection; after any handshake, that runs
 * Exchange, which reads and records requests and answers them through Route and Send, or by itself
 * where the answer has to stall or break off. They share State, held by shared_ptr so that
 * coroutines can outlast the TestOrigin. State has no lock: use it on the loop's thread or while
 * the loop is not running.
 */
#include "support/test_origin.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>

namespace corvane::testing {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

// Beast's default limit for a request body is 1 MiB. A body over this one fails the read and gets
// no answer.
constexpr size_t kBodyLimit = 64 * 1024 * 1024;

// The whole rest of the path has to be a number: "/status/204" after "/status/" gives 204, while
// "/status/", "/status/20x" and a value too large for size_t give nothing.
std::optional<size_t> NumberAfter(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return std::nullopt;
  std::string_view digits = path.substr(prefix.size());
  size_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::string EchoListing(const Request& request) {
  std::string text =
      fmt::format("{} {}\n", std::string_view(request.method_string()), std::string_view(request.target()));
  for (const auto& field : request) {
    text += fmt::format("{}: {}\n", std::string_view(field.name_string()), std::string_view(field.value()));
  }
  return text + "\n" + request.body();
}

}  // namespace

struct TestOrigin::State {
  State(asio::io_context& io, Options opts) : options(std::move(opts)), acceptor(io), event(io) {}

  void Notify() { event.cancel(); }

  // The flag is set before the closes because these make pending operations fail, and the resumed
  // coroutines test it. Closing only queues those completions, so the map does not change during
  // the walk.
  void Stop() {
    stopped = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (auto& [id, session] : sessions) session.close();
  }

  // Tested before the first wait, so a count already reached completes at once, and again after
  // each Notify, which may report some other event.
  Task<void> WaitUntil(std::function<bool()> done) {
    while (!done()) {
      event.expires_at(asio::steady_timer::time_point::max());
      co_await event.async_wait(kUseTuple);
    }
  }

  Options options;
  tcp::acceptor acceptor;
  asio::steady_timer event;
  uint16_t port = 0;
  size_t connections = 0;
  // Sessions that ran their clean-up, failed handshakes included; those ended by Stop are left
  // out.
  size_t closed_connections = 0;
  size_t requests = 0;
  std::string last_method;
  std::string last_target;
  std::vector<std::string> targets;
  bhttp::fields last_header;
  std::string last_body;
  // Open connections: whether each waits for a request, and how to close it.
  struct Session {
    // True while Exchange waits for a request with nothing of it buffered; false during the
    // handshake and while an answer is made.
    bool idle = false;
    // Refers to the stream inside Session's coroutine frame, so it may only be called while that
    // coroutine lives.
    std::function<void()> close;
  };
  std::map<uint64_t, Session> sessions;
  uint64_t next_session = 1;
  bool stopped = false;
};

namespace {

using StatePtr = std::shared_ptr<TestOrigin::State>;

// For TLS this is the TCP socket underneath, so closing through it ends the connection without a
// TLS close_notify.
template <typename Stream>
tcp::socket& Socket(Stream& stream) {
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    return stream;
  } else {
    return stream.next_layer();
  }
}

// Holds the connection open until the client goes away.
template <typename Stream>
Task<void> WaitForHangUp(Stream& stream) {
  char byte;
  // What the client still sends is dropped; the loop ends on its end of stream or when Stop closes
  // the socket.
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(&byte, 1), kUseTuple);
    if (ec) co_return;
  }
}

template <typename Stream>
Task<bool> Send(Stream& stream, Response& response, bool head_only) {
  // Sizing the payload would turn a chunked answer back into a sized one.
  if (!response.chunked()) response.prepare_payload();
  bhttp::response_serializer<bhttp::string_body> serializer(response);
  // A HEAD answer keeps the Content-Length of the body it leaves out: HEAD /bytes/100 gets
  // "Content-Length: 100" and nothing after the head.
  if (head_only) {
    auto [ec, n] = co_await bhttp::async_write_header(stream, serializer, kUseTuple);
    co_return !ec;
  }
  auto [ec, n] = co_await bhttp::async_write(stream, serializer, kUseTuple);
  co_return !ec;
}

Response Answer(const Request& request, unsigned status, std::string body);

// The head of a Pattern(size) answer and the first half of its body; the
// caller then closes the connection.
template <typename Stream>
Task<void> SendHalf(Stream& stream, const Request& request, size_t size) {
  bool chunked = request.target().find("chunked=1") != std::string_view::npos;
  std::string half = TestOrigin::Pattern(size).substr(0, size / 2);
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
  // For size 100 the half is 50 bytes: either "Content-Length: 100" with 50 bytes after it, or a
  // chunk headed "32" (50 in hex) without the zero-size chunk that would end the body.
  head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" + fmt::format("{:x}\r\n", half.size())
                  : fmt::format("Content-Length: {}\r\n\r\n", size);
  std::string out = head + half + (chunked ? "\r\n" : "");
  co_await asio::async_write(stream, asio::buffer(out), kUseTuple);
}

Response Answer(const Request& request, unsigned status, std::string body) {
  Response response(static_cast<bhttp::status>(status), request.version());
  response.keep_alive(request.keep_alive());
  response.set(bhttp::field::content_type, "text/plain");
  response.body() = std::move(body);
  return response;
}

Response Route(const Request& request, const TestOrigin::Options& options) {
  // Browsers leave "[]", "|" and the like unescaped in a query.
  std::string_view sent = request.target();
  if (sent == "/echo" || sent.starts_with("/echo?")) return Answer(request, 200, EchoListing(request));
  // A target that does not parse leaves path empty, which matches no route and ends in the 404, so
  // url is used below only after a successful parse.
  auto url = boost::urls::parse_origin_form(sent);
  std::string path = url ? std::string(url->path()) : std::string();
  if (path == "/page" && !options.page.empty()) {
    Response response = Answer(request, 200, options.page);
    response.set(bhttp::field::content_type, "text/html; charset=utf-8");
    return response;
  }
  if (auto status = NumberAfter(path, "/status/")) {
    // These statuses may not carry a body, and prepare_payload() in Send throws if one of them
    // does.
    bool bodiless = *status < 200 || *status == 204 || *status == 304;
    return Answer(request, static_cast<unsigned>(*status), bodiless ? "" : fmt::format("status {}\n", *status));
  }
  // /redirect/2 leads to /redirect/1, then to /redirect/0, which makes two redirects and three
  // requests.
  if (auto hops = NumberAfter(path, "/redirect/")) {
    if (*hops == 0) return Answer(request, 200, "done");
    Response response = Answer(request, 302, "");
    response.set(bhttp::field::location, fmt::format("/redirect/{}", *hops - 1));
    return response;
  }
  if (path == "/redirect-to") {
    auto params = url->params();
    auto status = params.find("status");
    Response response = Answer(request, status != params.end() ? std::stoul((*status).value) : 302, "");
    auto target = params.find("url");
    if (target != params.end()) response.set(bhttp::field::location, (*target).value);
    return response;
  }
  if (path == "/gzip") {
    if (request[bhttp::field::accept_encoding].find("gzip") == std::string_view::npos) {
      return Answer(request, 200, TestOrigin::GzipText());
    }
    Response response = Answer(request, 200, Gzip(TestOrigin::GzipText()));
    response.set(bhttp::field::content_encoding, "gzip");
    return response;
  }
  if (auto size = NumberAfter(path, "/bytes/")) {
    Response response = Answer(request, 200, TestOrigin::Pattern(*size));
    response.set(bhttp::field::content_type, "application/octet-stream");
    // Marking the answer chunked makes Send skip prepare_payload(). Only the parameter's presence
    // counts, not its value.
    if (url->params().contains("chunked")) response.chunked(true);
    return response;
  }
  if (path == "/close") {
    Response response = Answer(request, 200, "closing");
    response.keep_alive(false);
    return response;
  }
  return Answer(request, 404, "404 page not found\n");
}

// Called before any answer is tried, so requests that stall or exceed the per-connection limit are
// counted too.
void Record(TestOrigin::State& state, const Request& request) {
  ++state.requests;
  state.last_method = std::string(request.method_string());
  state.last_target = std::string(request.target());
  state.targets.push_back(state.last_target);
  state.last_header = static_cast<const bhttp::fields&>(request);
  state.last_body = request.body();
  state.Notify();
}

template <typename Stream>
Task<void> Exchange(StatePtr state, Stream& stream, uint64_t id) {
  // Kept across requests: a read may take in the start of a pipelined next request, which a buffer
  // per request would lose.
  beast::flat_buffer buffer;
  size_t answered = 0;
  for (;;) {
    // Leftover bytes mean that the next request has begun to arrive, so CloseIdleConnections has
    // to leave this connection alone.
    state->sessions[id].idle = buffer.size() == 0;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(kBodyLimit);
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kUseTuple);
    if (state->stopped) co_return;
    state->sessions[id].idle = false;
    if (ec) co_return;
    Request request = parser.release();
    Record(*state, request);
    // With a limit of 1 the first request finds answered at 0 and is served; the second finds it
    // at 1 and is dropped, already recorded.
    if (state->options.requests_per_connection != 0 && answered == state->options.requests_per_connection) co_return;
    ++answered;

    std::string path(request.target().substr(0, request.target().find('?')));
    if (path == "/stall") {
      co_await WaitForHangUp(stream);
      co_return;
    }
    if (path == "/stall-body") {
      Response response = Answer(request, 200, TestOrigin::Pattern(10));
      // Written here and not through Send, whose prepare_payload() would put the true length of 10
      // back in place of 1000.
      response.content_length(1000);
      bhttp::response_serializer<bhttp::string_body> serializer(response);
      auto [write_ec, written] = co_await bhttp::async_write(stream, serializer, kUseTuple);
      if (!write_ec) co_await WaitForHangUp(stream);
      co_return;
    }
    if (auto size = NumberAfter(path, "/cut/")) {
      co_await SendHalf(stream, request, *size);
      co_return;
    }
    Response response = Route(request, state->options);
    if (!co_await Send(stream, response, request.method() == bhttp::verb::head)) co_return;
    if (!response.keep_alive()) co_return;
  }
}

template <typename Stream>
Task<void> Session(StatePtr state, Stream stream) {
  uint64_t id = state->next_session++;
  // Registered before the handshake, so that Stop can also close a connection stuck in it.
  state->sessions[id].close = [&stream] {
    boost::system::error_code ignored;
    Socket(stream).close(ignored);
  };
  bool ready = true;
  if constexpr (!std::is_same_v<Stream, tcp::socket>) {
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kUseTuple);
    ready = !ec;
  }
  if (ready) co_await Exchange(state, stream, id);
  if (state->stopped) co_return;
  boost::system::error_code ignored;
  Socket(stream).shutdown(tcp::socket::shutdown_both, ignored);
  Socket(stream).close(ignored);
  state->sessions.erase(id);
  ++state->closed_connections;
  state->Notify();
}

// The comparison is of text, so allowed_peer has to be spelled as to_string() writes it. A peer
// whose address cannot be read is refused.
bool FromAllowedPeer(const TestOrigin::Options& options, const tcp::socket& socket) {
  if (options.allowed_peer.empty()) return true;
  boost::system::error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  return !ec && peer.address().to_string() == options.allowed_peer;
}

Task<void> Accept(StatePtr state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(kUseTuple);
    if (ec || state->stopped) co_return;
    if (!FromAllowedPeer(state->options, socket)) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    ++state->connections;
    state->Notify();
    // Taken before the socket is moved from, as the order in which co_spawn's arguments are
    // evaluated is not fixed.
    auto executor = socket.get_executor();
    if (state->options.tls) {
      asio::co_spawn(executor, Session(state, ssl::stream<tcp::socket>(std::move(socket), *state->options.tls)),
                     asio::detached);
    } else {
      asio::co_spawn(executor, Session(state, std::move(socket)), asio::detached);
    }
  }
}

}  // namespace

TestOrigin::TestOrigin(asio::io_context& io) : TestOrigin(io, Options{}) {}

TestOrigin::TestOrigin(asio::io_context& io, Options options)
    : state_(std::make_shared<State>(io, std::move(options))) {
  // Port 0 lets the system pick a free one, read back after the bind. Listening starts before the
  // constructor returns, so a client can connect even before the loop runs: the system queues it.
  tcp::endpoint endpoint(asio::ip::make_address(state_->options.listen_ip), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  asio::co_spawn(io, Accept(state_), asio::detached);
}

// The sessions belong to the loop, which may be running on another thread
// right now: they are shut down there, never from here. A loop that does not
// run again frees them when it is destroyed.
TestOrigin::~TestOrigin() {
  asio::post(state_->acceptor.get_executor(), [state = state_] { state->Stop(); });
}

uint16_t TestOrigin::Port() const { return state_->port; }
std::string TestOrigin::Address() const { return fmt::format("{}:{}", state_->options.listen_ip, state_->port); }
std::string TestOrigin::URL(std::string_view path) const {
  return fmt::format("{}://{}:{}{}", state_->options.tls ? "https" : "http", state_->options.listen_ip, state_->port,
                     path);
}

size_t TestOrigin::Connections() const { return state_->connections; }
size_t TestOrigin::ClosedConnections() const { return state_->closed_connections; }
size_t TestOrigin::Requests() const { return state_->requests; }
const std::string& TestOrigin::LastMethod() const { return state_->last_method; }
const std::string& TestOrigin::LastTarget() const { return state_->last_target; }
const std::vector<std::string>& TestOrigin::Targets() const { return state_->targets; }
const bhttp::fields& TestOrigin::LastHeader() const { return state_->last_header; }
const std::string& TestOrigin::LastBody() const { return state_->last_body; }

// The conditions are named before the co_await: g++ 12 destroys a lambda
// made inside a co_await expression twice.
Task<void> TestOrigin::WaitForRequests(size_t count) {
  auto state = state_;
  std::function<bool()> arrived = [state, count] { return state->requests >= count; };
  co_await state->WaitUntil(arrived);
}

Task<void> TestOrigin::WaitForClosedConnections(size_t count) {
  auto state = state_;
  std::function<bool()> closed = [state, count] { return state->closed_connections >= count; };
  co_await state->WaitUntil(closed);
}

// Closing only makes the pending reads fail; each Session removes its own entry and raises the
// closed count later, when the loop resumes it.
void TestOrigin::CloseIdleConnections() {
  for (auto& [id, session] : state_->sessions) {
    if (session.idle) session.close();
  }
}

std::string TestOrigin::Pattern(size_t size) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz";
  // Doubled by copies of its own start, which stay whole alphabets until the
  // last: a few large copies instead of a step per byte, which matters for
  // the 64 MiB bodies of the unoptimised sanitizer build.
  std::string pattern(kAlphabet.substr(0, std::min(size, kAlphabet.size())));
  // Size 100 starts with 26 bytes, grows to 52, then takes the missing 48; size 10 starts complete
  // and skips the loop.
  pattern.reserve(size);
  while (pattern.size() < size) pattern.append(pattern, 0, std::min(pattern.size(), size - pattern.size()));
  return pattern;
}

const std::string& TestOrigin::GzipText() {
  static const std::string text = [] {
    std::string lines;
    for (int i = 0; i < 500; ++i) lines += fmt::format("line {} of the text the origin compresses\n", i);
    return lines;
  }();
  return text;
}

std::string Gzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // Room for the worst case, so that a single deflate() call with Z_FINISH can finish; the surplus
  // is cut off below.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int status = deflate(&z, Z_FINISH);
  out.erase(static_cast<size_t>(z.total_out));
  deflateEnd(&z);
  // Checked after deflateEnd(), so that a failure does not leak the stream's state.
  if (status != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

}  // namespace corvane::testing
