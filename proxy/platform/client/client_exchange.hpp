// The one exchange over either codec: what an answer means to its consumer (interim or final,
// gzip undone), the time limits, and whether a request that failed may go once more.
#pragma once

#include "proxy/platform/client/codec.hpp"
#include "proxy/platform/runtime/deadline_list.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace proxy::platform {

/// The limits are lists of the transport's, shared by its exchanges (and kept by each, which may
/// outlive the transport); none when null.
struct exchange_options {
  /// From the end of the request to the response head.
  std::shared_ptr<deadline_list> response_header_limit;
  /// The whole exchange, from its start until it is let go, body included.
  std::shared_ptr<deadline_list> total_limit;
};

/// A failed request goes once more only when nothing of it can have reached the peer's
/// application: a reused connection took none of it, or ended before answering one that asks
/// for no change, or the peer refused the stream of one whose body is at hand.
[[nodiscard]] bool may_retry(const outbound_request& request, const outbound_failure& failure,
                             bool reused);

[[nodiscard]] std::unique_ptr<exchange> open_exchange(const boost::asio::any_io_executor& executor,
                                                      std::shared_ptr<stream_source> source,
                                                      outbound_request request,
                                                      const exchange_options& options);

} // namespace proxy::platform
