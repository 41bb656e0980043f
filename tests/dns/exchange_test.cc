/*
 * Checks how a single DNS query is sent and how its reply is accepted, over datagrams and over
 * streams. The first tests call the reply check and the port helper directly. The two fixtures
 * then play the resolver themselves: a detached Serve coroutine takes the request, stores it in
 * `request_` and builds its answers from the request's ID, while the query runs on the same
 * io_context. The datagram path passes over bad replies and keeps waiting, whereas the stream path
 * fails on the first one.
 */
#include "dns/exchange.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fake_io.h"
#include "dns/errors.h"
#include "support/memory_pipe.h"
#include "support/run_task.h"
#include "transport/direct/udp.h"
#include "wire.h"

namespace corvane::dns {
namespace {

using namespace std::string_literals;
using corvane::testing::AsBytes;
using corvane::testing::RunTask;
using testing::A;
using testing::IDOf;
using testing::kResponse;
using testing::Labels;
using testing::Record;
using testing::Reply;

// Records a failure and returns null when the bytes do not decode, so a caller has to check the
// pointer before using it.
MessagePtr Decoded(const std::string& wire) {
  auto message = UnpackMessage(AsBytes(wire));
  EXPECT_TRUE(message) << message.error().Message();
  return message ? *message : nullptr;
}

TEST(CheckResponseTest, ChecksInOrder) {
  // The check gets the name in wire form beside the question, so it is encoded once here and
  // shared by all rows.
  const Question question = *NewQuestion("Www.Test", kTypeA);
  const std::vector<uint8_t> name = *WireName(question.Name);
  struct Case {
    const char* name;
    std::string reply;
    std::string error;  // empty: it matches
  } cases[] = {
      {"match", Reply(7, kResponse, "Www.Test.", kTypeA), ""},
      {"other letter case", Reply(7, kResponse, "wWW.tEST.", kTypeA), ""},
      {"not a response, wrong id too", Reply(8, 0, "Www.Test.", kTypeA), "response bit not set"},
      {"wrong id", Reply(8, kResponse, "Www.Test.", kTypeA), "message id does not match. Expected 7, got 8"},
      {"no question", Reply(7, kResponse, "Www.Test.", kTypeA, {}, false), "response had no questions"},
      {"other type", Reply(7, kResponse, "Www.Test.", kTypeAAAA), "response question doesn't match request"},
      {"other class", Reply(7, kResponse, "Www.Test.", kTypeA, {}, true, 3), "response question doesn't match request"},
      {"other name", Reply(7, kResponse, "Www.Tesu.", kTypeA), "response question doesn't match request"},
      // Only ASCII letters fold: '[' is 'Z' + 1 and '{' is 'z' + 1.
      {"beyond the letters", Reply(7, kResponse, "Www.Tes{.", kTypeA), "response question doesn't match request"},
  };
  // The row with both a clear response bit and ID 8 shows the order: the bit is reported, not the
  // ID. An empty expected text stands for no error, as the message of an empty Error is empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessagePtr reply = Decoded(c.reply);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(checkResponse(7, question, name, *reply).Message(), c.error);
  }
  // '[' is 0x5B and '{' is 0x7B, which differ only in bit 0x20, just as 'Z' and 'z' do. A
  // comparison that ignores that bit for every byte would call these two names equal.
  const std::vector<uint8_t> bracket = *WireName("Www.Tes[.");
  const std::vector<uint8_t> brace = *WireName("Www.Tes{.");
  EXPECT_FALSE(equalASCIIName(bracket, brace));
}

TEST(EnsurePortTest, AddsTheDefaultOnlyWhenMissing) {
  // An address that ends in a colon counts as having no port. A bare IPv6 address gains brackets,
  // since its own colons could not be told from the one before the port, and one already in
  // brackets does not get a second pair.
  struct Case {
    const char* address;
    const char* want;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1:53"},  {"::1", "[::1]:53"},
      {"192.0.2.1:", "192.0.2.1:53"}, {"192.0.2.1:5353", "192.0.2.1:5353"},
      {"[::1]:5353", "[::1]:5353"},   {"dns.test:853", "dns.test:853"},
      {"dns.test:", "dns.test:53"},   {"[2001:db8::1]", "[2001:db8::1]:53"},
  };
  for (const Case& c : cases) EXPECT_EQ(ensurePort(c.address, "53"), c.want) << c.address;
}

// The test plays the resolver on a loopback UDP socket.
class QueryDatagramTest : public ::testing::Test {
 protected:
  QueryDatagramTest() {
    // Port 0 lets the system pick a free port, so the client has to dial what LocalAddr reports.
    server_ = *RunTask(io_, transport::UDPListener("127.0.0.1:0").ListenPacket(Context::Background()));
    // If the request never arrives, this deadline ends the server's ReadFrom, and Serve returns
    // without replying.
    server_->SetReadDeadline(Clock::now() + std::chrono::seconds(10));
    conn_ = *RunTask(io_, transport::UDPDialer().DialPacket(Context::Background(), server_->LocalAddr()->String()));
  }

  // Runs the query while the server takes the request and sends `replies`,
  // each made from the request's ID.
  Result<MessagePtr> Query(const std::vector<std::function<std::string(uint16_t id)>>& replies) {
    return RunTask(io_, [&]() -> Task<Result<MessagePtr>> {
      // Serve is only queued here and runs once the query suspends. It is detached, so it takes
      // its replies by value and does not depend on the caller's list staying alive.
      asio::co_spawn(io_, Serve(replies), asio::detached);
      co_return co_await queryDatagram(*conn_, question_);
    }());
  }

  Task<void> Serve(std::vector<std::function<std::string(uint16_t id)>> replies) {
    std::vector<uint8_t> buffer(2048);
    transport::PacketReadResult read = co_await server_->ReadFrom(buffer);
    if (read.err) co_return;
    request_.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read.n));
    for (auto& reply : replies) {
      // The string is a named local because AsBytes only gives a view of it, and WriteTo needs the
      // bytes until it completes.
      std::string datagram = reply(IDOf(request_));
      co_await server_->WriteTo(AsBytes(datagram), read.from);
    }
  }

  asio::io_context io_;
  transport::PacketConnectionPtr server_;
  transport::ConnectionPtr conn_;
  Question question_ = *NewQuestion("www.test", kTypeA);
  std::string request_;
};

TEST_F(QueryDatagramTest, DropsWhatDoesNotAnswerAndTakesWhatDoes) {
  // Three datagrams have to be passed over before the fourth is taken: one with the next ID, one
  // that does not decode, and one with the right ID but no response bit. Stopping at any of them
  // would fail the query.
  auto reply = Query({
      [](uint16_t id) { return Reply(id + 1, kResponse, "www.test.", kTypeA); },
      [](uint16_t) { return "not a message"s; },
      [](uint16_t id) { return Reply(id, 0, "www.test.", kTypeA); },
      [](uint16_t id) { return Reply(id, kResponse, "www.test.", kTypeA, {A(192, 0, 2, 9)}); },
  });
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ((*reply)->Answers.at(0).Address->to_string(), "192.0.2.9");
  // The header takes 12 bytes, the name 10 (1+3, 1+4 and the closing zero), type and class 4, and
  // the additional record 11, which makes 37.
  EXPECT_EQ(request_.size(), 12 + Labels("www.test.").size() + 4 + 11);
  // Flags 0x0100 set only the recursion desired bit.
  EXPECT_EQ(request_.substr(2, 2), "\x01\x00"s);
}

TEST_F(QueryDatagramTest, DeadlineEndsTheWaitWithWhatWasDropped) {
  // The one reply is dropped for its ID, so only this deadline can end the query.
  conn_->SetReadDeadline(Clock::now() + std::chrono::seconds(1));
  uint16_t sentID = 0;
  auto reply = Query({[&](uint16_t id) {
    // The cast wraps like the ID on the wire: a request with ID 65535 is answered with 0. The
    // expected text undoes it the same way, as 0 - 1 is computed as an int and cast back to 65535.
    sentID = static_cast<uint16_t>(id + 1);
    return Reply(sentID, kResponse, "www.test.", kTypeA);
  }});
  ASSERT_FALSE(reply);
  // The error answers to both kinds: it is a receive failure, and the timeout beneath it can still
  // be found.
  EXPECT_TRUE(Is(reply.error(), ErrReceive()));
  EXPECT_TRUE(Is(reply.error(), ErrTimeout()));
  EXPECT_EQ(reply.error().Message(), fmt::format("receive DNS message failed: message id does not match. Expected {}, "
                                                 "got {}\nread message failed: i/o timeout",
                                                 static_cast<uint16_t>(sentID - 1), sentID));
}

// A flood of bad replies leaves a bounded error behind.
TEST_F(QueryDatagramTest, DroppedRepliesAreCapped) {
  conn_->SetReadDeadline(Clock::now() + std::chrono::seconds(1));
  std::vector<std::function<std::string(uint16_t)>> junk(20, [](uint16_t) { return "junk"s; });
  auto reply = Query(junk);
  ASSERT_FALSE(reply);
  const std::string& text = reply.error().Message();
  // Of twenty junk replies eight are described one by one and twelve only counted. Eight lines,
  // the line with the count and the final timeout make ten lines, hence nine line breaks.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9) << text;
  EXPECT_NE(text.find("\n12 more replies dropped\nread message failed: i/o timeout"), std::string::npos) << text;
}

// The test plays the resolver on the far end of an in-memory stream.
class QueryStreamTest : public ::testing::Test {
 protected:
  // Runs the query while the server reads the request and answers with
  // what `answer` makes of its ID, then closes.
  Result<MessagePtr> Query(std::function<std::string(uint16_t id)> answer) {
    // The init captures give the closure its own copies of both ends, and the closure lives until
    // RunTask has returned.
    auto [client, server] = corvane::testing::MemoryPipe::New(io_.get_executor());
    return RunTask(io_, [&, client = client, server = server]() -> Task<Result<MessagePtr>> {
      asio::co_spawn(io_, Serve(server, answer), asio::detached);
      co_return co_await queryStream(*client, question_);
    }());
  }

  Task<void> Serve(std::shared_ptr<corvane::testing::MemoryPipe> server, std::function<std::string(uint16_t)> answer) {
    std::vector<uint8_t> buffer(2048);
    // One read has to deliver the prefix and the message together, because the tests compare the
    // size of `request_` with that of the whole framed request.
    IoResult read = co_await server->Read(buffer);
    request_.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read.n));
    // The first two bytes are the length prefix, so the message and its ID start at offset 2.
    std::string reply = answer(IDOf(request_.substr(2)));
    co_await server->Write(AsBytes(reply));
    // Closing the write side is what turns a short reply into an end of stream. Without it the
    // cases that send too little would leave the query waiting.
    co_await server->CloseWrite();
  }

  static std::string Framed(const std::string& message) {
    std::string out;
    // The prefix counts the message alone, not its own two bytes.
    testing::Put16(out, static_cast<uint16_t>(message.size()));
    return out + message;
  }

  asio::io_context io_;
  Question question_ = *NewQuestion("www.test", kTypeA);
  std::string request_;
};

TEST_F(QueryStreamTest, ReadsOneFramedReply) {
  std::vector<Record> many;  // well over the 514 bytes of the request's buffer
  for (int i = 0; i < 60; ++i) many.push_back(A(192, 0, 2, static_cast<uint8_t>(i)));
  auto reply = Query([&](uint16_t id) { return Framed(Reply(id, kResponse, "www.test.", kTypeA, many)); });
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ((*reply)->Answers.size(), 60u);
  EXPECT_EQ(request_.size(), 2 + 12 + Labels("www.test.").size() + 4 + 11);
  // IDOf reads the first two bytes of what it is given. On the framed request these are the
  // prefix, which has to say 37 when 39 bytes were sent.
  EXPECT_EQ(static_cast<size_t>(IDOf(request_)), request_.size() - 2) << "the length prefix";
}

TEST_F(QueryStreamTest, Failures) {
  // The end of the stream is told apart by what came before it: no byte at all is a plain EOF, one
  // byte of the prefix an unexpected one. The prefix 0x0100 promises 256 bytes while two follow. A
  // length of zero is read without trouble and fails only in decoding, so its kind is
  // ErrBadResponse. `id ^ 1` flips the lowest bit and so always gives a different ID.
  struct Case {
    const char* name;
    std::function<std::string(uint16_t)> answer;
    const Error& kind;
    std::string text;
  } cases[] = {
      {"empty reply", [](uint16_t) { return "\x00\x00"s; }, ErrBadResponse(),
       "response message is invalid: response failed to unpack: "},
      {"one byte of the prefix", [](uint16_t) { return "\x00"s; }, ErrReceive(),
       "receive DNS message failed: read message length failed: unexpected EOF"},
      {"nothing", [](uint16_t) { return ""s; }, ErrReceive(),
       "receive DNS message failed: read message length failed: EOF"},
      {"prefix promises more", [](uint16_t) { return "\x01\x00\x12\x34"s; }, ErrReceive(),
       "receive DNS message failed: read message failed: unexpected EOF"},
      {"wrong id",
       [](uint16_t id) { return Framed(Reply(static_cast<uint16_t>(id ^ 1), kResponse, "www.test.", kTypeA)); },
       ErrBadResponse(), "response message is invalid: message id does not match. Expected "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = Query(c.answer);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(Is(reply.error(), c.kind));
    // Only the start is compared, because the IDs differ from run to run and end the last message.
    EXPECT_TRUE(reply.error().Message().starts_with(c.text)) << reply.error().Message();
  }
}

}  // namespace
}  // namespace corvane::dns
