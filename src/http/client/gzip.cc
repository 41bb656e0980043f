/*
 * Inflates a gzip body on demand. Read has Refill load compressed bytes into a fixed buffer once
 * the last ones are used up, then inflates straight into the caller's buffer; unused input stays
 * in the z_stream between calls. The first failure is kept, and later calls with it set return it
 * again.
 */
#include "http/client/gzip.h"

#include <zlib.h>

namespace corvane::http {

namespace {
constexpr size_t kInputSize = 32 * 1024;
// Window bits for zlib that accept the gzip wrapper only.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;
}  // namespace

// zlib's state points back at its z_stream, so this object must stay at one address once
// initialised.
struct GzipReader::Inflater {
  Inflater() {
    stream.zalloc = Z_NULL;
    stream.zfree = Z_NULL;
    stream.opaque = Z_NULL;
    stream.next_in = Z_NULL;
    stream.avail_in = 0;
    ok = inflateInit2(&stream, kGzipWindowBits) == Z_OK;
  }
  ~Inflater() {
    if (ok) inflateEnd(&stream);
  }
  z_stream stream{};
  bool ok = false;
};

GzipReader::GzipReader(std::shared_ptr<Reader> source)
    : source_(std::move(source)), inflater_(std::make_unique<Inflater>()), input_(kInputSize) {
  if (!inflater_->ok) failure_ = Error::New("gzip: cannot initialise the decoder");
}

GzipReader::~GzipReader() = default;

Task<Error> GzipReader::Refill() {
  IoResult read = co_await source_->Read(input_);
  if (read.err) {
    // EOF is not a failure here: bytes that came with it are still decoded.
    if (!Is(read.err, ErrEOF())) co_return read.err;
    source_ended_ = true;
  }
  inflater_->stream.next_in = input_.data();
  inflater_->stream.avail_in = static_cast<uInt>(read.n);
  if (read.n > 0) started_ = true;
  co_return Error();
}

Task<IoResult> GzipReader::Read(Bytes buffer) {
  if (failure_) co_return IoResult{0, failure_};
  // With no room for output inflate would make no progress and the loop below would never end.
  if (buffer.empty()) co_return IoResult{};
  z_stream& z = inflater_->stream;
  for (;;) {
    if (z.avail_in == 0 && !source_ended_) {
      if (Error err = co_await Refill()) {
        failure_ = err;
        co_return IoResult{0, err};
      }
      continue;
    }
    // Running out of input between members, or before the first byte, is a normal end; inside a
    // member it is truncation.
    if (member_ended_ || !started_) {
      if (z.avail_in == 0) co_return IoResult{0, ErrEOF()};
      // Another member follows the one that just ended.
      if (member_ended_) inflateReset(&z);
      member_ended_ = false;
    }
    if (z.avail_in == 0) {
      failure_ = ErrUnexpectedEOF();
      co_return IoResult{0, failure_};
    }
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(std::min<size_t>(buffer.size(), UINT32_MAX));
    int status = inflate(&z, Z_NO_FLUSH);
    size_t produced = buffer.size() - z.avail_out;
    if (status == Z_STREAM_END) {
      member_ended_ = true;
    } else if (status != Z_OK && status != Z_BUF_ERROR) {
      failure_ = Errorf("gzip: invalid data: {}", z.msg ? z.msg : "unknown error");
      co_return IoResult{0, failure_};
    }
    // Input holding only part of a header yields no output, so the loop goes on for more.
    if (produced > 0) co_return IoResult{produced, {}};
  }
}

}  // namespace corvane::http
