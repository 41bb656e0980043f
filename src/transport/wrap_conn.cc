/*
 * Lets a connection's read and write sides be swapped while the connection beneath stays the same.
 */
#include "transport/wrap_conn.h"

namespace corvane::transport {

Task<CopyResult> duplexConnAdaptor::ReadFrom(Reader& source) {
  if (auto* reader_from = dynamic_cast<ReaderFrom*>(w_.get())) return reader_from->ReadFrom(source);
  return Copy(*w_, source);
}

StreamConnPtr WrapConn(const StreamConnPtr& c, std::shared_ptr<Reader> r, std::shared_ptr<Writer> w) {
  StreamConnPtr underlying = c;
  // The old adaptor's reader and writer are dropped here, so `r` and `w` must themselves build on
  // them to keep their effect.
  if (auto* adaptor = dynamic_cast<duplexConnAdaptor*>(c.get())) underlying = adaptor->Underlying();
  return std::make_shared<duplexConnAdaptor>(std::move(underlying), std::move(r), std::move(w));
}

}  // namespace corvane::transport
