#include <fcntl.h>
#include <unistd.h>

#include "transport/blocking/wake.h"

namespace corvane::transport {

// A pipe whose write end is closed to wake the reader: a thread that finishes
// after its waiter is gone only closes a descriptor of its own.
void WakeNotifier::Notify() {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
}

Task<Error> WakeWaiter::Wait() {
  auto [ec] = co_await end_.async_wait(boost::asio::posix::stream_descriptor::wait_read, kUseTuple);
  co_return FromBoost(ec);
}

Result<std::pair<WakeWaiter, std::unique_ptr<WakeNotifier>>> NewWake(const boost::asio::any_io_executor& executor) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Fail(Error::FromCode(std::error_code(errno, std::system_category())));
  }
  return std::pair{WakeWaiter(boost::asio::posix::stream_descriptor(executor, fds[0])),
                   std::make_unique<WakeNotifier>(fds[1])};
}

}  // namespace corvane::transport
