#pragma once

// The pieces of Asio every coroutine here uses.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane {
namespace asio = boost::asio;

template <typename T>
using Task = asio::awaitable<T>;

// Completion token that reports errors as a tuple instead of throwing.
inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace corvane
