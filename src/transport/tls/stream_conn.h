#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async_mutex.h"
#include "core/context.h"
#include "transport/connection.h"
#include "transport/tls/client/client_config.h"
#include "transport/tls/client/client_context.h"
#include "transport/tls/record_bio.h"
#include "transport/tls/trust/cert_verifier.h"

namespace corvane::tls {

// The engine's report on a connection.
struct ConnectionStateInfo {
  std::string Version;
  std::string CipherSuite;
  // The ALPN protocol the server chose; empty when none.
  std::string NegotiatedProtocol;
  bool DidResume = false;
  std::vector<X509Ptr> PeerCertificates;
};

// A TLS client connection over `innerConn`. The engine never touches the
// network: its records pass through RecordBuffers, and this class moves them
// with the inner connection's coroutines. One read and one write may run at
// once; the write lock also orders what the read side has to send.
class streamConn final : public transport::StreamConn, public std::enable_shared_from_this<streamConn> {
 public:
  // The server is checked by `config.CertVerifier`; the sessions it hands
  // out go to `config.SessionCache`, if any, under `sessionKey`.
  static Result<std::shared_ptr<streamConn>> New(const ClientContext& context, transport::StreamConnPtr innerConn,
                                                 const ClientConfig& config, std::string sessionKey = {});
  streamConn(std::unique_ptr<RecordBuffers> buffers, std::unique_ptr<SessionSlot> slot, SSLPtr ssl,
             transport::StreamConnPtr innerConn);

  // Runs the handshake, checking the server's chain with the connection's
  // verifier inside it; `ctx` bounds that check.
  Task<Error> Handshake(Context ctx);

  Task<IoResult> Read(Bytes buffer) override;
  Task<IoResult> Write(ConstBytes data) override;
  Error Close() override;
  Error CloseRead() override { return innerConn_->CloseRead(); }
  // Sends close-notify, then half-closes the inner connection.
  Task<Error> CloseWrite() override;
  transport::NetAddrPtr LocalAddr() const override { return innerConn_->LocalAddr(); }
  transport::NetAddrPtr RemoteAddr() const override { return innerConn_->RemoteAddr(); }
  Error SetDeadline(TimePoint deadline) override { return innerConn_->SetDeadline(deadline); }
  Error SetReadDeadline(TimePoint deadline) override { return innerConn_->SetReadDeadline(deadline); }
  Error SetWriteDeadline(TimePoint deadline) override { return innerConn_->SetWriteDeadline(deadline); }

  ConnectionStateInfo ConnectionState() const;

 private:
  // Reads more records from the inner connection for the engine.
  Task<Error> Fill();
  Task<Error> SendCloseNotify();
  // Sends what the engine wrote; the caller holds the write lock.
  Task<Error> SendOutput();
  // Sends, under the write lock, what the read side left for sending.
  static Task<void> SendLeftOutput(std::shared_ptr<streamConn> self);
  // The error for an engine call that failed with `code`.
  Error Failure(int code);
  Error HandshakeFailure(int code);
  Error ReadFailure(int code);

  // The engine goes first: it points into the buffers and the slot.
  std::unique_ptr<RecordBuffers> buffers_;
  std::unique_ptr<SessionSlot> slot_;
  SSLPtr ssl_;
  transport::StreamConnPtr innerConn_;
  AsyncMutex write_mu_;
  std::vector<uint8_t> sending_;
  Error read_err_;
  Error write_err_;
  bool engine_failed_ = false;
};

}  // namespace corvane::tls
