/*
 * Copies one TCP connection into another through a kernel pipe with splice, so the data does not
 * pass through user memory. Each round fills the pipe from the source and then empties it into the
 * destination, waiting on the socket that is not ready. If the pipe or non-blocking mode cannot be
 * had, CopyBuffer does the work.
 */
#include <fcntl.h>
#include <unistd.h>

#include "transport/splice.h"

namespace corvane::transport {

namespace {

constexpr size_t kPipeSize = 1 << 20;

// The two ends of a kernel pipe, closed together.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) {
      // Marks both ends as absent, so Ok reports false and the destructor closes nothing.
      fds_[0] = fds_[1] = -1;
      return;
    }
    // A larger pipe moves more per system call; the default is fine if refused.
    ::fcntl(fds_[1], F_SETPIPE_SZ, static_cast<int>(kPipeSize));
  }
  ~Pipe() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  // A copy would close the same descriptors twice.
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool Ok() const { return fds_[0] >= 0; }
  int ReadEnd() const { return fds_[0]; }
  int WriteEnd() const { return fds_[1]; }

 private:
  int fds_[2];
};


Error SystemError() { return Error::FromCode(std::error_code(errno, std::system_category())); }

}  // namespace

Task<CopyResult> SpliceTCP(TCPConn& destination, TCPConn& source) {
  Pipe pipe;
  boost::system::error_code ec;
  // A blocking socket could stall the thread inside splice; this way it returns EAGAIN and the
  // coroutine waits instead.
  source.Socket().native_non_blocking(true, ec);
  if (!ec) destination.Socket().native_non_blocking(true, ec);
  if (!pipe.Ok() || ec) co_return co_await CopyBuffer(destination, source);

  CopyResult total;
  for (;;) {
    ssize_t in = ::splice(source.Socket().native_handle(), nullptr, pipe.WriteEnd(), nullptr, kPipeSize,
                          SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (in == 0) co_return total;  // end of stream
    if (in < 0) {
      if (errno != EAGAIN) {
        total.err = SystemError();
        co_return total;
      }
      if (Error err = co_await source.WaitReadable()) {
        total.err = err;
        co_return total;
      }
      continue;
    }
    // The pipe is emptied before the next fill, so EAGAIN above means the source has no data and
    // not that the pipe is full. If 65536 bytes came in and 40000 go out, 25536 remain for the
    // next turn.
    for (auto left = static_cast<size_t>(in); left > 0;) {
      ssize_t out = ::splice(pipe.ReadEnd(), nullptr, destination.Socket().native_handle(), nullptr, left,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (out > 0) {
        left -= static_cast<size_t>(out);
        // Counted on the way out, so a failed copy reports only what the destination accepted.
        total.n += out;
        continue;
      }
      if (out < 0 && errno != EAGAIN) {
        total.err = SystemError();
        co_return total;
      }
      if (Error err = co_await destination.WaitWritable()) {
        total.err = err;
        co_return total;
      }
    }
  }
}

}  // namespace corvane::transport
