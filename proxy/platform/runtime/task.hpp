// The coroutine type every asynchronous operation of the service returns, and the one way to
// run two of them side by side.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace proxy::platform {

template <class T = void> using task = boost::asio::awaitable<T>;

/// Runs `first` and `second` side by side on the caller's loop and completes once both have:
/// whatever either refers to in the caller's frame outlives both, as that frame waits here.
task<> both(task<> first, task<> second);

} // namespace proxy::platform
