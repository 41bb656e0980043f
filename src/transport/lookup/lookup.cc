#include "transport/lookup/lookup.h"

// The system's socket and name-lookup headers, whichever they are here.
#include <boost/asio/detail/socket_types.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstring>
#include <optional>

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

LookupPool::LookupPool(LookupFunc lookup, size_t max_threads)
    : lookup_(std::make_shared<const LookupFunc>(std::move(lookup))), pool_(max_threads) {}

LookupPool& LookupPool::System() {
  // Enough for a browser's burst of new names; more would only queue at the
  // system's resolver anyway.
  static constexpr size_t kMaxThreads = 16;
  static LookupPool* pool = new LookupPool(SystemLookup, kMaxThreads);
  return *pool;
}

Task<Result<ResolvedAddresses>> LookupPool::Lookup(std::string host, std::string service, int socket_type) {
  auto result = std::make_shared<Result<ResolvedAddresses>>();
  // Made apart from the co_await: g++ 12 may destroy a temporary made inside
  // a co_await expression twice.
  std::function<void()> call = [lookup = lookup_, result, host = std::move(host), service = std::move(service),
                                socket_type] { *result = (*lookup)(host, service, socket_type); };
  Error err = co_await pool_.Run(std::move(call));
  if (err) co_return Fail(err);
  co_return std::move(*result);
}

}  // namespace corvane::transport
