#pragma once

#include <memory>

#include "core/context.h"
#include "transport/conn_watch.h"
#include "transport/connection.h"

namespace corvane::dns {

// A resolver's connection for one query, bounded by the query's Context: its
// deadline goes on the connection, and cancelling the Context closes it, so
// a read that waits for a reply that never comes ends either way. A read or
// write failed by cancellation reports the Context's error.
class watchedConn final : public transport::Connection {
 public:
  watchedConn(const asio::any_io_executor& executor, const Context& ctx, transport::ConnectionPtr conn);
  ~watchedConn() override;

  Task<IoResult> Read(Bytes buffer) override;
  Task<IoResult> Write(ConstBytes data) override;
  Error Close() override { return conn_->Close(); }
  transport::NetAddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  transport::NetAddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint deadline) override { return conn_->SetDeadline(deadline); }
  Error SetReadDeadline(TimePoint deadline) override { return conn_->SetReadDeadline(deadline); }
  Error SetWriteDeadline(TimePoint deadline) override { return conn_->SetWriteDeadline(deadline); }

 private:
  IoResult Explain(IoResult result) const;

  transport::ConnectionPtr conn_;
  transport::ConnWatch watch_;
};

}  // namespace corvane::dns
