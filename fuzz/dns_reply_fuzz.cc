// A resolver's replies through the stream and datagram exchanges:
//   byte 0: bit 0 the datagram exchange (else the stream one), bit 1 write
//           the request's ID over bytes 0-1 of each reply message (after the
//           length prefix on a stream), so replies can match
//   the rest: for a stream, the bytes the resolver sends, length prefix and
//           all; for datagrams, each a 2-byte big-endian length and its bytes
// The exchange must end (the replies run out) with a reply that answers the
// request, or with an error of one of the five kinds.
#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "dns/errors.h"
#include "dns/exchange.h"
#include "fuzz_support.h"
#include "support/memory_pipe.h"

using namespace corvane;
using namespace corvane::dns;

namespace {

// A datagram connection that keeps the request and hands out one reply per
// read, with the request's ID written in when asked, then end of stream.
class QueuedReplies final : public transport::Connection {
 public:
  QueuedReplies(std::deque<std::string> replies, bool patch) : replies_(std::move(replies)), patch_(patch) {}
  Task<IoResult> Read(Bytes buffer) override {
    if (replies_.empty()) co_return IoResult{0, ErrEOF()};
    std::string reply = std::move(replies_.front());
    replies_.pop_front();
    if (patch_ && reply.size() >= 2 && request_.size() >= 2) reply.replace(0, 2, request_.substr(0, 2));
    size_t n = std::min(buffer.size(), reply.size());
    if (n > 0) std::memcpy(buffer.data(), reply.data(), n);
    co_return IoResult{n, {}};
  }
  Task<IoResult> Write(ConstBytes data) override {
    request_.assign(data.begin(), data.end());
    co_return IoResult{data.size(), {}};
  }
  Error Close() override { return {}; }
  transport::NetAddrPtr LocalAddr() const override { return nullptr; }
  transport::NetAddrPtr RemoteAddr() const override { return nullptr; }
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
  const std::string& Request() const { return request_; }

 private:
  std::deque<std::string> replies_;
  bool patch_;
  std::string request_;
};

// Plays the resolver on a stream: takes the request, answers with `reply`.
Task<void> ServeStream(std::shared_ptr<testing::MemoryPipe> server, std::string reply, bool patch,
                       std::string& request) {
  std::vector<uint8_t> buffer(1024);
  IoResult read = co_await server->Read(buffer);
  request.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read.n));
  if (patch && reply.size() >= 4 && request.size() >= 4) reply.replace(2, 2, request.substr(2, 2));
  co_await server->Write(ConstBytes(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
  co_await server->CloseWrite();
}

bool OfKnownKind(const Error& err) {
  return Is(err, ErrBadRequest()) || Is(err, ErrDial()) || Is(err, ErrSend()) || Is(err, ErrReceive()) ||
         Is(err, ErrBadResponse());
}

void CheckAnswers(const Result<MessagePtr>& reply, const Question& question, uint16_t requestID) {
  if (!reply) {
    FUZZ_CHECK(OfKnownKind(reply.error()));
    return;
  }
  const Message& m = **reply;
  FUZZ_CHECK(m.Header.ID == requestID);
  FUZZ_CHECK(!checkResponse(requestID, question, *WireName(question.Name), m));
  for (const Message::Answer& answer : m.Answers) {
    if (answer.Address && answer.Type == kTypeA) FUZZ_CHECK(answer.Address->is_v4());
    if (answer.Address && answer.Type == kTypeAAAA) FUZZ_CHECK(answer.Address->is_v6());
  }
}

uint16_t IDOf(const std::string& request, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(request[at]) << 8) | static_cast<uint8_t>(request[at + 1]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool datagrams = data[0] & 1;
  const bool patch = data[0] & 2;
  static const Question question = *NewQuestion("www.example.test", kTypeA);
  asio::io_context io;
  if (datagrams) {
    std::deque<std::string> replies;
    for (size_t at = 1; at + 2 <= size;) {
      size_t length = std::min<size_t>((size_t{data[at]} << 8) | data[at + 1], size - at - 2);
      replies.emplace_back(reinterpret_cast<const char*>(data + at + 2), length);
      at += 2 + length;
    }
    QueuedReplies conn(std::move(replies), patch);
    fuzz::RunToEnd(io, [&]() -> Task<void> {
      Result<MessagePtr> reply = co_await queryDatagram(conn, question);
      // Replies always run out, and the last read ends the exchange.
      FUZZ_CHECK(reply || Is(reply.error(), ErrReceive()));
      CheckAnswers(reply, question, IDOf(conn.Request(), 0));
    }());
    return 0;
  }
  auto [client, server] = testing::MemoryPipe::New(io.get_executor());
  std::string request;
  std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);
  asio::co_spawn(io, ServeStream(server, reply, patch, request), asio::detached);
  fuzz::RunToEnd(io, [&, client = client]() -> Task<void> {
    Result<MessagePtr> answer = co_await queryStream(*client, question);
    CheckAnswers(answer, question, IDOf(request, 2));
    client->Close();
  }());
  return 0;
}
