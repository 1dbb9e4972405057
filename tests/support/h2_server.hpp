// A scripted HTTP/2 server for client tests: TLS on 127.0.0.1 (ALPN "h2"), nghttp2's server
// session underneath, run on the test's own io_context. Every request is recorded; each answer
// is decided by the test's script.
#pragma once

#include "tests/support/test_pki.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace proxy::testing {

using h2_fields = std::vector<std::pair<std::string, std::string>>;

/// What the server saw of one stream.
struct h2_seen_request {
  std::size_t connection = 0; // which accepted connection, from 0
  std::int32_t stream_id = 0;
  h2_fields headers;                       // in order, pseudo-headers included, as received
  std::string body;                        // the DATA received so far
  h2_fields trailers;                      // a trailing HEADERS frame, if one came
  bool complete = false;                   // END_STREAM seen
  std::optional<std::uint32_t> reset_code; // RST_STREAM received from the client
};

/// How to answer one request. Sent once the request is complete, unless `at_headers`.
struct h2_answer {
  unsigned status = 200;
  h2_fields headers;
  std::string body;
  h2_fields trailers;             // sent as a trailing HEADERS frame after the body
  bool at_headers = false;        // answer as soon as the request's headers are in
  bool never = false;             // never answer (the stream stays open)
  std::vector<unsigned> interims; // 1xx heads sent before the final one
  h2_fields interim_headers;      // sent with every interim head
  std::size_t interim_rounds = 1; // how many times `interims` goes out, without a pause
  bool interims_only = false;     // the interims and nothing else: the stream stays open
};

struct h2_server_settings {
  std::uint32_t max_concurrent_streams = 100;
  std::uint32_t initial_window_size = 65535;
  /// When set, the server sends GOAWAY with this last stream id after the Nth request's headers
  /// arrive (counting from 1 across the connection) and answers nothing above that id.
  std::optional<std::pair<std::size_t, std::int32_t>> goaway_after;
};

class h2_server {
public:
  /// Serves `certificate` (for "127.0.0.1" or any name the test chose) with `settings`;
  /// `script` decides each answer from the request seen so far.
  h2_server(boost::asio::io_context& io, const issued_certificate& certificate,
            h2_server_settings settings, std::function<h2_answer(const h2_seen_request&)> script);
  ~h2_server();
  h2_server(const h2_server&) = delete;
  h2_server& operator=(const h2_server&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  /// Every stream seen, in the order their headers arrived.
  [[nodiscard]] const std::vector<h2_seen_request>& requests() const;
  [[nodiscard]] std::size_t connections() const;
  /// Body bytes the server has sent on `stream_id` of a connection so far: as many as the
  /// client's flow-control windows let through.
  [[nodiscard]] std::size_t body_bytes_sent(std::size_t connection, std::int32_t stream_id) const;
  /// Answers a stream still open (left by `never` or `interims_only`) on a live connection;
  /// false when there is no such stream.
  bool answer(std::size_t connection, std::int32_t stream_id, h2_answer answer);
  /// Closes every connection and the listener.
  void stop();

private:
  struct impl;
  std::shared_ptr<impl> impl_;
};

} // namespace proxy::testing
