// URL references and request targets: splitting, validation and percent-decoding, byte for byte
// as the model applications' own (Go net/url) parser does, so that a deployment's address means
// here exactly what it means to the software that wrote it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace proxy::platform {

struct url {
  std::string scheme;    // lower case
  std::string opaque;    // set instead of a path for "scheme:rest" where rest has no leading "/"
  bool has_user = false; // an "@" was present in the authority, even with nothing before it
  std::string user_info; // raw, as written before the last "@"
  std::string host;      // host[:port] percent-decoded; IPv6 brackets kept; zone "%25" becomes "%"
  std::string path;      // percent-decoded
  std::string raw_path;  // the path as written, when that differs from the default encoding
  std::string raw_query; // as written, not decoded
  std::string fragment;  // percent-decoded
};

/// Parses a URL reference (absolute or relative): the fragment starts at the first "#".
/// Refuses a control byte (below 0x20, or 0x7F) before the fragment, a leading ":", a colon in
/// the first segment of a scheme-less relative reference, bad user information, a port that is
/// not all digits, a bracketed host that is not an IPv6 address, a "[" anywhere else in the host,
/// a host character outside the allowed set and any malformed or disallowed percent-escape
/// outside the query. The empty text is the empty URL.
[[nodiscard]] std::optional<url> parse_url(std::string_view text);

/// Parses an HTTP request target the way an HTTP server reads it: "#" is an ordinary path byte,
/// "*" is accepted as the path "*", and anything else must be absolute or start with "/".
/// An invalid escape in the path is an error; the query is kept raw and not checked.
[[nodiscard]] std::optional<url> parse_request_uri(std::string_view text);

/// The path as it goes on the wire: `raw_path` when it is a valid encoding of `path`, otherwise
/// `path` with every byte outside letters, digits and $ & + , - . / : ; = @ _ ~ written as %XX.
[[nodiscard]] std::string escaped_path(const url& u);

} // namespace proxy::platform
