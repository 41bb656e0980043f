#pragma once

#include <memory>

#include "transport/connection.h"

namespace corvane::transport {

// A stream connection whose reads come from `r` and writes go to `w`, while
// closing, half-closing, addresses and deadlines act on the underlying
// connection. Closing does not flush `w`.
class duplexConnAdaptor final : public StreamConn, public ReaderFrom, public WriterTo {
 public:
  duplexConnAdaptor(StreamConnPtr conn, std::shared_ptr<Reader> r, std::shared_ptr<Writer> w)
      : conn_(std::move(conn)), r_(std::move(r)), w_(std::move(w)) {}

  Task<IoResult> Read(Bytes buffer) override { return r_->Read(buffer); }
  Task<IoResult> Write(ConstBytes data) override { return w_->Write(data); }
  Task<CopyResult> ReadFrom(Reader& source) override;
  Task<CopyResult> WriteTo(Writer& destination) override { return Copy(destination, *r_); }

  Error Close() override { return conn_->Close(); }
  Error CloseRead() override { return conn_->CloseRead(); }
  Task<Error> CloseWrite() override { return conn_->CloseWrite(); }
  NetAddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  NetAddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint deadline) override { return conn_->SetDeadline(deadline); }
  Error SetReadDeadline(TimePoint deadline) override { return conn_->SetReadDeadline(deadline); }
  Error SetWriteDeadline(TimePoint deadline) override { return conn_->SetWriteDeadline(deadline); }

  const StreamConnPtr& Underlying() const { return conn_; }

 private:
  StreamConnPtr conn_;
  std::shared_ptr<Reader> r_;
  std::shared_ptr<Writer> w_;
};

// Replaces the read side with `r` and the write side with `w`. Wrapping an
// adaptor wraps its underlying connection, so adaptors never nest.
StreamConnPtr WrapConn(const StreamConnPtr& c, std::shared_ptr<Reader> r, std::shared_ptr<Writer> w);

}  // namespace corvane::transport
