// A request head as the server reads it: where it ends, and what it says.
#include "proxy/platform/server/request_head.hpp"
#include "proxy/platform/formats/text.hpp"

#include "proxy/platform/formats/url.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

namespace proxy::platform {

bool valid_content_length(std::string_view s) {
  if (s.empty() || !all_digits(s)) return false;
  std::uint64_t value = 0;
  const auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), value);
  return err == std::errc{} && end == s.data() + s.size() &&
         value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

bool valid_host_header(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= '0' && u <= '9') || ((u | 0x20) >= 'a' && (u | 0x20) <= 'z')) return true;
    return std::string_view("!$%&'()*+,-.:;=[]_~").find(c) != std::string_view::npos;
  });
}

namespace {

/// The version as Go's server reads it: "HTTP/" digit "." digit. Any 1.x is served as HTTP/1.1
/// by rewriting it in place (Beast knows only 1.0 and 1.1); another major version is refused.
head_refusal check_version(char* head, std::size_t head_size) {
  const std::string_view text(head, head_size);
  const std::size_t line_end = text.find("\r\n");
  const std::string_view line = text.substr(0, line_end);
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return head_refusal::bad_request;
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return head_refusal::bad_request;
  const std::string_view version = line.substr(sp2 + 1);
  if (version == "HTTP/1.1" || version == "HTTP/1.0") return head_refusal::none;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !digit(version[5]) ||
      version[6] != '.' || !digit(version[7]))
    return head_refusal::bad_request;
  if (version[5] != '1') return head_refusal::version;
  head[sp2 + 1 + 7] = '1';
  return head_refusal::none;
}

/// Whether an HTTP/1.1 head names a transfer coding the server does not speak: anything but a
/// single Transfer-Encoding field reading "chunked". That is a 501 whatever else the head holds,
/// a Content-Length beside it included, so it is read off the head's lines before Beast, which
/// stops at the first conflict between the two and leaves the coding unread.
bool names_unsupported_coding(std::string_view head) {
  std::size_t codings = 0;
  bool chunked = false;
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2;
    at = head.find("\r\n", start);
    const std::string_view line = head.substr(start, at - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !iequals(line.substr(0, colon), "transfer-encoding"))
      continue;
    ++codings;
    chunked = iequals(trim_ows(line.substr(colon + 1)), "chunked");
  }
  return codings > 1 || (codings == 1 && !chunked);
}

} // namespace

head_scan scan_head(std::string_view data, std::size_t from) {
  const std::size_t size = data.size();
  for (std::size_t i = from; i < size; ++i) {
    const char c = data[i];
    // Line ends must be CRLF: a bare LF or a bare CR is refused before anything else.
    if (c == '\n' && (i == 0 || data[i - 1] != '\r')) return {head_scan::result::bare_line_end, i};
    if (c == '\r' && i + 1 < size && data[i + 1] != '\n')
      return {head_scan::result::bare_line_end, i};
    if (c == '\n' && i >= 3 && data[i - 2] == '\n' && data[i - 3] == '\r')
      return {head_scan::result::complete, i + 1};
  }
  // A CR that ended the buffer is looked at again with the byte after it.
  return {head_scan::result::incomplete, (size > 0 && data[size - 1] == '\r') ? size - 1 : size};
}

head_refusal parse_request_head(request_parser& parser, char* head, std::size_t size,
                                std::size_t max_head_bytes, std::string& path) {
  if (const head_refusal r = check_version(head, size); r != head_refusal::none) return r;
  const std::string_view text(head, size);
  if (!text.substr(0, text.find("\r\n")).ends_with("HTTP/1.0") && names_unsupported_coding(text))
    return head_refusal::not_implemented;
  parser.header_limit(static_cast<std::uint32_t>(max_head_bytes + 1));
  // The fields never take more bytes than the head: one block holds them all.
  parser.fields.reserve(size, 16);
  boost::system::error_code ec;
  const std::size_t used = parser.put(boost::asio::buffer(head, size), ec);
  if (ec || !parser.is_header_done() || used != size) {
    if (parser.refusal != head_refusal::none) return parser.refusal;
    // Beast stops at a second Transfer-Encoding line itself: more than one coding is
    // unsupported, unlike a Transfer-Encoding that contradicts a Content-Length.
    if (ec == boost::beast::http::error::bad_transfer_encoding &&
        !parser.fields.contains("Content-Length"))
      return head_refusal::not_implemented;
    return head_refusal::bad_request;
  }
  // CONNECT names an authority; read it as a URL so that its path is empty.
  auto target = parse_request_uri(parser.method == "CONNECT" && !parser.target.starts_with('/')
                                      ? "http://" + parser.target
                                      : parser.target);
  if (!target) return head_refusal::bad_request;
  path = std::move(target->path);
  return head_refusal::none;
}

} // namespace proxy::platform
