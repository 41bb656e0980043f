#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "core/limited_reader.h"
#include "transport/direct/splice.h"

namespace corvane::transport {

namespace {

constexpr size_t kPipeSize = 1 << 20;

// The two ends of a kernel pipe, closed together.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) {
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
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool Ok() const { return fds_[0] >= 0; }
  int ReadEnd() const { return fds_[0]; }
  int WriteEnd() const { return fds_[1]; }

 private:
  int fds_[2];
};

using PipePtr = std::unique_ptr<Pipe>;

// Empty pipes kept for this thread's next burst, so that moving bytes after
// a pause sets up no pipe. Only an empty pipe may come back.
class SparePipes {
 public:
  static SparePipes& OfThisThread() {
    thread_local SparePipes spares;
    return spares;
  }
  // Null when the system gives no pipe (out of descriptors).
  PipePtr Take() {
    if (spares_.empty()) {
      auto pipe = std::make_unique<Pipe>();
      return pipe->Ok() ? std::move(pipe) : nullptr;
    }
    PipePtr pipe = std::move(spares_.back());
    spares_.pop_back();
    return pipe;
  }
  void Return(PipePtr empty) {
    if (spares_.size() < kMaxSpares) spares_.push_back(std::move(empty));
  }

 private:
  static constexpr size_t kMaxSpares = 16;
  std::vector<PipePtr> spares_;
};

Error SystemError() { return Error::FromCode(std::error_code(errno, std::system_category())); }

}  // namespace

Task<CopyResult> SpliceTCP(TCPConn& destination, TCPConn& source, std::optional<uint64_t> limit) {
  boost::system::error_code ec;
  source.Socket().native_non_blocking(true, ec);
  if (!ec) destination.Socket().native_non_blocking(true, ec);
  // How much more may move: without a limit, all the stream has.
  auto remaining = [&](const CopyResult& done) { return limit ? *limit - static_cast<uint64_t>(done.n) : UINT64_MAX; };
  CopyResult total;
  if (ec) {
    LimitedReader limited(source, remaining(total));
    co_return co_await CopyBuffer(destination, limited);
  }

  // The pipe is held only while bytes move through it, so an idle tunnel
  // waits without one: it costs neither descriptors nor kernel buffers. A
  // pipe that a failure leaves with bytes in it is closed, never reused.
  PipePtr pipe;
  for (;;) {
    // Every byte taken from the source has been written: the pipe is empty.
    uint64_t left = remaining(total);
    if (left == 0) {
      if (pipe) SparePipes::OfThisThread().Return(std::move(pipe));
      co_return total;
    }
    size_t want = left < kPipeSize ? static_cast<size_t>(left) : kPipeSize;
    if (!pipe && !(pipe = SparePipes::OfThisThread().Take())) {
      // Out of descriptors: the rest goes through user space.
      LimitedReader limited(source, left);
      CopyResult rest = co_await CopyBuffer(destination, limited);
      total.n += rest.n;
      total.err = rest.err;
      co_return total;
    }
    ssize_t in = ::splice(source.Socket().native_handle(), nullptr, pipe->WriteEnd(), nullptr, want,
                          SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (in == 0) {  // end of stream
      SparePipes::OfThisThread().Return(std::move(pipe));
      co_return total;
    }
    if (in < 0) {
      if (errno != EAGAIN) {
        total.err = SystemError();
        co_return total;
      }
      // Empty: everything read so far has been written.
      SparePipes::OfThisThread().Return(std::move(pipe));
      if (Error err = co_await source.WaitReadable()) {
        total.err = err;
        co_return total;
      }
      continue;
    }
    for (auto in_pipe = static_cast<size_t>(in); in_pipe > 0;) {
      ssize_t out = ::splice(pipe->ReadEnd(), nullptr, destination.Socket().native_handle(), nullptr, in_pipe,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (out > 0) {
        in_pipe -= static_cast<size_t>(out);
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
