/*
 * Wraps a stream dialer so that what its connections send is split at chosen positions.
 * NewStreamDialer rejects an empty dialer or iterator source, since DialStream uses both
 * unchecked. After a successful dial, the connection stays the base and the reader, and only its
 * writing side is replaced.
 */
#include "transport/split/split_dialer.h"

#include "transport/split/split_writer_reader_from.h"
#include "transport/wrap_conn.h"

namespace corvane::split {

namespace {

// The connection's ReadFrom, when it has one, stays reachable through the
// split writer.
std::shared_ptr<Writer> newSplitWriter(const transport::StreamConnPtr& conn, SplitIterator iterator) {
  if (auto* rf = dynamic_cast<ReaderFrom*>(conn.get())) {
    return std::make_shared<splitWriterReaderFrom>(conn, *rf, std::move(iterator));
  }
  return std::make_shared<splitWriter>(conn, std::move(iterator));
}

}  // namespace

Result<transport::StreamDialerPtr> NewStreamDialer(transport::StreamDialerPtr dialer, SplitIteratorSource nextSplit) {
  if (!dialer) return Fail(Error::New("argument dialer must not be nil"));
  if (!nextSplit) return Fail(Error::New("argument nextSplit must not be nil"));
  return std::make_shared<splitDialer>(std::move(dialer), std::move(nextSplit));
}

Task<Result<transport::StreamConnPtr>> splitDialer::DialStream(Context ctx, std::string remoteAddr) const {
  auto dialed = co_await dialer_->DialStream(std::move(ctx), std::move(remoteAddr));
  if (!dialed) co_return Fail(dialed.error());
  transport::StreamConnPtr conn = *dialed;
  // nextSplit_ runs once per successful dial, so a failed dial takes no iterator and concurrent
  // connections each count from their own first byte.
  co_return transport::WrapConn(conn, conn, newSplitWriter(conn, nextSplit_()));
}

}  // namespace corvane::split
