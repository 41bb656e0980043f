#pragma once

#include <functional>

#include "core/asio.h"
#include "core/result.h"

namespace corvane {

// Fills `buffer` with up to its size; end of stream is ErrEOF with n == 0.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Task<IoResult> Read(Bytes buffer) = 0;
};

// Writes all of `data` or reports why not, with the count that went out.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Task<IoResult> Write(ConstBytes data) = 0;
};

// Optional writer capability: drains `source` into itself until end of stream.
class ReaderFrom {
 public:
  virtual ~ReaderFrom() = default;
  virtual Task<CopyResult> ReadFrom(Reader& source) = 0;
};

// Optional reader capability: writes everything it has into `destination`.
class WriterTo {
 public:
  virtual ~WriterTo() = default;
  virtual Task<CopyResult> WriteTo(Writer& destination) = 0;
};

// Optional reader capability: returns once a Read would not wait (data, end
// of stream or an error), so a copy can wait out an idle source without
// holding a buffer. An error is what that Read would report.
class ReadableWaiter {
 public:
  virtual ~ReadableWaiter() = default;
  virtual Task<Error> WaitReadable() = 0;
};

// Copies from `source` to `destination` until end of stream, which is not an
// error. Uses the source's WriteTo, else the destination's ReadFrom, else a
// 32 KiB buffer; the stream-shaping transforms depend on that order.
Task<CopyResult> Copy(Writer& destination, Reader& source);

// The buffer of the generic copy.
inline constexpr size_t kCopyBufferSize = 32 * 1024;

// The buffered copy alone, for capability implementations that must not call
// back into themselves.
Task<CopyResult> CopyBuffer(Writer& destination, Reader& source);

// The buffered copy through `buffer` (one write per read), for as long as
// `more()` holds before each read: a writer that counts its writes sees the
// same ones as under CopyBuffer, and can hand the rest of the source on once
// the count no longer matters. `ended`: the source ended or the copy failed,
// rather than `more()` stopping it.
struct PartialCopy {
  CopyResult copied;
  bool ended = false;
};
Task<PartialCopy> CopyBufferWhile(Writer& destination, Reader& source, Bytes buffer, const std::function<bool()>& more);

}  // namespace corvane
