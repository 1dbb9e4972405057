// Tests of the IP literal parser in both syntaxes, CIDR blocks, the private-range and loopback
// tests and the canonical text.
#include "proxy/platform/formats/ip.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace proxy::platform {
namespace {

// Runs the IP text functions over tables of literals: a row pairs an input with its expected
// outcome, and a loop parses it before checking text, containment or range. An empty optional in a
// row means the input must be refused, so acceptance is compared first and values are read only
// once both sides agree. The loops set a trace naming the row, because all rows share the same
// assertion lines. A failed ASSERT ends its whole test, while a failed EXPECT lets later rows run.
struct parse_case {
  std::string_view input;
  std::optional<std::string_view> canonical; // nullopt: must not parse
  // Left out in most rows, which then also check that a literal without a percent sign gives an
  // empty zone.
  std::string_view zone = {};
};

// The canonical text shortens the longest run of zero groups, as in "1:0:0:2:0:0:0:3", which gives
// "1:0:0:2::3". Among equal runs the first wins: "0:0:1:0:0:1:0:0" gives "::1:0:0:1:0:0". A single
// zero group stays written out, so "1:2:3:4:5:6:7::" ends in "7:0".
TEST(ParseIp, AcceptsOnlyStandardForms) {
  const parse_case cases[] = {
      // IPv4: four decimal fields, nothing shorter, no leading zeros, no other bases.
      {"10.0.0.1", "10.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"010.0.0.1", std::nullopt},
      {"10.0.0.01", std::nullopt},
      {"10.00.0.1", std::nullopt},
      {"0x0a.0.0.1", std::nullopt},
      {"0xa000001", std::nullopt},
      {"167772161", std::nullopt},
      {"10.1", std::nullopt},
      {"10.0.1", std::nullopt},
      {"10.0.0.1.", std::nullopt},
      {".10.0.0.1", std::nullopt},
      {"10..0.1", std::nullopt},
      {"10.0.0.256", std::nullopt},
      {"10.0.0.1.5", std::nullopt},
      {"10.0.0.-1", std::nullopt},
      {"10.0.0.1%eth0", std::nullopt},
      {"10.0.0.1:80", std::nullopt},
      {" 10.0.0.1", std::nullopt},
      {"10.0.0.1 ", std::nullopt},
      // IPv6: groups, one "::" for at least one zero group, an optional dotted tail.
      {"fd12::5", "fd12::5"},
      {"FD12:0000:0:0:0:0:0:0005", "fd12::5"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:0:0:2:0:0:3", "1::2:0:0:3"},
      {"0:0:1:0:0:1:0:0", "::1:0:0:1:0:0"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"::ffff:a00:1", "::ffff:10.0.0.1"},
      {"0:0:0:0:0:ffff:0a00:0001", "::ffff:10.0.0.1"},
      {"::10.0.0.1", "::a00:1"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"fe80::1%eth0", "fe80::1", "eth0"},
      {"fd00::1%a%b", "fd00::1", "a%b"},
      {"::ffff:10.0.0.1%z", "::ffff:10.0.0.1", "z"},
      {"fe80::1%", std::nullopt},
      {"%eth0", std::nullopt},
      {"", std::nullopt},
      {":", std::nullopt},
      {":::", std::nullopt},
      {":1::", std::nullopt},
      {"1:", std::nullopt},
      {"::1:", std::nullopt},
      {"1::2::3", std::nullopt},
      {"1:2:3:4:5:6:7", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"1:2:3:4:5:6:7::8", std::nullopt},
      {"1:2:3:4:5:6:7:8::", std::nullopt},
      {"00000::1", std::nullopt},
      {"12345::1", std::nullopt},
      {"g::1", std::nullopt},
      {"::1.2.3", std::nullopt},
      {"::1.2.3.04", std::nullopt},
      {"::1.2.3.4:5", std::nullopt},
      {"1.2.3.4::", std::nullopt},
      {"1:2:3:4:5:1.2.3.4", std::nullopt},
      {"1:2:3:4:5:6:7:1.2.3.4", std::nullopt},
      {"1:2:3:4:5:6::1.2.3.4", std::nullopt},
      {"[::1]", std::nullopt},
      {"::1 ", std::nullopt},
  };
  for (const auto& c : cases) {
    // PrintToString puts quotes round the input, so the empty string and stray spaces show in a
    // failure message.
    SCOPED_TRACE(testing::PrintToString(std::string{c.input}));
    const auto parsed = parse_ip(c.input);
    // Must stay an ASSERT: the lines below dereference both optionals, relying on them being
    // filled together.
    ASSERT_EQ(parsed.has_value(), c.canonical.has_value());
    if (!parsed) continue;
    // The canonical text leaves the zone out, so the zone needs the check of its own that follows.
    EXPECT_EQ(to_string(*parsed), *c.canonical);
    EXPECT_EQ(parsed->zone, c.zone);
    EXPECT_EQ(parsed->v4, c.input.find(':') == std::string_view::npos);
  }
}

TEST(ParseIp, HoldsIpv4InMappedForm) {
  const auto v4 = parse_ip("192.168.0.7");
  const auto mapped = parse_ip("::ffff:192.168.0.7");
  ASSERT_TRUE(v4 && mapped);
  EXPECT_EQ(v4->bytes, mapped->bytes);
  EXPECT_TRUE(v4->v4);
  EXPECT_FALSE(mapped->v4);
  // The four octets fill bytes 12 to 15 in written order, so 192 comes first and 7 last.
  EXPECT_EQ(v4->bytes[12], 192);
  EXPECT_EQ(v4->bytes[15], 7);
}

// Where net.ParseIP (NO_PROXY) and netip.ParseAddr part ways: longer groups and zones.
TEST(ParseIp, NetSyntaxTakesLongGroupsAndRefusesZones) {
  // What counts under net is the value of a group, not its length: "::00ffff" has six digits but
  // fits 16 bits, so only netip refuses it, while "::1ffff" needs 17 bits and fails in both.
  const struct {
    std::string_view input;
    std::optional<std::string_view> netip; // canonical text; nullopt: must not parse
    std::optional<std::string_view> net;
  } cases[] = {
      {"2001:0db8::00001", std::nullopt, "2001:db8::1"},
      {"00000::1", std::nullopt, "::1"},
      {"::00ffff", std::nullopt, "::ffff"},
      {"000000000000000000000001::", std::nullopt, "1::"},
      {"::0000a:1.2.3.4", std::nullopt, "::a:102:304"},
      {"::1ffff", std::nullopt, std::nullopt}, // more than 16 bits either way
      {"12345::1", std::nullopt, std::nullopt},
      {"fe80::1%eth0", "fe80::1", std::nullopt},
      {"::ffff:10.0.0.1%z", "::ffff:10.0.0.1", std::nullopt},
      {"fe80::1%", std::nullopt, std::nullopt},
      {"10.0.0.1%eth0", std::nullopt, std::nullopt},
      // Everything else is read alike.
      {"2001:db8::1", "2001:db8::1", "2001:db8::1"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"10.0.0.1", "10.0.0.1", "10.0.0.1"},
      {"010.0.0.1", std::nullopt, std::nullopt},
      {"::1.2.3.04", std::nullopt, std::nullopt},
      {"1::2::3", std::nullopt, std::nullopt},
      {"[::1]", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string{c.input}));
    // Both pairs must have the same type for the braced list to be deduced, so the two expectation
    // columns have to keep one type.
    for (const auto& [syntax, expected] :
         {std::pair{ip_syntax::netip, c.netip}, std::pair{ip_syntax::net, c.net}}) {
      const auto parsed = parse_ip(c.input, syntax);
      // The trace names only the input; the streamed flag adds which syntax failed, true meaning
      // net.
      ASSERT_EQ(parsed.has_value(), expected.has_value()) << (syntax == ip_syntax::net);
      if (parsed) {
        EXPECT_EQ(to_string(*parsed), *expected);
      }
    }
  }
  // Pins the default syntax to netip. The input has a zone because net refuses those: were net the
  // default, the left side would be empty and the two would differ.
  EXPECT_EQ(parse_ip("fe80::1%eth0"), parse_ip("fe80::1%eth0", ip_syntax::netip));
  const auto v4 = parse_ip("10.0.0.1", ip_syntax::net);
  // The hex groups a00 and 1 are the bytes 10, 0, 0, 1, hence the same address as the dotted one.
  const auto mapped = parse_ip("::ffff:a00:1", ip_syntax::net);
  ASSERT_TRUE(v4 && mapped);
  EXPECT_EQ(v4->bytes, mapped->bytes);
  EXPECT_TRUE(v4->v4);
  EXPECT_FALSE(mapped->v4);
}

TEST(ParseCidr, ReadsBlocksTheWayNetParseCidrDoes) {
  const struct {
    std::string_view block;
    std::string_view address;
    std::optional<bool> contains; // nullopt: the block must not parse
  } cases[] = {
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.1.1.1", true}, // mapped addresses are IPv4 addresses
      {"10.9.8.7/8", "10.1.1.1", true},        // bits past the prefix do not count
      {"1.2.3.4/24", "1.2.3.200", true},
      {"1.2.3.4/24", "1.2.4.1", false},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"10.0.0.0/008", "10.1.1.1", true}, // leading zeros in the prefix
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "::1", false}, // an IPv4 block holds no IPv6 address
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:0db8::/00032", "2001:db8::1", true}, // the net syntax of the address
      {"::/0", "::1", true},
      {"::/0", "10.0.0.1", false},         // an IPv6 block holds no IPv4 address...
      {"::ffff:0:0/96", "10.0.0.1", true}, // ...unless its network is IPv4-mapped
      {"::ffff:10.0.0.0/104", "10.1.2.3", true},
      {"::ffff:10.0.0.0/104", "11.0.0.0", false},
      {"::ffff:10.0.0.0/8", "10.0.0.1", false}, // written as IPv6: a /8 of IPv6
      {"::ffff:10.0.0.0/8", "::1", true},
      {"10.0.0.0/33", "10.0.0.0", std::nullopt},
      {"2001:db8::/129", "2001:db8::", std::nullopt},
      {"1.2.3.4/99999999999999999999", "1.2.3.4", std::nullopt},
      {"10.0.0.0/", "10.0.0.0", std::nullopt},
      {"10.0.0.0/+8", "10.0.0.0", std::nullopt},
      {"10.0.0.0/8/8", "10.0.0.0", std::nullopt},
      {"10.0.0.0", "10.0.0.0", std::nullopt},
      {"/8", "10.0.0.0", std::nullopt},
      {"01.2.3.4/8", "1.2.3.4", std::nullopt},
      {"fe80::1%eth0/64", "fe80::1", std::nullopt},
      {"[::1]/128", "::1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string{c.block}) + " " + std::string{c.address});
    const auto block = parse_cidr(c.block);
    ASSERT_EQ(block.has_value(), c.contains.has_value());
    if (!block) continue;
    // Reached only for blocks that parsed, so the address in a refused row is never read.
    const auto address = parse_ip(c.address, ip_syntax::net);
    ASSERT_TRUE(address);
    EXPECT_EQ(contains(*block, *address), *c.contains);
  }
}

TEST(IsLoopback, CoversAllOf127AndIpv6One) {
  const struct {
    std::string_view address;
    bool is_loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"::ffff:127.0.0.1", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"126.255.255.255", false},
      {"128.0.0.1", false},
      {"::", false},
      {"::2", false},
      {"1::1", false},
      {"::127.0.0.1", false}, // IPv4-compatible is not mapped
      {"::ffff:10.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string{c.address});
    const auto parsed = parse_ip(c.address);
    // Every row here must parse, so a mistyped literal stops the test before the optional is
    // dereferenced.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(is_loopback(*parsed), c.is_loopback);
  }
}

TEST(IsPrivate, CoversTheThreeIpv4RangesAndUniqueLocalIpv6) {
  const struct {
    std::string_view address;
    bool is_private;
  } cases[] = {
      {"10.0.0.0", true},
      {"10.255.255.255", true},
      {"9.255.255.255", false},
      {"11.0.0.0", false},
      {"172.16.0.0", true},
      {"172.31.255.255", true},
      {"172.15.255.255", false},
      {"172.32.0.9", false},
      {"192.168.0.0", true},
      {"192.168.255.255", true},
      {"192.167.255.255", false},
      {"192.169.0.0", false},
      {"127.0.0.1", false},   // loopback
      {"169.254.1.1", false}, // link-local
      {"100.64.0.1", false},  // shared address space
      {"0.0.0.0", false},     // unspecified
      {"8.8.8.8", false},     //
      {"fc00::", true},       // fc00::/7
      {"fd12::5", true},      //
      {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"fe00::", false},         //
      {"fe80::1", false},        // link-local
      {"fe80::1%eth0", false},   //
      {"fd00::1%eth0", true},    // the zone plays no part
      {"::1", false},            // loopback
      {"::", false},             // unspecified
      {"::ffff:10.0.0.1", true}, // mapped: judged as IPv4
      {"::ffff:a00:1", true},    //
      {"0:0:0:0:0:ffff:0a00:0001", true},
      {"::ffff:192.168.0.7", true},
      {"::ffff:127.0.0.1", false}, //
      {"::ffff:8.8.8.8", false},   //
      {"::10.0.0.1", false},       // IPv4-compatible is not mapped
      {"::fffe:a00:1", false},     //
      {"::1:ffff:a00:1", false},   //
      {"64:ff9b::a00:1", false},   // NAT64 is not mapped either
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string{c.address});
    const auto parsed = parse_ip(c.address);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(is_private(*parsed), c.is_private);
  }
}

} // namespace
} // namespace proxy::platform
