// The event loop the service runs on: every connection, exchange and timer, one thread.
#pragma once

#include <boost/asio/io_context.hpp>

namespace proxy::platform {

using event_loop = boost::asio::io_context;

} // namespace proxy::platform
