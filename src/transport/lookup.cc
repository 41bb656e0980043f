/*
 * Runs blocking getaddrinfo calls on detached threads while coroutines await the answers. Lookup
 * wraps a request in a Job and Submit queues it, starting another thread while the limit allows.
 * Work takes jobs through Next, stores the result in the job and notifies the coroutine, which
 * then moves it out. The mutex in Shared guards the queue and the thread count, and each job's own
 * mutex guards its result, so no lock is held during a lookup.
 */
#include "transport/lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "transport/wake.h"

namespace corvane::transport {

namespace {

// How getaddrinfo's failures read: as Asio's resolver reports them.
Error LookupError(int code, int system_errno) {
  namespace error = boost::asio::error;
  switch (code) {
    case EAI_AGAIN:
      return FromBoost(error::host_not_found_try_again);
    case EAI_BADFLAGS:
      return FromBoost(error::invalid_argument);
    case EAI_FAIL:
      return FromBoost(error::no_recovery);
    case EAI_FAMILY:
      return FromBoost(error::address_family_not_supported);
    case EAI_MEMORY:
      return FromBoost(error::no_memory);
    case EAI_NONAME:
    case EAI_ADDRFAMILY:
    case EAI_NODATA:
      return FromBoost(error::host_not_found);
    case EAI_SERVICE:
      return FromBoost(error::service_not_found);
    case EAI_SOCKTYPE:
      return FromBoost(error::socket_type_not_supported);
    default:
      return Error::FromCode(std::error_code(system_errno, std::system_category()));
  }
}

std::optional<ResolvedAddress> FromSockaddr(const sockaddr* address) {
  if (address->sa_family != AF_INET && address->sa_family != AF_INET6) return std::nullopt;
  boost::asio::ip::tcp::endpoint endpoint;
  // The family field is copied with the rest, which tells the endpoint whether it is IPv4 or IPv6;
  // port() converts from network order.
  std::memcpy(endpoint.data(), address,
              address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  return ResolvedAddress{endpoint.address(), endpoint.port()};
}

}  // namespace

Result<ResolvedAddresses> SystemLookup(const std::string& host, const std::string& service, int socket_type) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socket_type;
  // Only families this host has an address of, as Asio's resolver asks.
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  // A null host without AI_PASSIVE yields the loopback address; with the service null too, the
  // call fails with EAI_NONAME, reported as host_not_found.
  int code = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.empty() ? nullptr : service.c_str(), &hints,
                           &found);
  if (code != 0) return Fail(LookupError(code, errno));
  ResolvedAddresses addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (auto address = FromSockaddr(entry->ai_addr)) addresses.push_back(*address);
  }
  ::freeaddrinfo(found);
  // Reached when no entry was IPv4 or IPv6, so a success carries at least one address.
  if (addresses.empty()) return Fail(FromBoost(boost::asio::error::host_not_found));
  return addresses;
}

struct LookupPool::Job {
  Job(std::string host, std::string service, int socket_type, std::unique_ptr<WakeNotifier> notifier)
      : host(std::move(host)), service(std::move(service)), socket_type(socket_type), notifier(std::move(notifier)) {}

  const std::string host;
  const std::string service;
  const int socket_type;
  // Set by the waiting coroutine without a lock and read by Next() under the pool's mutex, hence
  // atomic.
  std::atomic<bool> abandoned{false};
  std::mutex mutex;
  std::optional<Result<ResolvedAddresses>> result;
  // Owned by the job, so the worker can still call it after the waiter has gone.
  std::unique_ptr<WakeNotifier> notifier;
};

struct LookupPool::Shared : std::enable_shared_from_this<Shared> {
  Shared(LookupFunc lookup, size_t max_threads) : lookup(std::move(lookup)), max_threads(max_threads) {}

  // False when no thread could be started and none runs to take the job.
  bool Submit(std::shared_ptr<Job> job) {
    std::lock_guard lock(mutex);
    queue.push_back(std::move(job));
    if (threads < max_threads) {
      try {
        // The new thread's first Next() blocks on the mutex held here, so its decrement of threads
        // cannot come before the increment below. The thread shares ownership of this state and
        // may outlive the pool.
        std::thread(&Shared::Work, shared_from_this()).detach();
        ++threads;
      } catch (const std::system_error&) {
        // Out of threads: the ones running will get to it.
      }
    }
    if (threads > 0) return true;
    // The lock is still held, so the last entry is the job just pushed.
    queue.pop_back();
    return false;
  }

  // A thread takes jobs until none is left, then ends.
  static void Work(std::shared_ptr<Shared> shared) {
    for (;;) {
      std::shared_ptr<Job> job = shared->Next();
      if (!job) return;
      // May block for long; with no lock held, Submit and the other workers carry on meanwhile.
      auto result = shared->lookup(job->host, job->service, job->socket_type);
      {
        std::lock_guard lock(job->mutex);
        job->result = std::move(result);
      }
      job->notifier->Notify();
    }
  }

  std::shared_ptr<Job> Next() {
    std::lock_guard lock(mutex);
    while (!queue.empty() && queue.front()->abandoned) queue.pop_front();
    // Finding the queue empty and giving up the thread's place happen under one lock. Otherwise
    // Submit could count on a thread that is already leaving, and its job would stay queued.
    if (queue.empty()) {
      --threads;
      return nullptr;
    }
    std::shared_ptr<Job> job = std::move(queue.front());
    queue.pop_front();
    return job;
  }

  const LookupFunc lookup;
  const size_t max_threads;
  std::mutex mutex;
  std::deque<std::shared_ptr<Job>> queue;
  size_t threads = 0;
};

LookupPool::LookupPool(LookupFunc lookup, size_t max_threads)
    : shared_(std::make_shared<Shared>(std::move(lookup), max_threads)) {}

LookupPool& LookupPool::System() {
  // Enough for a browser's burst of new names; more would only queue at the
  // system's resolver anyway.
  static constexpr size_t kMaxThreads = 16;
  static LookupPool* pool = new LookupPool(SystemLookup, kMaxThreads);
  return *pool;
}

Task<Result<ResolvedAddresses>> LookupPool::Lookup(std::string host, std::string service, int socket_type) {
  auto wake = NewWake(co_await asio::this_coro::executor);
  if (!wake) co_return Fail(wake.error());
  auto job = std::make_shared<Job>(std::move(host), std::move(service), socket_type, std::move(wake->second));
  // However this coroutine ends, a job nobody waits for is dropped if it has
  // not started.
  struct Abandon {
    ~Abandon() { job->abandoned = true; }
    std::shared_ptr<Job> job;
  } abandon{job};
  if (!shared_->Submit(job)) co_return Fail(Error::FromCode(std::make_error_code(std::errc::resource_unavailable_try_again)));
  if (Error err = co_await wake->first.Wait()) co_return Fail(err);
  std::lock_guard lock(job->mutex);
  // The worker stores the result before it notifies, so the optional is read without a check.
  co_return std::move(*job->result);
}

}  // namespace corvane::transport
