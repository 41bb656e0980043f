#include "transport/tls/stream_conn.h"

#include <openssl/err.h>

#include <algorithm>

#include "transport/tls/client/server_name.h"
#include "transport/tls/trust/handshake_check.h"

namespace corvane::tls {

namespace {
// Plain text handed to the engine at once: four full records, sent in one
// write of the inner connection.
constexpr size_t kWriteChunk = 64 * 1024;

// The engine reports a failure through the thread's error queue, which must
// be empty before each call. Emptying it costs more than the look.
void ClearStaleErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

Error SetUp(SSL* ssl, BIO* bio, const ClientConfig& config) {
  SSL_set_bio(ssl, bio, bio);
  SSL_set_connect_state(ssl);
  if (Error err = SendServerName(ssl, config.ServerName)) return err;
  if (Error err = AttachVerifier(ssl, config.CertVerifier)) return err;
  if (!config.NextProtos.empty()) {
    std::vector<uint8_t> wire;
    for (const std::string& proto : config.NextProtos) {
      if (proto.empty() || proto.size() > 255) return Errorf("tls: invalid ALPN protocol {:?}", proto);
      wire.push_back(static_cast<uint8_t>(proto.size()));
      wire.insert(wire.end(), proto.begin(), proto.end());
    }
    if (SSL_set_alpn_protos(ssl, wire.data(), static_cast<unsigned>(wire.size())) != 0) {
      return OpenSSLError("cannot set the ALPN protocols");
    }
  }
  return {};
}
}  // namespace

Result<std::shared_ptr<streamConn>> streamConn::New(const ClientContext& context, transport::StreamConnPtr innerConn,
                                                    const ClientConfig& config, std::string sessionKey) {
  std::unique_ptr<SessionSlot> slot;
  if (config.SessionCache)
    slot = std::make_unique<SessionSlot>(SessionSlot{config.SessionCache, std::move(sessionKey)});
  auto ssl = context.NewSSL(slot.get());
  if (!ssl) return Fail(ssl.error());
  auto buffers = std::make_unique<RecordBuffers>();
  BIO* bio = buffers->NewBIO();
  if (bio == nullptr) return Fail(OpenSSLError("cannot make a record buffer"));
  if (Error err = SetUp(ssl->get(), bio, config)) return Fail(err);
  return std::make_shared<streamConn>(std::move(buffers), std::move(slot), std::move(*ssl), std::move(innerConn));
}

streamConn::streamConn(std::unique_ptr<RecordBuffers> buffers, std::unique_ptr<SessionSlot> slot, SSLPtr ssl,
                       transport::StreamConnPtr innerConn)
    : buffers_(std::move(buffers)), slot_(std::move(slot)), ssl_(std::move(ssl)), innerConn_(std::move(innerConn)) {}

Task<Error> streamConn::Handshake(Context ctx) {
  for (;;) {
    ClearStaleErrors();
    int result = SSL_do_handshake(ssl_.get());
    int code = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), result);
    if (code == SSL_ERROR_WANT_RETRY_VERIFY) {
      co_await RunWaitingCheck(ssl_.get(), ctx);
      continue;
    }
    Error failed = result == 1 || code == SSL_ERROR_WANT_READ ? Error() : HandshakeFailure(code);
    // The engine's hello or finished message go out before the next read;
    // an alert about a failure goes out if it can.
    Error sent = co_await SendOutput();
    if (failed) co_return failed;
    if (sent) co_return sent;
    if (result == 1) break;
    Error filled = co_await Fill();
    if (filled) co_return filled;
  }
  if (!SSL_session_reused(ssl_.get())) co_return Error();
  // A resumed session brings no certificate to check in the handshake: the
  // one it was made with is checked again.
  Error rejected = co_await CheckResumed(ssl_.get(), std::move(ctx));
  // A session with a server that failed the check is not one to resume, now
  // or on the next dial.
  if (rejected) {
    engine_failed_ = true;
    if (slot_ && slot_->cache) slot_->cache->Remove(slot_->key);
  }
  co_return rejected;
}

Task<Error> streamConn::Fill() {
  Bytes space = buffers_->InputSpace();
  if (space.empty()) co_return Error::New("tls: record larger than the input buffer");
  IoResult read = co_await innerConn_->Read(space);
  buffers_->InputAdded(read.n);
  if (Is(read.err, ErrEOF())) {
    buffers_->EndInput();
  } else if (read.err) {
    co_return read.err;
  }
  co_return Error();
}

Task<Error> streamConn::SendOutput() {
  while (buffers_->HasOutput()) {
    buffers_->TakeOutput(sending_);
    IoResult written = co_await innerConn_->Write(sending_);
    if (written.err) co_return written.err;
  }
  co_return Error();
}

Task<void> streamConn::SendLeftOutput(std::shared_ptr<streamConn> self) {
  auto guard = co_await self->write_mu_.Lock();
  if (!guard || self->write_err_) co_return;
  Error sent = co_await self->SendOutput();
  if (sent) self->write_err_ = sent;
}

Task<IoResult> streamConn::Read(Bytes buffer) {
  if (buffer.empty()) co_return IoResult{};
  for (;;) {
    if (read_err_) co_return IoResult{0, read_err_};
    ClearStaleErrors();
    size_t n = 0;
    int result = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &n);
    int code = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), result);
    // Records the engine answers on its own (a key update, an alert) must
    // not wait for the next write, nor hold this read up.
    if (buffers_->HasOutput()) {
      auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor, SendLeftOutput(shared_from_this()), asio::detached);
    }
    if (result == 1) co_return IoResult{n, {}};
    if (code != SSL_ERROR_WANT_READ) {
      read_err_ = ReadFailure(code);
      continue;
    }
    Error filled = co_await Fill();
    if (filled) co_return IoResult{0, filled};
  }
}

Task<IoResult> streamConn::Write(ConstBytes data) {
  auto guard = co_await write_mu_.Lock();
  if (!guard) co_return IoResult{0, guard.error()};
  size_t done = 0;
  while (done < data.size()) {
    if (write_err_) co_return IoResult{done, write_err_};
    ClearStaleErrors();
    size_t n = 0;
    size_t chunk = std::min(kWriteChunk, data.size() - done);
    int result = SSL_write_ex(ssl_.get(), data.data() + done, chunk, &n);
    if (result != 1) {
      write_err_ = Failure(SSL_get_error(ssl_.get(), result));
      // The engine may have an alert to send about it.
      co_await SendOutput();
      continue;
    }
    // A failed send leaves the records out of step with the peer for good.
    Error sent = co_await SendOutput();
    if (sent) {
      write_err_ = sent;
      continue;
    }
    done += n;
  }
  co_return IoResult{done, {}};
}

Task<Error> streamConn::CloseWrite() {
  Error notify = co_await SendCloseNotify();
  Error inner = co_await innerConn_->CloseWrite();
  co_return Join({notify, inner});
}

Task<Error> streamConn::SendCloseNotify() {
  if (!SSL_is_init_finished(ssl_.get())) co_return Error::New("tls: CloseWrite called before handshake complete");
  auto guard = co_await write_mu_.Lock();
  if (!guard) co_return guard.error();
  ClearStaleErrors();
  if (SSL_shutdown(ssl_.get()) < 0) co_return OpenSSLError("cannot send close-notify");
  co_return co_await SendOutput();
}

Error streamConn::Close() {
  // The engine would drop the session of a connection closed without a
  // close-notify, though nothing went wrong with it; one that failed stays
  // out of the cache.
  if (!engine_failed_) SSL_set_shutdown(ssl_.get(), SSL_get_shutdown(ssl_.get()) | SSL_SENT_SHUTDOWN);
  return innerConn_->Close();
}

Error streamConn::Failure(int code) {
  engine_failed_ = true;
  if (code != SSL_ERROR_SSL && code != SSL_ERROR_SYSCALL) {
    return OpenSSLError(fmt::format("unexpected engine state {}", code));
  }
  if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    return Errorf("tls: {}", ErrUnexpectedEOF());
  }
  return OpenSSLError("failure");
}

Error streamConn::HandshakeFailure(int code) {
  Error rejected = Rejection(ssl_.get());
  if (!rejected) return Failure(code);
  // The engine says only that the check failed; the verifier says why.
  engine_failed_ = true;
  ERR_clear_error();
  return rejected;
}

Error streamConn::ReadFailure(int code) {
  if (code == SSL_ERROR_ZERO_RETURN) return ErrEOF();
  // A peer may end without close-notify; only a cut inside a record loses
  // data the peer sent.
  unsigned long first = ERR_peek_error();
  if (code == SSL_ERROR_SSL && ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING &&
      buffers_->AtRecordBoundary()) {
    ERR_clear_error();
    return ErrEOF();
  }
  return Failure(code);
}

ConnectionStateInfo streamConn::ConnectionState() const {
  ConnectionStateInfo state;
  state.Version = SSL_get_version(ssl_.get());
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_.get())) state.CipherSuite = SSL_CIPHER_get_name(cipher);
  const unsigned char* alpn = nullptr;
  unsigned alpn_size = 0;
  SSL_get0_alpn_selected(ssl_.get(), &alpn, &alpn_size);
  state.NegotiatedProtocol.assign(reinterpret_cast<const char*>(alpn), alpn_size);
  state.DidResume = SSL_session_reused(ssl_.get()) == 1;
  state.PeerCertificates = PeerChain(ssl_.get());
  return state;
}

}  // namespace corvane::tls
