#include "transport/tunnel.h"

#include "core/multi_reader.h"

namespace corvane::transport {

namespace {

// Client to target. A client that ends its side cleanly half-closes the
// target, which may still answer; one that fails (reset, vanished) takes the
// whole tunnel down, so a silent target cannot hold it open forever.
Task<void> CopyClientToTarget(std::shared_ptr<Reader> client, StreamConnPtr target) {
  CopyResult copied;
  if (auto* reader_from = dynamic_cast<ReaderFrom*>(target.get())) {
    copied = co_await reader_from->ReadFrom(*client);
  } else {
    copied = co_await Copy(*target, *client);
  }
  if (copied.err) {
    target->Close();
  } else {
    co_await target->CloseWrite();
  }
}

}  // namespace

Task<void> Tunnel(StreamConnPtr client, std::vector<uint8_t> early, StreamConnPtr target) {
  auto client_reader = std::make_shared<PrefixedReader>(std::move(early), client);
  asio::co_spawn(co_await asio::this_coro::executor, CopyClientToTarget(client_reader, target), asio::detached);
  co_await Copy(*client, *target);
  target->Close();
  client->Close();
}

}  // namespace corvane::transport
