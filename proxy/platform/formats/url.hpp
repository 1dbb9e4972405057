// URL references and request targets: splitting, validation and percent-decoding with exactly
// Go's net/url rules, and host:port as Go's net package splits and joins it. Our own code because
// general URL libraries normalise what must be refused (they read 010.0.0.1 as octal, fold case,
// resolve dot segments).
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

/// What parse_url takes for a host in brackets.
enum class url_brackets {
  /// An IPv6 address and nothing else, its zone (after "%25") not empty, and "[" nowhere in the
  /// host but at its start. Newer Go refuses the rest, and so does the service for the URLs it
  /// sends requests to.
  ipv6_only,
  /// Whatever a host may hold, "[" and "]" included anywhere: Go 1.19's url.Parse, the reading
  /// Go's clients give HTTPS_PROXY, so "http://[px]:3128" names the host "px" there.
  any_host,
};

/// Parses a URL reference (absolute or relative): the fragment starts at the first "#".
/// Refuses a control byte (below 0x20, or 0x7F) before the fragment, a leading ":", a colon in
/// the first segment of a scheme-less relative reference, bad user information, a port that is
/// not all digits, a bracketed host that `brackets` does not take, a host character outside the
/// allowed set and any malformed or disallowed percent-escape outside the query. The empty text
/// is the empty URL.
[[nodiscard]] std::optional<url> parse_url(std::string_view text,
                                           url_brackets brackets = url_brackets::ipv6_only);

/// Parses an HTTP request target the way an HTTP server reads it: "#" is an ordinary path byte,
/// "*" is accepted as the path "*", and anything else must be absolute or start with "/".
/// An invalid escape in the path is an error; the query is kept raw and not checked.
[[nodiscard]] std::optional<url> parse_request_uri(std::string_view text);

/// The path as it goes on the wire: `raw_path` when it is a valid encoding of `path`, otherwise
/// `path` with every byte outside letters, digits and $ & + , - . / : ; = @ _ ~ written as %XX.
[[nodiscard]] std::string escaped_path(const url& u);

/// `text` with every byte for which `keep` is false written as %XX (upper-case hex).
[[nodiscard]] std::string percent_escape(std::string_view text, bool (*keep)(unsigned char));

/// Letters, digits and "-._~": the bytes that no part of a URL needs escaped.
[[nodiscard]] bool is_unreserved(unsigned char c);

/// A user name or password of a URL's user information with its escapes decoded; nullopt for a
/// malformed escape.
[[nodiscard]] std::optional<std::string> unescape_user_info(std::string_view text);

struct user_password {
  std::string user;
  std::string password;

  friend bool operator==(const user_password&, const user_password&) = default;
};

/// A URL's user information as a name and a password: split at the first ":" (a password may
/// hold more of them), each unescaped; without a ":" the password is empty. nullopt for a
/// malformed escape.
[[nodiscard]] std::optional<user_password> user_credentials(std::string_view user_info);

/// A host and a port, as views into the text they were split from.
struct host_port {
  std::string_view host;
  std::string_view port;

  friend bool operator==(const host_port&, const host_port&) = default;
};

/// A URL's host field split as Go's URL.Hostname and URL.Port split it: a trailing ":" with
/// digits, possibly none, is the port, and brackets around what is left are dropped. Anything
/// else stays in the host: "[fd00::1]x" has no port and keeps its brackets.
[[nodiscard]] host_port split_url_host(std::string_view host);

/// "host:port" split as Go's net.SplitHostPort splits it, with which Go's clients read NO_PROXY
/// entries: the port is whatever follows the last ":", maybe empty or no number; a host with a
/// ":" must be in brackets that close right before it, and no other "[" or "]" may stand
/// anywhere. Unlike split_url_host it fails instead of leaving text in the host: nullopt without
/// a ":" or when the brackets do not fit.
[[nodiscard]] std::optional<host_port> split_host_port(std::string_view text);

/// host ":" port, the host in brackets when it holds a ":", as Go's net.JoinHostPort writes it.
/// Unlike host_literal, nothing is escaped: a zone's "%" stays as it is.
[[nodiscard]] std::string join_host_port(std::string_view host, std::string_view port);

/// How an address is written as a URL's host: a host name or IPv4 address as it is; an IPv6
/// address in brackets, its zone after "%25" with every byte but the unreserved ones escaped, so
/// that the brackets, the port and the path around it stay unambiguous.
[[nodiscard]] std::string host_literal(std::string_view address);

} // namespace proxy::platform
