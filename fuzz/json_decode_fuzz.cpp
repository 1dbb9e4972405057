// libFuzzer target for the deployment-list decoder: no input may crash it, and the answer (the
// records handed over as well as the verdict) must not depend on how the body is split into
// chunks or on what follows the value.
#include "proxy/deployment_list.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using proxy::deployment_list_decoder;
using state = deployment_list_decoder::state;

struct outcome {
  state result;
  std::size_t consumed;                // bytes of the body that belong to the value
  std::vector<proxy::deployment> seen; // every record handed over, in order
  bool well_typed;

  friend bool operator==(const outcome&, const outcome&) = default;
};

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// Feeds `body` in chunks whose sizes come from `next_chunk`, then ends it.
template <typename Chunker> outcome decode(std::string_view body, Chunker next_chunk) {
  std::vector<proxy::deployment> seen;
  deployment_list_decoder decoder([&seen](const proxy::deployment& d) { seen.push_back(d); });
  state result = state::need_more;
  std::size_t offset = 0;
  std::size_t consumed = 0;
  while (result == state::need_more && offset < body.size()) {
    const std::size_t n = std::min<std::size_t>(next_chunk(), body.size() - offset);
    result = decoder.feed(body.substr(offset, n));
    require(result != state::need_more || decoder.consumed() == n, "need_more uses every byte");
    require(decoder.consumed() <= n, "consumed within the chunk");
    consumed += decoder.consumed();
    offset += n;
  }
  if (result == state::need_more) result = decoder.finish();
  require(result != state::need_more, "finish decides");
  require(!decoder.well_typed() || result == state::done, "well typed only when done");
  if (result == state::done) {
    const std::size_t handed = seen.size();
    require(decoder.feed("[{}]") == state::done && decoder.consumed() == 0 && seen.size() == handed,
            "done stays done");
  }
  return {result, result == state::failed ? 0 : consumed, std::move(seen), decoder.well_typed()};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const outcome whole = decode(body, [&] { return body.size(); });

  const outcome bytewise = decode(body, [] { return std::size_t{1}; });
  require(bytewise == whole, "byte-at-a-time feeding agrees with whole feeding");

  // Chunk sizes drawn from the input itself, so the fuzzer steers the split points too.
  std::uint32_t seed = 2166136261u;
  for (const std::uint8_t c : body)
    seed = (seed ^ c) * 16777619u;
  const outcome split = decode(body, [&] {
    seed = seed * 1664525u + 1013904223u;
    return std::size_t{1} + (seed >> 24) % 23;
  });
  require(split == whole, "random splits agree with whole feeding");

  // The value ends where the decoder said: its bytes alone give the same answer.
  if (whole.result == state::done) {
    const outcome prefix = decode(body.substr(0, whole.consumed), [&] { return body.size(); });
    require(prefix == whole, "the consumed prefix alone gives the same answer");
  }
  return 0;
}
