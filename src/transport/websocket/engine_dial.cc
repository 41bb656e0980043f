/*
 * Opens a WebSocket connection in a fixed order: the URL, the key and the request are prepared
 * first, so a bad URL fails before any dialing. Then netDial supplies the stream and the handshake
 * runs on it under a watch on the Context. On success the stream and its read buffer move into an
 * EngineConn.
 */
#include "transport/websocket/engine_dial.h"

#include "transport/conn_watch.h"
#include "transport/websocket/handshake.h"

namespace corvane::websocket {

namespace {
// The request goes out and the answer comes in on `conn`; the handshake's
// failure, or the Context's error once the watch closed the connection.
Task<Error> handshake(transport::StreamConn& conn, const transport::ConnWatch& watch, const std::string& request,
                      readBuffer& buffer, std::string_view challengeKey) {
  IoResult written = co_await conn.Write(ConstBytes(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
  Error err = written.err;
  if (!err) err = co_await readHandshakeResponse(conn, buffer, challengeKey);
  if (err) {
    // A close by the watch shows up here as an ordinary I/O error, so the Context's error takes
    // its place.
    if (Error why = watch.Err()) co_return why;
  }
  co_return err;
}
}  // namespace

Task<Result<std::shared_ptr<EngineConn>>> Dial(Context ctx, std::string url, boost::beast::http::fields headers,
                                               netDialFunc netDial) {
  auto target = parseTarget(url);
  if (!target) co_return Fail(target.error());
  auto challengeKey = newChallengeKey();
  if (!challengeKey) co_return Fail(challengeKey.error());
  std::string request = handshakeRequest(*target, *challengeKey, headers);

  std::string network = "tcp";
  auto connected = co_await netDial(ctx, network, target->address);
  if (!connected) co_return Fail(connected.error());
  transport::StreamConnPtr conn = std::move(*connected);
  auto executor = co_await asio::this_coro::executor;
  // The callback holds its own reference to the connection.
  transport::ConnWatch watch(executor, ctx, [conn] { conn->Close(); });
  readBuffer buffer;
  Error err = co_await handshake(*conn, watch, request, buffer, *challengeKey);
  watch.Disarm();
  if (err) {
    conn->Close();
    co_return Fail(err);
  }
  // The buffer goes along because the server's first frames may have arrived with its answer.
  co_return std::make_shared<EngineConn>(std::move(conn), std::move(buffer));
}

}  // namespace corvane::websocket
