// IP address literals: parsing of the textual forms in Go's two readings, CIDR blocks, and the
// private-network and loopback tests.
#include "proxy/platform/formats/ip.hpp"
#include "proxy/platform/formats/text.hpp"

#include <algorithm>
#include <cstddef>

namespace proxy::platform {

namespace {

using octets = std::array<std::uint8_t, 4>;

// One decimal field of a dotted quad. Leading zeros are refused because other parsers read
// them as octal: 010 must not be allowed to mean 10 here and 8 elsewhere.
std::optional<std::uint8_t> parse_ipv4_field(std::string_view field) {
  if (field.empty() || field.size() > 3) return std::nullopt;
  if (field.size() > 1 && field.front() == '0') return std::nullopt;
  unsigned value = 0;
  for (const char c : field) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

std::optional<octets> parse_ipv4(std::string_view text) {
  octets result{};
  for (std::size_t i = 0; i < result.size(); ++i) {
    const bool last = i + 1 == result.size();
    const std::size_t dot = text.find('.');
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const auto field = parse_ipv4_field(text.substr(0, dot));
    if (!field) return std::nullopt;
    result[i] = *field;
    text = last ? std::string_view{} : text.substr(dot + 1);
  }
  return result;
}

ip_address mapped(const octets& v4) {
  ip_address address;
  address.v4 = true;
  address.bytes[10] = 0xff;
  address.bytes[11] = 0xff;
  std::copy(v4.begin(), v4.end(), address.bytes.begin() + 12);
  return address;
}

// Reads the hex digits at the start of `text`; returns how many there were and their value.
struct hex_run {
  std::size_t length = 0;
  unsigned value = 0;
};

hex_run read_hex_run(std::string_view text) {
  hex_run run;
  while (run.length < text.size() && is_hex(text[run.length])) {
    // Past 16 bits a group is refused in either syntax, so its value need not grow further.
    if (run.value <= 0xffff)
      run.value = run.value * 16 + static_cast<unsigned>(hex_value(text[run.length]));
    ++run.length;
  }
  return run;
}

// netip takes one to four digits; net any number of them, as long as the value fits a group.
bool is_group(const hex_run& run, ip_syntax syntax) {
  return run.value <= 0xffff && (syntax == ip_syntax::net || run.length <= 4);
}

// The address part of an IPv6 literal (no zone). `filled` counts the bytes written so far;
// `gap` is where "::" stood, in bytes, or -1.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6_address(std::string_view text,
                                                               ip_syntax syntax) {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  std::ptrdiff_t gap = -1;
  if (text.starts_with("::")) {
    gap = 0;
    text.remove_prefix(2);
  }
  while (!text.empty()) {
    if (filled == bytes.size()) return std::nullopt;
    const hex_run run = read_hex_run(text);
    if (run.length == 0) return std::nullopt;
    if (run.length < text.size() && text[run.length] == '.') {
      // A dotted IPv4 tail fills the last four bytes and must end the text.
      if (filled > 12 || (gap < 0 && filled != 12)) return std::nullopt;
      const auto v4 = parse_ipv4(text);
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), bytes.begin() + static_cast<std::ptrdiff_t>(filled));
      filled += 4;
      break;
    }
    if (!is_group(run, syntax)) return std::nullopt;
    bytes[filled++] = static_cast<std::uint8_t>(run.value >> 8);
    bytes[filled++] = static_cast<std::uint8_t>(run.value & 0xff);
    text.remove_prefix(run.length);
    if (text.empty()) break;
    if (text.front() != ':') return std::nullopt;
    text.remove_prefix(1);
    if (text.starts_with(':')) {
      if (gap >= 0) return std::nullopt;
      gap = static_cast<std::ptrdiff_t>(filled);
      text.remove_prefix(1);
    } else if (text.empty()) {
      return std::nullopt; // a single trailing colon
    }
  }
  if (filled < bytes.size()) {
    if (gap < 0) return std::nullopt;
    // Move what followed "::" to the end; the bytes in between become the zero groups.
    const auto tail_begin = bytes.begin() + gap;
    const auto tail_end = bytes.begin() + static_cast<std::ptrdiff_t>(filled);
    std::copy_backward(tail_begin, tail_end, bytes.end());
    std::fill(tail_begin, tail_begin + static_cast<std::ptrdiff_t>(bytes.size() - filled), 0);
  } else if (gap >= 0) {
    return std::nullopt; // "::" must stand for at least one group
  }
  return bytes;
}

std::optional<ip_address> parse_ipv6(std::string_view text, ip_syntax syntax) {
  ip_address address;
  if (const std::size_t percent = text.find('%'); percent != std::string_view::npos) {
    address.zone = std::string{text.substr(percent + 1)};
    if (address.zone.empty() || syntax == ip_syntax::net) return std::nullopt;
    text = text.substr(0, percent);
  }
  const auto bytes = parse_ipv6_address(text, syntax);
  if (!bytes) return std::nullopt;
  address.bytes = *bytes;
  return address;
}

bool is_v4_mapped(const std::array<std::uint8_t, 16>& bytes) {
  return std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         bytes[10] == 0xff && bytes[11] == 0xff;
}

// The prefix length: decimal digits only, leading zeros allowed. No block is longer than 128
// bits, so neither is a prefix that could be valid.
std::optional<std::size_t> parse_prefix_bits(std::string_view text) {
  if (text.empty() || !all_digits(text)) return std::nullopt;
  std::size_t bits = 0;
  for (const char c : text) {
    bits = bits * 10 + static_cast<std::size_t>(c - '0');
    if (bits > 128) return std::nullopt;
  }
  return bits;
}

// Byte `index` of the mask that keeps the first `prefix_bits` bits.
std::uint8_t mask_byte(std::size_t prefix_bits, std::size_t index) {
  const std::size_t first_bit = index * 8;
  if (prefix_bits >= first_bit + 8) return 0xff;
  if (prefix_bits <= first_bit) return 0;
  return static_cast<std::uint8_t>(0xff00u >> (prefix_bits - first_bit));
}

std::string dotted_quad(const std::array<std::uint8_t, 16>& bytes) {
  std::string text;
  for (std::size_t i = 12; i < 16; ++i) {
    if (i > 12) text += '.';
    text += std::to_string(bytes[i]);
  }
  return text;
}

std::string ipv6_text(const std::array<std::uint8_t, 16>& bytes) {
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < groups.size(); ++i)
    groups[i] = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);

  // The longest run of zero groups, at least two long, is the one "::" replaces.
  std::size_t run_start = groups.size();
  std::size_t run_length = 1;
  for (std::size_t i = 0; i < groups.size();) {
    std::size_t j = i;
    while (j < groups.size() && groups[j] == 0)
      ++j;
    if (j - i > run_length) {
      run_start = i;
      run_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }

  static constexpr std::string_view digits = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i == run_start) {
      text += "::";
      i += run_length - 1;
      continue;
    }
    if (!text.empty() && !text.ends_with(':')) text += ':';
    std::string group;
    for (unsigned value = groups[i]; value != 0 || group.empty(); value >>= 4)
      group.insert(group.begin(), digits[value & 0xf]);
    text += group;
  }
  return text;
}

} // namespace

std::optional<ip_address> parse_ip(std::string_view text, ip_syntax syntax) {
  // The first separator decides the family, so "1.2.3.4%x" is a (bad) IPv4 literal.
  const std::size_t separator = text.find_first_of(".:%");
  if (separator == std::string_view::npos || text[separator] == '%') return std::nullopt;
  if (text[separator] == ':') return parse_ipv6(text, syntax);
  const auto v4 = parse_ipv4(text);
  if (!v4) return std::nullopt;
  return mapped(*v4);
}

std::optional<ip_network> parse_cidr(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto address = parse_ip(text.substr(0, slash), ip_syntax::net);
  const auto bits = parse_prefix_bits(text.substr(slash + 1));
  // How the address is written decides the width: "::ffff:10.0.0.0/8" is an IPv6 /8.
  if (!address || !bits || *bits > (address->v4 ? 32u : 128u)) return std::nullopt;
  ip_network block;
  block.prefix_bits = address->v4 ? *bits + 96 : *bits;
  for (std::size_t i = 0; i < block.network.size(); ++i)
    block.network[i] = address->bytes[i] & mask_byte(block.prefix_bits, i);
  return block;
}

bool contains(const ip_network& block, const ip_address& address) {
  // net.IPNet compares four bytes with four or sixteen with sixteen, never one with the other.
  if (is_v4_mapped(block.network) != is_v4_mapped(address.bytes)) return false;
  for (std::size_t i = 0; i < block.network.size(); ++i) {
    if ((address.bytes[i] & mask_byte(block.prefix_bits, i)) != block.network[i]) return false;
  }
  return true;
}

bool is_loopback(const ip_address& address) {
  const auto& b = address.bytes;
  if (is_v4_mapped(b)) return b[12] == 127;
  return std::all_of(b.begin(), b.end() - 1, [](std::uint8_t byte) { return byte == 0; }) &&
         b[15] == 1;
}

bool is_private(const ip_address& address) {
  const auto& b = address.bytes;
  if (address.v4 || is_v4_mapped(b)) {
    return b[12] == 10 || (b[12] == 172 && (b[13] & 0xf0) == 16) || (b[12] == 192 && b[13] == 168);
  }
  return (b[0] & 0xfe) == 0xfc;
}

std::string to_string(const ip_address& address) {
  if (address.v4) return dotted_quad(address.bytes);
  if (is_v4_mapped(address.bytes)) return "::ffff:" + dotted_quad(address.bytes);
  return ipv6_text(address.bytes);
}

} // namespace proxy::platform
