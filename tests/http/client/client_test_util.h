#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.h"
#include "http/client/client.h"
#include "support/run_task.h"
#include "support/test_origin.h"
#include "transport/direct/tcp.h"

namespace corvane::http::testing {

using corvane::testing::RunTask;
using corvane::testing::TestOrigin;

// Serves `data` in reads of at most `chunk` bytes, then EOF.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data, size_t chunk = SIZE_MAX) : data_(std::move(data)), chunk_(chunk) {}

  Task<IoResult> Read(Bytes buffer) override {
    size_t n = std::min({buffer.size(), chunk_, data_.size() - offset_});
    if (n == 0) co_return IoResult{0, ErrEOF()};
    std::copy_n(data_.data() + offset_, n, buffer.data());
    offset_ += n;
    co_return IoResult{n, {}};
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t offset_ = 0;
};

struct ReadOutcome {
  std::string data;
  Error err;
};

inline Task<ReadOutcome> ReadAll(Reader& reader) {
  ReadOutcome outcome;
  std::vector<uint8_t> buffer(4096);
  for (;;) {
    IoResult read = co_await reader.Read(buffer);
    outcome.data.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read.n));
    if (read.err) {
      if (!Is(read.err, ErrEOF())) outcome.err = read.err;
      co_return outcome;
    }
  }
}

// A response read to its end.
struct Fetched {
  unsigned status = 0;
  boost::beast::http::fields header;
  std::string body;
  Error body_err;
};

inline ClientRequest NewRequest(std::string method, std::string_view url, std::shared_ptr<Reader> body = nullptr) {
  ClientRequest request;
  request.method = std::move(method);
  request.url = boost::urls::url(*boost::urls::parse_uri(url));
  request.body = std::move(body);
  return request;
}

inline Task<Result<Fetched>> Fetch(Client& client, ClientRequest request, Context ctx = Context::Background()) {
  auto response = co_await client.Do(ctx, std::move(request));
  if (!response) co_return Fail(response.error());
  Fetched fetched{response->status, std::move(response->header), {}, {}};
  ReadOutcome body = co_await ReadAll(*response->body);
  fetched.body = std::move(body.data);
  fetched.body_err = body.err;
  co_return fetched;
}

// Lets the event loop run until `done` holds, for state the client keeps to
// itself (its idle pool), failing the test after `limit` turns of the loop.
inline Task<void> YieldUntil(std::function<bool()> done, int limit = 100000) {
  auto executor = co_await asio::this_coro::executor;
  for (int turn = 0; turn < limit && !done(); ++turn) co_await asio::post(executor, asio::use_awaitable);
  EXPECT_TRUE(done()) << "condition not reached";
}

// A test with an origin on the loop and a client whose dials are recorded;
// with `redirect_dials` set, every dial goes to the origin whatever the URL
// names, so tests can use any host name.
class ClientTest : public ::testing::Test {
 protected:
  explicit ClientTest(TestOrigin::Options origin_options = {}) : origin(io, std::move(origin_options)) {}

  DialFunc Dialer() {
    return [this](Context ctx, std::string network, std::string address) -> Task<Result<transport::StreamConnPtr>> {
      dials.push_back(network + " " + address);
      if (dial_error) co_return Fail(dial_error);
      // Kept out of the co_await expression: g++ 12 destroys a temporary
      // made by a conditional there twice.
      std::string target = redirect_dials ? origin.Address() : address;
      transport::TCPDialer dialer;
      co_return co_await dialer.DialStream(ctx, std::move(target));
    };
  }

  std::unique_ptr<Client> NewClient(ClientOptions options = {}) {
    return std::make_unique<Client>(Dialer(), std::move(options));
  }

  template <typename T>
  T Run(Task<T> task, std::chrono::seconds limit = std::chrono::seconds(10)) {
    return RunTask(io, std::move(task), limit);
  }

  asio::io_context io;
  TestOrigin origin;
  std::vector<std::string> dials;
  bool redirect_dials = false;
  Error dial_error;
};

}  // namespace corvane::http::testing
