// The completion token the platform's coroutines await with.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace proxy::platform {

/// Awaits an operation with its error code handed back beside its results, never thrown: a
/// failed read or write is a value the code looks at, like every other failure here.
inline constexpr auto no_throw = boost::asio::as_tuple(boost::asio::use_awaitable);

} // namespace proxy::platform
