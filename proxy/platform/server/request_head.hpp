// A request head as the server reads it: where it ends, and what it says, refused exactly where
// the service's rules differ from Beast's own.
#pragma once

#include "proxy/platform/formats/headers.hpp"

#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace proxy::platform {

/// A head that the server answers itself, without calling the handler.
enum class head_refusal : unsigned {
  none = 0,
  bad_request = 400,
  too_large = 431,
  not_implemented = 501,
  version = 505,
};

/// A Content-Length value: digits whose value fits a signed 64-bit count, as every reader of
/// the body downstream counts it.
[[nodiscard]] bool valid_content_length(std::string_view s);
/// The bytes a Host header may hold.
[[nodiscard]] bool valid_host_header(std::string_view host);

/// Where the head in the buffered input ends. `from` is where an earlier scan of the same
/// input stopped (its `size` when it was incomplete).
struct head_scan {
  enum class result { incomplete, complete, bare_line_end };
  result kind = result::incomplete;
  /// complete: the head's length, final CRLFCRLF included; incomplete: where to resume.
  std::size_t size = 0;
};
[[nodiscard]] head_scan scan_head(std::string_view buffered, std::size_t from);

/// Beast's parser with a field store of our own: Beast's own store cannot hold a field over
/// 64 KiB, and the head limit the server enforces is far larger. Body bytes are copied straight
/// into the buffer the handler reads into.
class request_parser final : public boost::beast::http::basic_parser<true> {
public:
  request_parser() {
    eager(true);
    body_limit(boost::none);
  }

  header_map fields;
  /// The trailer section of a chunked body, once the body has ended.
  header_map trailers;
  std::string method;
  std::string target;
  int version = 11;
  head_refusal refusal = head_refusal::none;
  std::span<char> sink;
  std::size_t delivered = 0;

private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method_text,
                       boost::beast::string_view target_text, int version_number,
                       boost::system::error_code&) override {
    method.assign(method_text.data(), method_text.size());
    target.assign(target_text.data(), target_text.size());
    version = version_number;
  }

  void on_response_impl(int, boost::beast::string_view, int,
                        boost::system::error_code& ec) override {
    ec = boost::beast::http::error::bad_method;
  }

  void on_field_impl(boost::beast::http::field, boost::beast::string_view name_view,
                     boost::beast::string_view value_view, boost::system::error_code& ec) override {
    const std::string_view name(name_view.data(), name_view.size());
    const std::string_view value(value_view.data(), value_view.size());
    if (is_header_done()) {
      trailers.add_raw(name, value);
      return;
    }
    if (boost::beast::iequals(name, "content-length") && !valid_content_length(value)) {
      refusal = head_refusal::bad_request;
      ec = boost::beast::http::error::bad_content_length;
      return;
    }
    fields.add_raw(name, value);
  }

  void on_header_impl(boost::system::error_code& ec) override {
    refusal = check_framing_and_host();
    if (refusal != head_refusal::none) ec = boost::beast::http::error::bad_value;
  }

  // Framing the service refuses although Beast would accept it: anything that lets two
  // readers of the same bytes disagree on where the body ends.
  head_refusal check_framing_and_host() const {
    const std::size_t lengths = fields.count("Content-Length");
    if (lengths > 1) {
      const std::string_view first = fields.get("Content-Length");
      for (const auto& f : fields.fields())
        if (boost::beast::iequals(f.name, "content-length") && f.value != first)
          return head_refusal::bad_request;
    }
    const std::size_t encodings = fields.count("Transfer-Encoding");
    if (encodings > 0) {
      if (lengths > 0) return head_refusal::bad_request;
      if (version < 11) return head_refusal::bad_request;
      if (encodings > 1 || !iequals(fields.get("Transfer-Encoding"), "chunked"))
        return head_refusal::not_implemented;
    }
    const std::size_t hosts = fields.count("Host");
    if (hosts > 1) return head_refusal::bad_request;
    if (hosts == 0 && version >= 11) return head_refusal::bad_request;
    if (hosts == 1 && !valid_host_header(fields.get("Host"))) return head_refusal::bad_request;
    return head_refusal::none;
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::system::error_code&) override {}

  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code& ec) override {
    return deliver({body.data(), body.size()}, ec);
  }

  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::system::error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::system::error_code& ec) override {
    return deliver({body.data(), body.size()}, ec);
  }

  void on_finish_impl(boost::system::error_code&) override {}

  // Takes what fits into the handler's buffer; when it is full, stops the parser with
  // need_buffer so that put() returns instead of looping on a body nobody can take.
  std::size_t deliver(std::string_view body, boost::system::error_code& ec) {
    const std::size_t n = std::min(body.size(), sink.size() - delivered);
    std::memcpy(sink.data() + delivered, body.data(), n);
    delivered += n;
    if (n < body.size()) ec = boost::beast::http::error::need_buffer;
    return n;
  }
};

/// Parses one complete head (as found by scan_head) into `parser` and decodes its target's
/// path into `path`. Rewrites an HTTP/1.x version other than 1.0 and 1.1 in place to 1.1.
[[nodiscard]] head_refusal parse_request_head(request_parser& parser, char* head, std::size_t size,
                                              std::size_t max_head_bytes, std::string& path);

} // namespace proxy::platform
