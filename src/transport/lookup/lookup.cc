#include "transport/lookup/lookup.h"

#include <atomic>
// The system's socket and name-lookup headers, whichever they are here.
#include <boost/asio/detail/socket_types.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "transport/lookup/wake.h"

namespace corvane::transport {

namespace {

// How getaddrinfo's failures read: as Asio's resolver reports them, with
// `system_code` for the rest. Some codes share a value on some systems, and
// not every system has them all.
Error LookupError(int code, int system_code) {
  namespace error = boost::asio::error;
  const std::pair<int, boost::system::error_code> known[] = {
    {EAI_AGAIN, error::host_not_found_try_again},
    {EAI_BADFLAGS, error::invalid_argument},
    {EAI_FAIL, error::no_recovery},
    {EAI_FAMILY, error::address_family_not_supported},
    {EAI_MEMORY, error::no_memory},
    {EAI_NONAME, error::host_not_found},
#if defined(EAI_ADDRFAMILY)
    {EAI_ADDRFAMILY, error::host_not_found},
#endif
    {EAI_NODATA, error::host_not_found},
    {EAI_SERVICE, error::service_not_found},
    {EAI_SOCKTYPE, error::socket_type_not_supported},
  };
  for (const auto& [eai, reported] : known) {
    if (code == eai) return FromBoost(reported);
  }
  return Error::FromCode(std::error_code(system_code, std::system_category()));
}

std::optional<ResolvedAddress> FromSockaddr(const sockaddr* address) {
  if (address->sa_family != AF_INET && address->sa_family != AF_INET6) return std::nullopt;
  boost::asio::ip::tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), address, address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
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
  int code =
      ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.empty() ? nullptr : service.c_str(), &hints, &found);
#if defined(_WIN32)
  // Its codes are the system's own error codes there.
  const int system_code = code;
#else
  const int system_code = errno;
#endif
  if (code != 0) return Fail(LookupError(code, system_code));
  ResolvedAddresses addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (auto address = FromSockaddr(entry->ai_addr)) addresses.push_back(*address);
  }
  ::freeaddrinfo(found);
  if (addresses.empty()) return Fail(FromBoost(boost::asio::error::host_not_found));
  return addresses;
}

struct LookupPool::Job {
  Job(std::string host, std::string service, int socket_type, std::unique_ptr<WakeNotifier> notifier)
      : host(std::move(host)), service(std::move(service)), socket_type(socket_type), notifier(std::move(notifier)) {}

  const std::string host;
  const std::string service;
  const int socket_type;
  std::atomic<bool> abandoned{false};
  std::mutex mutex;
  std::optional<Result<ResolvedAddresses>> result;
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
  if (!shared_->Submit(job))
    co_return Fail(Error::FromCode(std::make_error_code(std::errc::resource_unavailable_try_again)));
  if (Error err = co_await wake->first.Wait()) co_return Fail(err);
  std::lock_guard lock(job->mutex);
  co_return std::move(*job->result);
}

}  // namespace corvane::transport
