/*
 * Keeps a one-byte read pending in a detached coroutine and sorts its outcome into a byte to hand
 * back, a lost client, or a read that Stop ended.
 */
#include "http/server/client_gone_watch.h"

namespace corvane::http {

// Shared with the detached Watch, which may outlive the ClientGoneWatch.
struct ClientGoneWatch::State {
  std::function<void()> client_gone;
  std::unique_ptr<asio::steady_timer> finished;
  uint8_t byte = 0;
  bool got_byte = false;
  bool running = false;
  bool stopping = false;
};

ClientGoneWatch::ClientGoneWatch(transport::StreamConnPtr conn, std::function<void()> client_gone)
    : conn_(std::move(conn)), state_(std::make_shared<State>()) {
  state_->client_gone = std::move(client_gone);
}

void ClientGoneWatch::Start(const asio::any_io_executor& executor) {
  if (state_->running) return;
  state_->running = true;
  state_->finished = std::make_unique<asio::steady_timer>(executor, TimePoint::max());
  asio::co_spawn(executor, Watch(conn_, state_), asio::detached);
}

Task<void> ClientGoneWatch::Watch(transport::StreamConnPtr conn, std::shared_ptr<State> state) {
  IoResult read = co_await conn->Read(Bytes(&state->byte, 1));
  if (read.n == 1) {
    state->got_byte = true;
  } else if (!state->stopping) {
    state->client_gone();
  }
  state->running = false;
  state->finished->cancel();
}

Task<void> ClientGoneWatch::Stop(boost::beast::flat_buffer& buffer) {
  // If Watch has already ended, its cancel is past and waiting on the timer would never return.
  if (state_->running) {
    // Set before the deadline, or Watch would take the ended read for a lost client.
    state_->stopping = true;
    // A deadline in the past ends the pending read at once.
    conn_->SetReadDeadline(Clock::now());
    co_await state_->finished->async_wait(kUseTuple);
    // Clears the deadline so that later reads on the connection do not fail.
    conn_->SetReadDeadline(TimePoint{});
  }
  if (state_->got_byte) {
    auto room = buffer.prepare(1);
    *static_cast<uint8_t*>(room.data()) = state_->byte;
    buffer.commit(1);
    state_->got_byte = false;
  }
}

}  // namespace corvane::http
