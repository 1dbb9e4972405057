// A whole write goes out at once when the socket takes it, the rest on the loop when it does
// not, and a failure comes back as the error it is; every byte arrives once, in order.
#include "proxy/platform/runtime/write_all.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

namespace net = boost::asio;
using net::ip::tcp;
using proxy::platform::write_all;

struct socket_pair {
  explicit socket_pair(net::io_context& io) : writer(io), reader(io) {
    tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
    writer.connect(acceptor.local_endpoint());
    acceptor.accept(reader);
  }
  tcp::socket writer;
  tcp::socket reader;
};

std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    s[i] = static_cast<char>('a' + i % 23);
  return s;
}

TEST(WriteAll, EveryByteArrivesOnceWhetherTheSocketTakesItAtOnceOrNot) {
  // Small writes go at once; one far past the send buffer is finished on the loop, with the
  // reader draining only after the first part was taken.
  for (const bool non_blocking : {true, false}) {
    for (const std::size_t size : {std::size_t{10}, std::size_t{64} << 20}) {
      net::io_context io;
      socket_pair p(io);
      p.writer.non_blocking(non_blocking);
      const std::string head = pattern(size / 2), tail = pattern(size - size / 2);
      const std::array<net::const_buffer, 2> buffers{net::buffer(head), net::buffer(tail)};
      boost::system::error_code result;
      std::size_t written = 0;
      net::co_spawn(
          io,
          [&]() -> net::awaitable<void> {
            std::tie(result, written) = co_await write_all(p.writer, buffers);
            p.writer.shutdown(tcp::socket::shutdown_send);
          },
          net::detached);
      std::string got;
      net::co_spawn(
          io,
          [&]() -> net::awaitable<void> {
            std::array<char, 1 << 16> piece;
            for (;;) {
              auto [ec, n] =
                  co_await p.reader.async_read_some(net::buffer(piece), proxy::platform::no_throw);
              got.append(piece.data(), n);
              if (ec) break;
            }
          },
          net::detached);
      io.run();
      EXPECT_FALSE(result) << result.message();
      EXPECT_EQ(written, size);
      EXPECT_TRUE(got == head + tail) << "size " << size << ", non-blocking " << non_blocking;
    }
  }
}

TEST(WriteAll, AWriteToAClosedPeerFailsWithItsError) {
  net::io_context io;
  socket_pair p(io);
  p.writer.non_blocking(true);
  p.reader.set_option(net::socket_base::linger(true, 0));
  p.reader.close();
  const std::string bytes = pattern(1 << 20);
  boost::system::error_code result;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        // The reset may land after the first write: a second one sees it.
        for (int i = 0; i < 3 && !result; ++i)
          std::tie(result, std::ignore) = co_await write_all(p.writer, net::buffer(bytes));
      },
      net::detached);
  io.run();
  EXPECT_TRUE(result == net::error::connection_reset || result == net::error::broken_pipe)
      << result.message();
}

} // namespace
