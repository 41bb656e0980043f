/*
 * Opens tunnels and UDP associations through a SOCKS5 server. DialStream and ListenPacket both go
 * through connectAndRequest, which connects, ties the connection to the Context and runs the
 * negotiation over a watchedStream. The whole request is written before any reply is read, so the
 * replies are then taken in order: the chosen method, the verdict on the credentials if that
 * method needs one, and the command's result. DialStream keeps just the connection; ListenPacket
 * also dials the bound address as the relay and hands both connections to the packet connection.
 */
#include "transport/socks5/client.h"

#include <array>
#include <vector>

#include "core/read_full.h"
#include "transport/address/address.h"
#include "transport/conn_watch.h"
#include "transport/socks5/packet_conn.h"
#include "transport/socks5/reply_code.h"

namespace corvane::socks5 {

namespace {
constexpr uint8_t kVersion = 5;
// The user name and password sub-negotiation has its own version number, separate from protocol
// version 5.
constexpr uint8_t kAuthVersion = 1;
constexpr uint8_t authMethodNoAuth = 0;
constexpr uint8_t authMethodUserPass = 2;
// Greeting, sub-negotiation with the longest name and password, and a
// request with the longest address.
constexpr size_t kCombinedRequestReserve = 772;

// The connection's reads and writes; once the watch has closed the
// connection because the Context ended, failures report the Context's error.
class watchedStream final : public Reader, public Writer {
 public:
  watchedStream(transport::StreamConn& conn, const transport::ConnWatch& watch) : conn_(conn), watch_(watch) {}

  Task<IoResult> Read(Bytes buffer) override {
    IoResult read = co_await conn_.Read(buffer);
    co_return Explain(std::move(read));
  }
  Task<IoResult> Write(ConstBytes data) override {
    IoResult written = co_await conn_.Write(data);
    co_return Explain(std::move(written));
  }

 private:
  // A close by the watch reaches the pending read or write as an ordinary connection error, which
  // would hide the timeout or cancellation behind it. Results without an error pass unchanged,
  // even if the Context has ended meanwhile.
  IoResult Explain(IoResult result) const {
    if (result.err) {
      if (Error why = watch_.Err()) result.err = why;
    }
    return result;
  }

  // Both are borrowed and must outlive the stream; connectAndRequest keeps all three in its own
  // coroutine frame.
  transport::StreamConn& conn_;
  const transport::ConnWatch& watch_;
};

// Each length goes into a single byte, which holds because SetCredentials refuses more than 255
// bytes. The greeting offers one method, so user "bob" with password "pw" becomes 5 1 2, then 1 3
// b o b 2 p w, 11 bytes in all.
void AppendCredentials(std::vector<uint8_t>& buffer, const credentials& cred) {
  buffer.insert(buffer.end(), {kVersion, 1, authMethodUserPass, kAuthVersion});
  buffer.push_back(static_cast<uint8_t>(cred.username.size()));
  buffer.insert(buffer.end(), cred.username.begin(), cred.username.end());
  buffer.push_back(static_cast<uint8_t>(cred.password.size()));
  buffer.insert(buffer.end(), cred.password.begin(), cred.password.end());
}

// `what` names the step in front of the read error, since both replies read through here have the
// same two-byte shape.
Task<Result<std::array<uint8_t, 2>>> ReadPair(Reader& reader, std::string_view what) {
  std::array<uint8_t, 2> pair{};
  IoResult read = co_await ReadFull(reader, pair);
  if (read.err) co_return Fail(Errorf("{}: {}", what, read.err));
  co_return pair;
}

Error WrongVersion(uint8_t version) { return Errorf("invalid protocol version {}. Expected 5", version); }

// Greeting, sub-negotiation when there are credentials, and the command
// request, all in one buffer so they leave in one write.
Result<std::vector<uint8_t>> CombinedRequest(const std::optional<credentials>& cred, uint8_t cmd,
                                             std::string_view dstAddr) {
  std::vector<uint8_t> buffer;
  buffer.reserve(kCombinedRequestReserve);
  if (cred) {
    AppendCredentials(buffer, *cred);
  } else {
    buffer.insert(buffer.end(), {kVersion, 1, authMethodNoAuth});
  }
  buffer.insert(buffer.end(), {kVersion, cmd, 0});
  // The destination is encoded before anything is written, so a bad one fails without a byte
  // reaching the server.
  if (Error err = appendSOCKS5Address(buffer, dstAddr)) return Fail(Errorf("failed to create SOCKS5 address: {}", err));
  return buffer;
}

// The server's choice of method and, for user name and password, its verdict.
Task<Error> ReadMethodReply(Reader& reader) {
  auto method = co_await ReadPair(reader, "failed to read method server response");
  if (!method) co_return method.error();
  if ((*method)[0] != kVersion) co_return WrongVersion((*method)[0]);
  // No verdict follows this choice; reading on here would swallow the start of the command reply.
  if ((*method)[1] == authMethodNoAuth) co_return Error();
  if ((*method)[1] != authMethodUserPass) {
    co_return Errorf("unsupported SOCKS authentication method {}. Expected 2", (*method)[1]);
  }
  auto status = co_await ReadPair(reader, "failed to read authentication version and status");
  if (!status) co_return status.error();
  if ((*status)[0] != kAuthVersion) co_return Errorf("invalid authentication version {}. Expected 1", (*status)[0]);
  if ((*status)[1] != 0) co_return Errorf("authentication failed: {}", (*status)[1]);
  co_return Error();
}

// The reply to the command and the address the server bound for it.
Task<Result<address>> ReadCommandReply(Reader& reader) {
  std::array<uint8_t, 3> reply{};
  IoResult read = co_await ReadFull(reader, reply);
  if (read.err) co_return Fail(Errorf("failed to read connect server response: {}", read.err));
  if (reply[0] != kVersion) co_return Fail(WrongVersion(reply[0]));
  // Returned without a prefix, so that the caller gets the very error value that ReplyCode holds
  // for this code.
  if (reply[1] != 0) co_return Fail(ReplyCode(reply[1]));
  // Read for a connect too, although DialStream drops it: the tunnelled data begins right after
  // this address, and any bytes left unread would be taken for data.
  auto bound = co_await readAddr(reader);
  if (!bound) co_return Fail(Errorf("failed to read bound address: {}", bound.error()));
  co_return std::move(*bound);
}

// The address the server bound for the association; one whose IP is
// unspecified means the host the control connection reached.
Result<std::string> relayAddress(address bound, const transport::StreamConn& control) {
  if (bound.IP && bound.IP->is_unspecified()) {
    transport::NetAddrPtr remote = control.RemoteAddr();
    auto split = transport::SplitHostPort(remote ? remote->String() : std::string());
    if (!split) return Fail(Errorf("failed to parse tcp address: {}", split.error()));
    auto ip = transport::ParseIP(split->host);
    if (!ip) return Fail(Errorf("failed to parse bind address: not an IP address: {:?}", split->host));
    bound.IP = *ip;
  }
  return addrToString(bound);
}
}  // namespace

Error Client::SetCredentials(std::string_view username, std::string_view password) {
  // The limits are those of the one-byte length fields in AppendCredentials. All checks come
  // before the assignment, so a refused call leaves the earlier credentials in force.
  if (username.size() > 255) return Error::New("username exceeds 255 bytes");
  if (username.empty()) return Error::New("username must be at least 1 byte");
  if (password.size() > 255) return Error::New("password exceeds 255 bytes");
  if (password.empty()) return Error::New("password must be at least 1 byte");
  cred_ = credentials{std::string(username), std::string(password)};
  return {};
}

Task<Result<transport::StreamConnPtr>> Client::DialStream(Context ctx, std::string address) const {
  auto connected = co_await connectAndRequest(std::move(ctx), CmdConnect, std::move(address));
  if (!connected) co_return Fail(connected.error());
  co_return std::move(connected->first);
}

Task<Result<transport::PacketConnectionPtr>> Client::ListenPacket(Context ctx) const {
  if (!pd_) co_return Fail(Error::New("SOCKS5 client cannot listen for packets: no packet dialer enabled"));
  // The Context is needed again for dialing the relay, so the request gets a copy.
  Context requestCtx = ctx;
  // The relay socket is dialed only after this request, so its local address cannot be announced
  // yet; the zero address and port stand for unknown.
  std::string unannounced = "0.0.0.0:0";
  auto associated = co_await connectAndRequest(std::move(requestCtx), CmdUDPAssociate, std::move(unannounced));
  if (!associated) co_return Fail(associated.error());
  transport::StreamConnPtr control = std::move(associated->first);
  auto relay = relayAddress(std::move(associated->second), *control);
  if (!relay) {
    // The association lives as long as the control connection, so giving up here has to close it.
    control->Close();
    co_return Fail(relay.error());
  }
  auto pc = co_await pd_->DialPacket(std::move(ctx), std::move(*relay));
  if (!pc) {
    control->Close();
    co_return Fail(Errorf("could not connect to packet endpoint: {}", pc.error()));
  }
  auto executor = co_await asio::this_coro::executor;
  co_return newPacketConn(executor, std::move(*pc), std::move(control));
}

Task<Result<std::pair<transport::StreamConnPtr, address>>> Client::connectAndRequest(Context ctx, uint8_t cmd,
                                                                                     std::string dstAddr) const {
  auto connected = co_await se_->ConnectStream(ctx);
  if (!connected) co_return Fail(Errorf("could not connect to SOCKS5 proxy: {}", connected.error()));
  transport::StreamConnPtr conn = std::move(*connected);
  auto executor = co_await asio::this_coro::executor;
  // The callback holds its own reference to the connection, so it can close it whatever this
  // coroutine has done with `conn`.
  transport::ConnWatch watch(executor, ctx, [conn] { conn->Close(); });
  watchedStream stream(*conn, watch);
  auto bound = co_await request(stream, stream, cmd, dstAddr);
  // Ends the Context's hold on the connection before it is handed over; otherwise a Context that
  // ends after the negotiation would close a tunnel already in use.
  watch.Disarm();
  if (!bound) {
    conn->Close();
    co_return Fail(bound.error());
  }
  co_return std::pair{std::move(conn), std::move(*bound)};
}

Task<Result<address>> Client::request(Reader& reader, Writer& writer, uint8_t cmd, std::string_view dstAddr) const {
  auto combined = CombinedRequest(cred_, cmd, dstAddr);
  if (!combined) co_return Fail(combined.error());
  IoResult written = co_await writer.Write(*combined);
  if (written.err) co_return Fail(Errorf("failed to write combined SOCKS5 request: {}", written.err));
  // The method reply must be consumed first, as the command reply follows it on the same stream.
  Error refused = co_await ReadMethodReply(reader);
  if (refused) co_return Fail(refused);
  co_return co_await ReadCommandReply(reader);
}

std::shared_ptr<Client> NewClient(transport::StreamEndpointPtr se) { return std::make_shared<Client>(std::move(se)); }

}  // namespace corvane::socks5
