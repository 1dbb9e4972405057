// IP address literals: strict parsing of the textual forms and the private-network test.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace proxy::platform {

/// An IPv4 or IPv6 address. An IPv4 address is held in its IPv4-mapped form (::ffff:a.b.c.d), so
/// its four octets are bytes[12..15] and `v4` tells the two apart. `zone` is the IPv6 scope zone,
/// empty when none was given (an IPv4 address never has one).
struct ip_address {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;
  std::string zone;

  friend bool operator==(const ip_address&, const ip_address&) = default;
};

/// Parses an address literal. IPv4 is exactly four decimal fields 0..255 without leading zeros
/// (no octal, hexadecimal or shortened forms). IPv6 is any standard text form: eight groups of one
/// to four hex digits, at most one "::" standing for at least one zero group, optionally ending
/// in a dotted IPv4 address, then optionally "%" and a non-empty zone. Nothing else is accepted:
/// no brackets, no port, no surrounding whitespace.
[[nodiscard]] std::optional<ip_address> parse_ip(std::string_view text);

/// True for 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 and fc00::/7. An IPv4-mapped IPv6 address
/// is judged as the IPv4 address it maps; the zone plays no part.
[[nodiscard]] bool is_private(const ip_address& address);

/// The canonical text of the address without its zone: dotted decimal for IPv4; for IPv6 lower-case
/// hex groups without leading zeros, the longest run of two or more zero groups (the first on a
/// tie) written as "::", and an IPv4-mapped address as ::ffff: followed by dotted decimal.
[[nodiscard]] std::string to_string(const ip_address& address);

} // namespace proxy::platform
