// The deployment list a model application answers: JSON bytes in, deployment records out.
#pragma once

#include "proxy/deployment.hpp"
#include "proxy/platform/formats/json_list.hpp"

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace proxy {

/// Receives each element of the list as soon as it ends, in order. The reference is valid only
/// during the call; keep a copy of what is wanted.
using record_sink = std::function<void(const deployment&)>;

/// Decodes the list, fed in pieces of any size, handing each record to a sink (see
/// platform::record_list_decoder for what is kept and when a list is usable).
class deployment_list_decoder {
public:
  using state = platform::record_list_decoder::state;
  static constexpr std::size_t max_depth = platform::record_list_decoder::max_depth;

  /// `sink` is called once for each object or null element of the list (an empty sink just
  /// validates the list).
  explicit deployment_list_decoder(record_sink sink);
  // The reader points into this object's record.
  deployment_list_decoder(const deployment_list_decoder&) = delete;
  deployment_list_decoder& operator=(const deployment_list_decoder&) = delete;

  state feed(std::string_view bytes) { return reader_.feed(bytes); }
  state finish() { return reader_.finish(); }
  [[nodiscard]] bool well_typed() const noexcept { return reader_.well_typed(); }
  [[nodiscard]] std::size_t consumed() const noexcept { return reader_.consumed(); }
  [[nodiscard]] state current() const noexcept { return reader_.current(); }

private:
  // Reused from one element to the next, so that its strings keep their capacity.
  deployment record_;
  record_sink sink_;
  const std::array<platform::json_member, 6> members_;
  platform::record_list_decoder reader_;
};

/// Decodes a whole body and collects every element handed over: for tests, fuzzing and
/// benchmarks, which want all of them (the service keeps only the record it looks for).
/// `next_piece` gives the size of each piece fed in turn (0 counts as 1; empty: the body in one
/// piece). Returns nullopt on a syntax error, an unfinished value or a type mismatch.
std::optional<std::vector<deployment>>
decode_deployment_list(std::string_view body, const std::function<std::size_t()>& next_piece = {});

} // namespace proxy
