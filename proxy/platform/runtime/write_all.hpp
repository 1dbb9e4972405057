// Writing a whole buffer sequence to a socket, at once when the socket takes it.
#pragma once

#include "proxy/platform/runtime/no_throw.hpp"
#include "proxy/platform/runtime/task.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>

#include <cstddef>
#include <tuple>
#include <vector>

namespace proxy::platform {

/// Most writes fit in the socket's send buffer: one that a non-blocking socket takes whole at
/// once costs no operation on the loop, and its caller goes on in the same pass of the loop
/// rather than after a posted completion. What the socket does not take is written on the loop.
template <class Socket, class Buffers>
task<std::tuple<boost::system::error_code, std::size_t>> write_all(Socket& socket,
                                                                   const Buffers& buffers) {
  namespace net = boost::asio;
  std::size_t sent = 0;
  if (socket.non_blocking()) {
    boost::system::error_code ec;
    sent = socket.write_some(buffers, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
      ec = {};
      sent = 0;
    }
    if (ec || sent == net::buffer_size(buffers)) co_return std::tuple{ec, sent};
  }
  std::vector<net::const_buffer> rest;
  std::size_t skip = sent;
  for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
       ++it) {
    net::const_buffer b(*it);
    const std::size_t dropped = std::min(skip, b.size());
    skip -= dropped;
    b += dropped;
    if (b.size() > 0) rest.push_back(b);
  }
  const auto [ec, n] = co_await net::async_write(socket, rest, no_throw);
  co_return std::tuple{ec, sent + n};
}

} // namespace proxy::platform
