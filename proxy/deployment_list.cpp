// The deployment list's members, and the whole-body decoding.
#include "proxy/deployment_list.hpp"

#include <algorithm>

namespace proxy {

// Each member row points at either a string or a flag of record_, the other pointer being null.
// The reader is built from these rows, so record_ and members_ must be declared before reader_.
deployment_list_decoder::deployment_list_decoder(record_sink sink)
    : sink_(std::move(sink)), members_{{
                                  {"id", &record_.ID, nullptr},
                                  {"status", &record_.Status, nullptr},
                                  {"apiUrl", &record_.APIURL, nullptr},
                                  {"apiKey", &record_.APIKey, nullptr},
                                  {"accessible", nullptr, &record_.Accessible},
                                  {"apiAccessible", nullptr, &record_.APIAccessible},
                              }},
      reader_(members_, [this] {
        if (sink_) sink_(record_);
      }) {}

std::optional<std::vector<deployment>>
decode_deployment_list(std::string_view body, const std::function<std::size_t()>& next_piece) {
  std::vector<deployment> records;
  // The copy is needed, as the decoder reuses its one record for the next element.
  deployment_list_decoder decoder([&records](const deployment& d) { records.push_back(d); });
  auto result = deployment_list_decoder::state::need_more;
  std::size_t offset = 0;
  while (result == deployment_list_decoder::state::need_more && offset < body.size()) {
    // A piece of at least one byte, so that a chunker returning 0 cannot stall the loop.
    const std::size_t wanted = next_piece ? std::max<std::size_t>(next_piece(), 1) : body.size();
    // The last piece is cut to what is left: 10 bytes in pieces of 4 go in as 4, 4 and 2.
    const std::size_t n = std::min(wanted, body.size() - offset);
    result = decoder.feed(body.substr(offset, n));
    offset += n;
  }
  // Reached for an empty body too, which skips the loop.
  if (result == deployment_list_decoder::state::need_more) decoder.finish();
  if (!decoder.well_typed()) return std::nullopt;
  return records;
}

} // namespace proxy
