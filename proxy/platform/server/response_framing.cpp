// How an answer's head frames its body.
#include "proxy/platform/server/response_framing.hpp"

#include <charconv>

namespace proxy::platform {
namespace {

std::optional<std::uint64_t> count_of(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

} // namespace

bool body_allowed_for_status(unsigned code) {
  return !((code >= 100 && code <= 199) || code == 204 || code == 304);
}

response_framing decide_framing(const header_map& headers, const framing_facts& facts) {
  response_framing out;
  for (const auto& f : headers.fields())
    if (iequals(f.name, "Trailer"))
      for_each_list_item(f.value, [&](std::string_view name) {
        out.trailers.push_back(canonical_header_name(name));
      });
  if (!body_allowed_for_status(facts.status)) {
    // Such an answer ends with its head: framing would make the caller wait for a body.
    out.drop_content_type = facts.status == 304;
    return out;
  }
  const std::string_view set = headers.get("Content-Length");
  if (const auto count = count_of(set); !set.empty() && count) {
    out.content_length = std::string(set);
    out.bound = count;
    return out;
  }
  if (facts.handler_done && out.trailers.empty() && !facts.head_method) {
    out.content_length = std::to_string(facts.buffered);
    out.bound = facts.buffered;
  } else if (facts.handler_done && facts.head_method) {
    // A HEAD answer tells the length of what it would have sent, when it wrote any.
    if (facts.buffered > 0) out.content_length = std::to_string(facts.buffered);
  } else if (!facts.head_method) {
    out.chunked = facts.http11;
    out.close = !facts.http11;
  }
  return out;
}

} // namespace proxy::platform
