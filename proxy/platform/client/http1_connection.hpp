// HTTP/1.1 over one connected stream, plain TCP or TLS: a request written in its fixed order and
// its answer read as it is taken, one exchange at a time. The connection neither dials nor pools;
// it goes back to whoever lent it once an answer was read to its end.
#pragma once

#include "proxy/platform/client/codec.hpp"
#include "proxy/platform/client/tls.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace proxy::platform {

class http1_connection {
public:
  explicit http1_connection(boost::asio::ip::tcp::socket s);
  explicit http1_connection(std::unique_ptr<tls_stream> t);

  [[nodiscard]] boost::asio::ip::tcp::socket& socket() { return tls ? tls->lowest_layer() : plain; }
  void close();
  /// Closes a connection with nothing in flight by a reset rather than a shutdown: a closed one
  /// would sit in TIME_WAIT here, and under a steady load on one host those pile up until every
  /// new connection's port search crawls.
  void discard();
  task<std::tuple<boost::system::error_code, std::size_t>>
  write(const std::vector<boost::asio::const_buffer>& buffers);

  /// Unused (closed) when the connection speaks TLS: the TLS stream owns the socket then.
  boost::asio::ip::tcp::socket plain;
  std::unique_ptr<tls_stream> tls;
  /// Who the connection is to, as its pool keys its peers.
  std::string peer_key;
  /// Whether it served an exchange before: only such a connection may have been closed by its
  /// peer while it waited, which is what a retry is for.
  bool reused = false;
};

/// Takes back a connection whose exchange is over: closed unless it may carry another.
using connection_return = std::function<void(std::shared_ptr<http1_connection>)>;

/// A stream for `request` on `connection`, which goes to `give_back` once, when the stream is
/// done with it: open once the answer was read to its end with the request wholly out (or when
/// nothing was ever written on it), else closed. A body at hand in `request` is written from
/// there: the request outlives the stream's writes.
[[nodiscard]] std::unique_ptr<codec_stream>
open_http1_stream(std::shared_ptr<http1_connection> connection, const outbound_request& request,
                  connection_return give_back);

} // namespace proxy::platform
