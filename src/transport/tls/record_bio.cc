/*
 * Connects OpenSSL to memory buffers through a custom BIO, so that the engine does no socket I/O
 * itself. For input, the caller fills InputSpace, reports the count with InputAdded, and the
 * engine then consumes it through Read; for output, Write appends to out_ until TakeOutput removes
 * it. InputAdded also follows the record framing, independently of how far the engine has read.
 */
#include "transport/tls/record_bio.h"

#include <algorithm>
#include <cstring>

namespace corvane::tls {

namespace {
// A whole record (16 KiB of data and its overhead) and the start of the next.
constexpr size_t kInputSize = 32 * 1024;
}  // namespace

struct RecordBIOMethod {
  static RecordBuffers& Buffers(BIO* bio) { return *static_cast<RecordBuffers*>(BIO_get_data(bio)); }

  static int Read(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    RecordBuffers& buffers = Buffers(bio);
    size_t available = buffers.in_end_ - buffers.in_start_;
    if (available == 0) {
      // Zero tells the engine the stream has ended, while -1 with the retry flag means only that
      // more input is needed first.
      if (buffers.in_ended_) return 0;
      BIO_set_retry_read(bio);
      return -1;
    }
    size_t n = std::min(available, static_cast<size_t>(size));
    std::memcpy(data, buffers.in_.data() + buffers.in_start_, n);
    buffers.in_start_ += n;
    return static_cast<int>(n);
  }

  // Accepts everything at once by growing out_, so the engine never has to retry a write.
  static int Write(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    auto& out = Buffers(bio).out_;
    // Same element type on both sides, so the insert is one memcpy.
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + size);
    return size;
  }

  static long Control(BIO* bio, int command, long, void*) {
    RecordBuffers& buffers = Buffers(bio);
    switch (command) {
      case BIO_CTRL_FLUSH:
        // Nothing is held back here, but OpenSSL flushes during the handshake and takes a result
        // of 0 as failure.
        return 1;
      case BIO_CTRL_PENDING:
        return static_cast<long>(buffers.in_end_ - buffers.in_start_);
      case BIO_CTRL_WPENDING:
        return static_cast<long>(buffers.out_.size());
      case BIO_CTRL_EOF:
        return buffers.in_ended_ && buffers.in_start_ == buffers.in_end_;
      default:
        return 0;
    }
  }

  static int Create(BIO* bio) {
    // OpenSSL refuses to read or write through a BIO that is not marked initialized.
    BIO_set_init(bio, 1);
    return 1;
  }

  static const BIO_METHOD* Get() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvane records");
      BIO_meth_set_read(m, Read);
      BIO_meth_set_write(m, Write);
      BIO_meth_set_ctrl(m, Control);
      BIO_meth_set_create(m, Create);
      return m;
    }();
    return method;
  }
};

RecordBuffers::RecordBuffers() : in_(kInputSize) {}

Bytes RecordBuffers::InputSpace() {
  if (in_start_ == in_end_) {
    in_start_ = in_end_ = 0;
  } else if (in_start_ > 0) {
    // Moves unread bytes to the front so that the free space is one piece: with start 100 and end
    // 300, 200 bytes move and 32568 of 32768 are free. Spans returned earlier no longer mark the
    // right place after this.
    std::memmove(in_.data(), in_.data() + in_start_, in_end_ - in_start_);
    in_end_ -= in_start_;
    in_start_ = 0;
  }
  return Bytes(in_.data() + in_end_, in_.size() - in_end_);
}

// n must not exceed the space InputSpace returned. A header or body may be spread over several
// calls, so the progress is kept in members.
void RecordBuffers::InputAdded(size_t n) {
  const uint8_t* p = in_.data() + in_end_;
  const uint8_t* end = p + n;
  while (p < end) {
    if (record_left_ > 0) {
      size_t skipped = std::min(record_left_, static_cast<size_t>(end - p));
      record_left_ -= skipped;
      p += skipped;
      continue;
    }
    header_[header_seen_++] = *p++;
    if (header_seen_ == sizeof header_) {
      // The last two header bytes are the body length, high byte first: 0x01 and 0x2C give 300,
      // and the next 300 bytes are skipped before another header is collected.
      record_left_ = static_cast<size_t>(header_[3]) << 8 | header_[4];
      header_seen_ = 0;
    }
  }
  in_end_ += n;
}

void RecordBuffers::TakeOutput(std::vector<uint8_t>& batch) {
  batch.clear();
  batch.swap(out_);
}

BIO* RecordBuffers::NewBIO() {
  BIO* bio = BIO_new(RecordBIOMethod::Get());
  // The BIO keeps a plain pointer to this object, which must stay at the same address for as long
  // as the BIO is used.
  if (bio != nullptr) BIO_set_data(bio, this);
  return bio;
}

}  // namespace corvane::tls
