#include "http/client/client.h"

#include <algorithm>
#include <array>
#include <boost/beast/http/rfc7230.hpp>
#include <cctype>

#include "http/client/redirect.h"
#include "http/client/round_trip.h"

namespace corvane::http {

namespace {

constexpr int kMaxRedirects = 10;
// A redirect's own body is read this far so its connection can be reused;
// a longer one costs less to drop with its connection.
constexpr size_t kRedirectBodyDrain = 2 * 1024;

bool IsTokenChar(unsigned char c) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return std::isalnum(c) || kSymbols.find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return IsTokenChar(c); });
}

// Field values may hold anything but the line breaks and NULs that would
// let a value start a field or a request of its own.
bool IsFieldValue(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](unsigned char c) { return c == '\r' || c == '\n' || c == 0; });
}

// A target goes into the request line as it is: it must be one word of it.
bool IsOriginForm(std::string_view text) {
  return text.starts_with('/') &&
         std::none_of(text.begin(), text.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

Error Validate(const ClientRequest& request) {
  if (!IsToken(request.method)) return Errorf("invalid method {:?}", request.method);
  if (!request.target.empty() && !IsOriginForm(request.target)) {
    return Errorf("invalid request target {:?}", request.target);
  }
  for (const auto& field : request.header) {
    if (!IsToken(field.name_string()))
      return Errorf("invalid header field name {:?}", std::string(field.name_string()));
    if (!IsFieldValue(field.value())) {
      return Errorf("invalid header field value for {:?}", std::string(field.name_string()));
    }
  }
  return {};
}

Task<void> DrainRedirectBody(std::shared_ptr<Reader> body) {
  std::array<uint8_t, kRedirectBodyDrain> sink;
  size_t total = 0;
  while (total < sink.size()) {
    IoResult read = co_await body->Read(Bytes(sink.data(), sink.size() - total));
    total += read.n;
    if (read.err) co_return;
  }
}

}  // namespace

Client::Client(DialFunc dial, ClientOptions options)
    : round_tripper_(std::make_shared<RoundTripper>(std::move(dial), std::move(options))) {}

Client::~Client() = default;

Task<Result<ClientResponse>> Client::Do(Context ctx, ClientRequest request) {
  if (Error err = Validate(request)) co_return Fail(err);
  auto round_tripper = round_tripper_;
  const std::string first_host = request.url.host_address();
  for (int redirects = 0;; ++redirects) {
    auto response = co_await round_tripper->RoundTrip(ctx, request);
    if (!response) co_return response;
    auto next = RedirectRequest(request, *response, first_host);
    if (!next) co_return Fail(next.error());
    if (!*next) co_return response;
    if (redirects == kMaxRedirects) co_return Fail(Error::New("stopped after 10 redirects"));
    co_await DrainRedirectBody(std::move(response->body));
    request = std::move(**next);
  }
}

size_t Client::IdleConnections() const { return round_tripper_->IdleConnections(); }

void Client::CloseIdleConnections() { round_tripper_->CloseIdleConnections(); }

}  // namespace corvane::http
