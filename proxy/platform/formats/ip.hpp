// IP address literals: strict parsing of the textual forms (and the laxer reading Go's clients
// give NO_PROXY), CIDR blocks, and the private-network and loopback tests.
#pragma once

#include <array>
#include <cstddef>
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

/// Go reads address literals two ways, and each caller needs the one its peers use.
enum class ip_syntax {
  /// Go's netip.ParseAddr, for the addresses the service judges itself: as parse_ip describes.
  netip,
  /// Go's net.ParseIP, with which Go's clients read NO_PROXY: an IPv6 group may have more than
  /// four hex digits when its value still fits 16 bits ("00ffff", "00000"), and a zone is refused
  /// ("fe80::1%eth0" names an interface, not an address to compare). IPv4 is read alike.
  net,
};

/// Parses an address literal. IPv4 is exactly four decimal fields 0..255 without leading zeros
/// (no octal, hexadecimal or shortened forms). IPv6 is any standard text form: eight groups of one
/// to four hex digits, at most one "::" standing for at least one zero group, optionally ending
/// in a dotted IPv4 address, then optionally "%" and a non-empty zone. Nothing else is accepted:
/// no brackets, no port, no surrounding whitespace. Both syntaxes give an IPv4 address and its
/// IPv4-mapped IPv6 form the same `bytes`, which is how net.IP compares them.
[[nodiscard]] std::optional<ip_address> parse_ip(std::string_view text,
                                                 ip_syntax syntax = ip_syntax::netip);

/// A block of addresses as Go's net.ParseCIDR reads "address/bits": the address in the
/// net syntax, the prefix decimal digits (leading zeros allowed) up to 32 for an address
/// written as IPv4 and 128 otherwise. A block whose network is IPv4-mapped holds IPv4 addresses
/// only, every other block IPv6 addresses only (so "::/0" holds no IPv4 address).
struct ip_network {
  std::array<std::uint8_t, 16> network{}; // the address with the bits past the prefix cleared
  std::size_t prefix_bits = 0;            // of the 128-bit form: an IPv4 /8 is 104

  friend bool operator==(const ip_network&, const ip_network&) = default;
};

/// The block "address/bits" stands for; nullopt when the text is no such block.
[[nodiscard]] std::optional<ip_network> parse_cidr(std::string_view text);

/// Whether `address` lies in `block`, IPv4-mapped addresses counting as IPv4 ones.
[[nodiscard]] bool contains(const ip_network& block, const ip_address& address);

/// True for 127.0.0.0/8 (IPv4-mapped too) and ::1.
[[nodiscard]] bool is_loopback(const ip_address& address);

/// True for 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 and fc00::/7. An IPv4-mapped IPv6 address
/// is judged as the IPv4 address it maps; the zone plays no part.
[[nodiscard]] bool is_private(const ip_address& address);

/// The canonical text of the address without its zone: dotted decimal for IPv4; for IPv6 lower-case
/// hex groups without leading zeros, the longest run of two or more zero groups (the first on a
/// tie) written as "::", and an IPv4-mapped address as ::ffff: followed by dotted decimal.
[[nodiscard]] std::string to_string(const ip_address& address);

} // namespace proxy::platform
