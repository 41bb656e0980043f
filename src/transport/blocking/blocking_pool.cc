#include "transport/blocking/blocking_pool.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "transport/blocking/wake.h"

namespace corvane::transport {

struct BlockingPool::Job {
  Job(std::function<void()> call, std::unique_ptr<WakeNotifier> notifier)
      : call(std::move(call)), notifier(std::move(notifier)) {}

  std::function<void()> call;
  std::atomic<bool> abandoned{false};
  // Taken around the call, and by the waiter once woken: what the call
  // wrote happens before the waiter reads it.
  std::mutex mutex;
  std::unique_ptr<WakeNotifier> notifier;
};

struct BlockingPool::Shared : std::enable_shared_from_this<Shared> {
  explicit Shared(size_t max_threads) : max_threads(max_threads) {}

  // False when no thread could be started and none runs to take the job.
  bool Submit(std::shared_ptr<Job> job) {
    std::lock_guard lock(mutex);
    queue.push_back(std::move(job));
    if (threads < max_threads) {
      try {
        std::thread(&Shared::Work, shared_from_this()).detach();
        ++threads;
      } catch (const std::system_error&) {
        // Out of threads: the ones running will get to it.
      }
    }
    if (threads > 0) return true;
    queue.pop_back();
    return false;
  }

  // A thread takes jobs until none is left, then ends.
  static void Work(std::shared_ptr<Shared> shared) {
    for (;;) {
      std::shared_ptr<Job> job = shared->Next();
      if (!job) return;
      {
        std::lock_guard lock(job->mutex);
        job->call();
      }
      job->notifier->Notify();
    }
  }

  std::shared_ptr<Job> Next() {
    std::lock_guard lock(mutex);
    while (!queue.empty() && queue.front()->abandoned) queue.pop_front();
    if (queue.empty()) {
      --threads;
      return nullptr;
    }
    std::shared_ptr<Job> job = std::move(queue.front());
    queue.pop_front();
    return job;
  }

  const size_t max_threads;
  std::mutex mutex;
  std::deque<std::shared_ptr<Job>> queue;
  size_t threads = 0;
};

BlockingPool::BlockingPool(size_t max_threads) : shared_(std::make_shared<Shared>(max_threads)) {}

Task<Error> BlockingPool::Run(std::function<void()> call) {
  auto wake = NewWake(co_await asio::this_coro::executor);
  if (!wake) co_return wake.error();
  auto job = std::make_shared<Job>(std::move(call), std::move(wake->second));
  // However this coroutine ends, a job nobody waits for is dropped if it has
  // not started.
  struct Abandon {
    ~Abandon() { job->abandoned = true; }
    std::shared_ptr<Job> job;
  } abandon{job};
  if (!shared_->Submit(job)) co_return Error::FromCode(std::make_error_code(std::errc::resource_unavailable_try_again));
  if (Error err = co_await wake->first.Wait()) co_return err;
  std::lock_guard lock(job->mutex);
  co_return Error();
}

}  // namespace corvane::transport
