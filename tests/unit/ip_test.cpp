// Tests of the IP literal parser, the private-range test and the canonical text.
#include "proxy/platform/ip.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace proxy::platform {
namespace {

struct parse_case {
  std::string_view input;
  std::optional<std::string_view> canonical; // nullopt: must not parse
  std::string_view zone = {};
};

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
    SCOPED_TRACE(testing::PrintToString(std::string{c.input}));
    const auto parsed = parse_ip(c.input);
    ASSERT_EQ(parsed.has_value(), c.canonical.has_value());
    if (!parsed) continue;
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
  EXPECT_EQ(v4->bytes[12], 192);
  EXPECT_EQ(v4->bytes[15], 7);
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
