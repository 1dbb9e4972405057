// The coroutine type every asynchronous operation of the service returns.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace proxy::platform {

template <class T = void> using task = boost::asio::awaitable<T>;

} // namespace proxy::platform
