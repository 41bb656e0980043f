/*
 * Repeats an unanswered query from inside Read. Write stores the first datagram and its time; Read
 * cuts its wait at each scheduled resend by moving the lower connection's read deadline, and sends
 * the stored copy when that slice times out. Copies therefore go out only while a Read is running.
 */
#include "dns/resending_conn.h"

namespace corvane::dns {

resendingConn::resendingConn(transport::Connection& conn, std::vector<Clock::duration> resends, TimePoint deadline)
    : conn_(conn), resends_(std::move(resends)), deadline_(deadline) {}

Task<IoResult> resendingConn::Write(ConstBytes data) {
  if (query_.empty()) {
    query_.assign(data.begin(), data.end());
    first_sent_ = Clock::now();
  }
  co_return co_await conn_.Write(data);
}

bool resendingConn::ResendDue() const {
  if (query_.empty() || resent_ == resends_.size()) return false;
  // With resends at 1 s and 3 s and a deadline 2 s after the first write, only the first is sent.
  return deadline_ == TimePoint() || first_sent_ + resends_[resent_] < deadline_;
}

Task<IoResult> resendingConn::Read(Bytes buffer) {
  for (;;) {
    const bool due = ResendDue();
    const TimePoint until = due ? first_sent_ + resends_[resent_] : deadline_;
    conn_.SetReadDeadline(until);
    IoResult read = co_await conn_.Read(buffer);
    // A timeout before the copy was due is the connection's own end.
    if (!due || !Is(read.err, ErrTimeout()) || Clock::now() < until) co_return read;
    ++resent_;
    IoResult sent = co_await conn_.Write(query_);
    if (sent.err) co_return IoResult{0, sent.err};
  }
}

Error resendingConn::SetDeadline(TimePoint deadline) {
  deadline_ = deadline;
  return conn_.SetDeadline(deadline);
}

Error resendingConn::SetReadDeadline(TimePoint deadline) {
  deadline_ = deadline;
  return conn_.SetReadDeadline(deadline);
}

}  // namespace corvane::dns
