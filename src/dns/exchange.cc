/*
 * Runs one DNS query over a connection that the caller has opened. Both exchanges draw a random
 * ID, encode the request, send it, and pass what comes back through UnpackMessage and
 * checkResponse. They differ in how they treat a bad reply: the datagram exchange drops it and
 * reads on, while the stream exchange fails. Each failure is wrapped in one of the kinds from
 * dns/errors.h, which tells the caller which stage went wrong.
 */
#include "dns/exchange.h"

#include <openssl/rand.h>

#include <array>
#include <random>

#include "core/read_full.h"
#include "dns/errors.h"
#include "transport/address/address.h"

namespace corvane::dns {

namespace {

// A datagram exchange keeps the errors of at most this many dropped replies
// and only counts the rest, so a flood of bad datagrams cannot grow it.
constexpr size_t kMaxDroppedErrors = 8;
// Room for the two-byte length prefix and 512 bytes of message.
constexpr size_t kStreamBufferCapacity = 2 + 512;

// Query IDs come from the system's secure generator: an attacker who could
// predict them could forge replies.
uint16_t NewQueryID() {
  std::array<uint8_t, 2> bytes{};
  // RAND_bytes reports success only with 1; on any other result the ID is taken from
  // std::random_device instead.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::random_device fallback;
    return static_cast<uint16_t>(fallback());
  }
  return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

// Works on fixed ASCII ranges, so the locale has no influence.
uint8_t foldCase(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 'a' + 'A') : c; }

// The errors of the replies a datagram exchange dropped.
class DroppedReplies {
 public:
  void Add(Error err) {
    if (errors_.size() < kMaxDroppedErrors) {
      errors_.push_back(std::move(err));
    } else {
      ++uncounted_;
    }
  }
  // They and `last`, one per line.
  Error JoinWith(Error last) const {
    std::vector<Error> all = errors_;
    if (uncounted_ > 0) all.push_back(Errorf("{} more replies dropped", uncounted_));
    all.push_back(std::move(last));
    return Join(std::move(all));
  }

 private:
  std::vector<Error> errors_;
  size_t uncounted_ = 0;
};

}  // namespace

// Length bytes in a wire-form name are at most 63, below 'a', so folding case never changes them.
bool equalASCIIName(ConstBytes a, ConstBytes b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (foldCase(a[i]) != foldCase(b[i])) return false;
  }
  return true;
}

// Only the first question is compared, and the emptiness check must precede front().
Error checkResponse(uint16_t id, const Question& question, ConstBytes name, const Message& reply) {
  if (!reply.Header.Response) return Error::New("response bit not set");
  if (reply.Header.ID != id) return Errorf("message id does not match. Expected {}, got {}", id, reply.Header.ID);
  if (reply.Questions.empty()) return Error::New("response had no questions");
  const Message::Question& first = reply.Questions.front();
  if (first.Type != question.Type || first.Class != question.Class || !equalASCIIName(first.Name, name)) {
    return Error::New("response question doesn't match request");
  }
  return {};
}

// Has no time limit of its own: the loop ends only with a matching reply or a failed read.
Task<Result<MessagePtr>> queryDatagram(transport::Connection& conn, const Question& question) {
  const uint16_t id = NewQueryID();
  std::vector<uint8_t> buffer;
  buffer.reserve(maxUDPMessageSize);
  if (Error err = appendRequest(id, question, buffer)) {
    co_return Fail(nestedError(ErrBadRequest(), Errorf("append request failed: {}", err)));
  }
  // The request encoded, so its name has a wire form.
  const std::vector<uint8_t> name = *WireName(question.Name);
  IoResult written = co_await conn.Write(buffer);
  if (written.err) co_return Fail(nestedError(ErrSend(), written.err));
  // The request is overwritten from here on. The buffer stays at full size through the loop, and
  // each reply is cut out by its count, so a short datagram does not shrink the room for the next.
  buffer.resize(maxUDPMessageSize);
  DroppedReplies dropped;
  for (;;) {
    IoResult read = co_await conn.Read(buffer);
    // End of stream with bytes is a datagram like any other.
    if (read.err && !(read.n > 0 && Is(read.err, ErrEOF()))) {
      // Includes the dropped replies, so that a timeout also shows what arrived and why it was
      // refused.
      co_return Fail(nestedError(ErrReceive(), dropped.JoinWith(Errorf("read message failed: {}", read.err))));
    }
    auto reply = UnpackMessage(ConstBytes(buffer).first(read.n));
    if (!reply) {
      dropped.Add(reply.error());
      continue;
    }
    if (Error mismatch = checkResponse(id, question, name, **reply)) {
      dropped.Add(mismatch);
      continue;
    }
    co_return std::move(*reply);
  }
}

Task<Result<MessagePtr>> queryStream(transport::Connection& conn, const Question& question) {
  const uint16_t id = NewQueryID();
  // Two placeholder bytes for the length, filled in once the size of the request is known.
  std::vector<uint8_t> buffer(2);
  buffer.reserve(kStreamBufferCapacity);
  if (Error err = appendRequest(id, question, buffer)) {
    co_return Fail(nestedError(ErrBadRequest(), Errorf("append request failed: {}", err)));
  }
  // The size includes the prefix, so messages of up to 65533 bytes pass and their length fits in
  // two bytes.
  if (buffer.size() > 65535) {
    co_return Fail(nestedError(ErrBadRequest(), Errorf("message too large: {} bytes", buffer.size())));
  }
  const std::vector<uint8_t> name = *WireName(question.Name);
  const size_t length = buffer.size() - 2;
  // Big-endian: a 300-byte message gets 0x01 0x2C. Prefix and message then go out in a single
  // write.
  buffer[0] = static_cast<uint8_t>(length >> 8);
  buffer[1] = static_cast<uint8_t>(length & 0xff);
  IoResult written = co_await conn.Write(buffer);
  if (written.err) co_return Fail(nestedError(ErrSend(), written.err));
  std::array<uint8_t, 2> prefix{};
  // ReadFull is needed because a stream may deliver even these two bytes separately.
  IoResult read = co_await ReadFull(conn, prefix);
  if (read.err) co_return Fail(nestedError(ErrReceive(), Errorf("read message length failed: {}", read.err)));
  const size_t replyLength = (size_t{prefix[0]} << 8) | prefix[1];
  // A larger reply gets a new vector, since growing the old one would copy the request along for
  // nothing.
  if (buffer.capacity() < replyLength) {
    buffer = std::vector<uint8_t>(replyLength);
  } else {
    buffer.resize(replyLength);
  }
  read = co_await ReadFull(conn, buffer);
  if (read.err) co_return Fail(nestedError(ErrReceive(), Errorf("read message failed: {}", read.err)));
  auto reply = UnpackMessage(buffer);
  if (!reply) co_return Fail(nestedError(ErrBadResponse(), Errorf("response failed to unpack: {}", reply.error())));
  // The stream carries one reply to this one request, so a mismatch ends the exchange instead of
  // waiting for another.
  if (Error mismatch = checkResponse(id, question, name, **reply)) {
    co_return Fail(nestedError(ErrBadResponse(), mismatch));
  }
  co_return std::move(*reply);
}

// An address that already has a port comes back unchanged.
std::string ensurePort(std::string_view address, std::string_view defaultPort) {
  auto split = transport::SplitHostPort(address);
  // A bracketed IPv6 address without a port gets the port outside its
  // brackets, not a second pair around them.
  if (!split && address.size() > 2 && address.front() == '[' && address.back() == ']') {
    return transport::JoinHostPort(address.substr(1, address.size() - 2), defaultPort);
  }
  // Whatever else does not split is taken whole as the host. The bracketed form has to be handled
  // before this.
  if (!split) return transport::JoinHostPort(address, defaultPort);
  if (split->port.empty()) return transport::JoinHostPort(split->host, defaultPort);
  return std::string(address);
}

}  // namespace corvane::dns
