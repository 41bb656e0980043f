#include <windows.h>

#include "transport/blocking/wake.h"

namespace corvane::transport {

namespace {
Error LastError() {
  return Error::FromCode(std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
}
}  // namespace

// An event that stays set once set: the notifier holds a handle of its own,
// which it closes after setting the event, so a thread that finishes after
// its waiter is gone touches nothing of the waiter's.
void WakeNotifier::Notify() {
  if (handle_ == nullptr) return;
  ::SetEvent(handle_);
  ::CloseHandle(handle_);
  handle_ = nullptr;
}

Task<Error> WakeWaiter::Wait() {
  // A wait on a handle takes no per-operation cancellation of its own: a
  // cancelled waiter cancels it by hand, and lets go of the slot after.
  asio::cancellation_slot slot = (co_await asio::this_coro::cancellation_state).slot();
  if (slot.is_connected()) slot.assign([this](asio::cancellation_type) { end_.cancel(); });
  auto [ec] = co_await end_.async_wait(kUseTuple);
  if (slot.is_connected()) slot.clear();
  co_return FromBoost(ec);
}

Result<std::pair<WakeWaiter, std::unique_ptr<WakeNotifier>>> NewWake(const boost::asio::any_io_executor& executor) {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return Fail(LastError());
  HANDLE notifier_end = nullptr;
  HANDLE self = ::GetCurrentProcess();
  if (!::DuplicateHandle(self, event, self, &notifier_end, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    Error err = LastError();
    ::CloseHandle(event);
    return Fail(err);
  }
  return std::pair{WakeWaiter(boost::asio::windows::object_handle(executor, event)),
                   std::make_unique<WakeNotifier>(notifier_end)};
}

}  // namespace corvane::transport
