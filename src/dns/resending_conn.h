#pragma once

#include <chrono>
#include <vector>

#include "core/context.h"
#include "transport/connection.h"

namespace corvane::dns {

// A datagram connection for one query that sends the query again while no
// reply comes, as a lost datagram is never sent again by anything else: its
// first write goes out once more at each of `resends` after it (the same
// datagram, so the same ID), and reads go on taking the replies to any copy
// until `deadline` (none when zero). It sets the read deadline of the
// connection beneath it, which it borrows.
class resendingConn final : public transport::Connection {
 public:
  resendingConn(transport::Connection& conn, std::vector<Clock::duration> resends, TimePoint deadline);

  Task<IoResult> Read(Bytes buffer) override;
  Task<IoResult> Write(ConstBytes data) override;
  Error Close() override { return conn_.Close(); }
  transport::NetAddrPtr LocalAddr() const override { return conn_.LocalAddr(); }
  transport::NetAddrPtr RemoteAddr() const override { return conn_.RemoteAddr(); }
  Error SetDeadline(TimePoint deadline) override;
  Error SetReadDeadline(TimePoint deadline) override;
  Error SetWriteDeadline(TimePoint deadline) override { return conn_.SetWriteDeadline(deadline); }

 private:
  // The next copy is due before the reads end.
  bool ResendDue() const;

  transport::Connection& conn_;
  std::vector<Clock::duration> resends_;
  TimePoint deadline_;
  std::vector<uint8_t> query_;
  TimePoint first_sent_;
  size_t resent_ = 0;
};

}  // namespace corvane::dns
