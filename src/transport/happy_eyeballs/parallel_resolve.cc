/*
 * Starts all lookups of a host as separate tasks and returns the queue they fill without waiting
 * for them to finish.
 */
#include "transport/happy_eyeballs/parallel_resolve.h"

#include <memory>

namespace corvane::transport {

namespace {

using ResolveFuncs = std::vector<ResolveFunc>;

// Queues what one lookup found; the last lookup to finish ends the queue.
// Everything runs on the loop's one thread, so a plain count will do.
Task<void> lookupInto(ResolveFunc resolve, Context ctx, std::string host, HappyEyeballsResolutionQueuePtr queue,
                      std::shared_ptr<size_t> pending) {
  Task<Result<std::vector<boost::asio::ip::address>>> lookup = resolve(std::move(ctx), std::move(host));
  Result<std::vector<boost::asio::ip::address>> found = co_await std::move(lookup);
  if (found) {
    queue->Send(HappyEyeballsResolution{std::move(*found), Error()});
  } else {
    // A failed lookup still queues an entry, with no addresses and its error, so the reader learns
    // of it.
    queue->Send(HappyEyeballsResolution{{}, found.error()});
  }
  // Counting down after the send keeps the last entry ahead of the close: with two lookups the
  // first leaves 1, the second reaches 0 and closes.
  if (--*pending == 0) queue->Close();
}

Task<HappyEyeballsResolutionQueuePtr> resolveInParallel(std::shared_ptr<const ResolveFuncs> resolveFuncs, Context ctx,
                                                        std::string host) {
  auto queue = std::make_shared<HappyEyeballsResolutionQueue>();
  // With no lookups no task would ever count down to zero, so the queue is closed here.
  if (resolveFuncs->empty()) {
    queue->Close();
    co_return queue;
  }
  // Set to the full number before any task starts, so a quick lookup can't close the queue early.
  auto pending = std::make_shared<size_t>(resolveFuncs->size());
  auto executor = co_await asio::this_coro::executor;
  for (const ResolveFunc& resolve : *resolveFuncs) {
    // The task takes its arguments by value because it can outlive this coroutine.
    asio::co_spawn(executor, lookupInto(resolve, ctx, host, queue, pending), asio::detached);
  }
  co_return queue;
}

}  // namespace

HappyEyeballsResolveFunc NewParallelHappyEyeballsResolveFunc(std::vector<ResolveFunc> resolveFuncs) {
  auto shared = std::make_shared<const ResolveFuncs>(std::move(resolveFuncs));
  return [shared](Context ctx, std::string host) { return resolveInParallel(shared, std::move(ctx), std::move(host)); };
}

}  // namespace corvane::transport
