// URL references and request targets: splitting, validation and percent-decoding with exactly
// Go's net/url rules. Our own code because general URL libraries normalise what must be refused
// (they read 010.0.0.1 as octal, fold case, resolve dot segments).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace proxy::platform {

/// A parsed URL. Strings are empty when the part is absent.
struct url {
  /// Lower case.
  std::string scheme{};
  /// Set instead of a path for "scheme:rest" where rest does not start with "/".
  std::string opaque{};
  /// An "@" was present in the authority, even with nothing before it.
  bool has_user = false;
  /// As written before the last "@" of the authority.
  std::string user_info{};
  /// host[:port], percent-decoded; IPv6 brackets kept, a zone's "%25" read as "%".
  std::string host{};
  /// Percent-decoded.
  std::string path{};
  /// The path as written, when that differs from its default encoding.
  std::string raw_path{};
  /// As written, not decoded or checked.
  std::string raw_query{};
  /// Percent-decoded.
  std::string fragment{};

  friend bool operator==(const url&, const url&) = default;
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

/// `text` with every byte for which `keep` is false written as %XX (upper-case hex).
[[nodiscard]] std::string percent_escape(std::string_view text, bool (*keep)(unsigned char));

/// A user name or password of a URL's user information with its escapes decoded; nullopt for a
/// malformed escape.
[[nodiscard]] std::optional<std::string> unescape_user_info(std::string_view text);

/// How an address is written as a URL's host: a host name or IPv4 address as it is; an IPv6
/// address in brackets, its zone after "%25" with every byte but the unreserved ones escaped, so
/// that the brackets, the port and the path around it stay unambiguous.
[[nodiscard]] std::string host_literal(std::string_view address);

} // namespace proxy::platform
