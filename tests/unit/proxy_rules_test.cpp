// Tests of the proxy choice for https lookups: proxy values, NO_PROXY entries and the hosts that
// are never proxied.
#include "proxy/platform/client/proxy_rules.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using proxy::platform::proxy_environment;
using proxy::platform::proxy_rules;
using proxy::platform::read_proxy_environment;

constexpr std::nullopt_t direct = std::nullopt;

// Rows fill these fields by position, so reordering or inserting a field changes the meaning of
// each row without a compile error wherever the types still fit. The script named below reads the
// same rows as text, so their layout matters to it too.
struct proxy_case {
  // Handed over raw, as it would stand in the environment. Rows use "" for no proxy and never
  // null, since the value is also streamed into the trace message.
  const char* https_proxy;
  const char* no_proxy;
  // An IPv6 host is written without brackets here, as in "2001:db8::1", while a NO_PROXY entry
  // needs them when it carries a port, as in "[2001:db8::1]:8443".
  const char* host;
  // Decides the outcome only against entries that name a port: "example.com:8443" gives a direct
  // connection on 8443 but the proxy on 443.
  std::uint16_t port;
  std::optional<std::string> expected;
  const char* what;
};

// fuzz/proxy_rules_diff.py reads the rows between the markers and checks them against Go.
// rows: begin
const proxy_case proxy_cases[] = {
    // The proxy value.
    {"", "", "example.com", 443, direct, "no proxy set"},
    {"px:3128", "", "example.com", 443, "http://px:3128", "host:port without a scheme"},
    {"px", "", "example.com", 443, "http://px:80", "bare host: the scheme's port"},
    {"10.0.0.1:3128", "", "example.com", 443, "http://10.0.0.1:3128", "IPv4 host:port"},
    {"[2001:db8::1]:3128", "", "example.com", 443, "http://[2001:db8::1]:3128", "IPv6 host:port"},
    {"http://px:3128", "", "example.com", 443, "http://px:3128", "http URL"},
    {"https://px", "", "example.com", 443, "https://px:443", "https URL"},
    {"socks5://px", "", "example.com", 443, "socks5h://px:1080", "socks5 resolves at the proxy"},
    {"HTTP://Px:3128", "", "example.com", 443, "http://Px:3128", "scheme case is folded"},
    {"http://px:0080", "", "example.com", 443, "http://px:80", "leading zeros of a port"},
    {":3128", "", "example.com", 443, "http://127.0.0.1:3128", "empty host is this machine"},
    {"http://[fe80::1%25eth0]:3128", "", "example.com", 443, "http://[fe80::1%25eth0]:3128",
     "IPv6 zone"},
    {"http://u:p%40ss@px:3128", "", "example.com", 443, "http://u:p%40ss@px:3128", "userinfo"},
    {"http://u@px:3128", "", "example.com", 443, "http://u:@px:3128", "user without password"},
    {"http://a@b:c@px", "", "example.com", 443, "http://a%40b:c@px:80", "last '@' ends userinfo"},
    {"http://u:p%0A@px", "", "example.com", 443, "http://127.0.0.1:0", "control byte: refused"},
    {"socks5://u:p@px:1081", "", "example.com", 443, "socks5h://u:p@px:1081", "socks5 userinfo"},
    {"u^@px:3128", "", "example.com", 443, direct, "bad userinfo: ignored"},
    {"10.0.0.1:31x8", "", "example.com", 443, direct, "bad port: ignored"},
    {"px%zz:3128", "", "example.com", 443, direct, "bad escape in the host: ignored"},
    {"http://px:3128/%zz", "", "example.com", 443, direct, "bad escape in the path: ignored"},
    {"http://u^@px", "", "example.com", 443, "http://http:80", "bad URL: retried as a host"},
    {"\x01px:3128", "", "example.com", 443, direct, "control character: ignored"},
    {"ftp://px:21", "", "example.com", 443, "http://ftp:80", "other scheme: read as a host"},
    {"http://px y", "", "example.com", 443, "http://http:80", "bad host: likewise"},
    {"px:abc", "", "example.com", 443, "http://127.0.0.1:0", "unknown scheme: refused proxy"},
    {"px y", "", "example.com", 443, "http://127.0.0.1:0", "relative reference: likewise"},
    {"http://px:3128/path?q#f", "", "example.com", 443, "http://px:3128", "path, query, fragment"},

    // NO_PROXY entries.
    {"px:3128", "*", "example.com", 443, direct, "* excludes names"},
    {"px:3128", "*", "10.0.0.1", 443, direct, "* excludes addresses"},
    {"px:3128", "other.org,*", "example.com", 443, direct, "* anywhere in the list"},
    {"px:3128", "*:443", "example.com", 443, "http://px:3128", "* with a port is a name"},
    {"px:3128", "example.com", "example.com", 443, direct, "domain matches itself"},
    {"px:3128", "example.com", "www.example.com", 443, direct, "domain matches subdomains"},
    {"px:3128", "example.com", "notexample.com", 443, "http://px:3128", "only at a dot"},
    {"px:3128", "example.com", "example.com.evil", 443, "http://px:3128", "suffix, not prefix"},
    {"px:3128", ".example.com", "example.com", 443, "http://px:3128", "leading dot: not itself"},
    {"px:3128", ".example.com", "www.example.com", 443, direct, "leading dot: subdomains"},
    {"px:3128", "*.example.com", "example.com", 443, "http://px:3128", "*.: not itself"},
    {"px:3128", "*.example.com", "a.b.example.com", 443, direct, "*.: subdomains"},
    {"px:3128", "example.com:8443", "example.com", 8443, direct, "domain with its port"},
    {"px:3128", "example.com:8443", "example.com", 443, "http://px:3128", "domain, other port"},
    {"px:3128", "example.com:", "example.com", 8443, direct, "empty port: every port"},
    {"px:3128", "EXAMPLE.Com", "example.com", 443, direct, "entries are folded"},
    {"px:3128", "example.com", "WWW.Example.COM", 443, direct, "hosts are folded"},
    {"px:3128", "\u212Aelvin.example", "kelvin.example", 443, direct, "Kelvin sign folds to k"},
    {"px:3128", " other.org , example.com ", "example.com", 443, direct, "blanks around entries"},
    {"px:3128", "\u00a0example.com", "example.com", 443, direct, "no-break space trimmed"},
    {"px:3128", ",,example.com,", "example.com", 443, direct, "empty entries skipped"},
    {"px:3128", ", ,", "example.com", 443, "http://px:3128", "only empty entries"},
    {"px:3128", ":443", "example.com", 443, "http://px:3128", "port without host: ignored"},
    {"px:3128", "10.0.0.1", "10.0.0.1", 443, direct, "IPv4 address"},
    {"px:3128", "10.0.0.1", "10.0.0.2", 443, "http://px:3128", "other IPv4 address"},
    {"px:3128", "10.0.0.1", "::ffff:10.0.0.1", 443, direct, "IPv4-mapped form is the same"},
    {"px:3128", "10.0.0.1:8443", "10.0.0.1", 8443, direct, "IPv4 address with its port"},
    {"px:3128", "10.0.0.1:8443", "10.0.0.1", 443, "http://px:3128", "IPv4, other port"},
    {"px:3128", "2001:DB8::1", "2001:db8:0:0:0:0:0:1", 443, direct, "IPv6 address, any form"},
    {"px:3128", "[2001:db8::1]:8443", "2001:db8::1", 8443, direct, "IPv6 address with port"},
    {"px:3128", "2001:db8::1", "2001:0db8::00001", 443, direct, "leading zeros in groups"},
    {"px:3128", "[2001:db8::1]:8443", "2001:db8::1", 443, "http://px:3128", "IPv6, other port"},
    {"px:3128", "10.0.0.0/8", "10.200.3.4", 443, direct, "IPv4 CIDR"},
    {"px:3128", "10.0.0.0/8", "11.0.0.1", 443, "http://px:3128", "outside the IPv4 CIDR"},
    {"px:3128", "10.0.0.0/8", "::ffff:10.1.1.1", 443, direct, "IPv4 CIDR, mapped host"},
    {"px:3128", "10.0.0.0/8:443", "10.1.1.1", 443, "http://px:3128", "CIDR with port: no CIDR"},
    {"px:3128", "10.0.0.0/33", "10.0.0.0", 443, "http://px:3128", "prefix too long: no CIDR"},
    {"px:3128", "2001:db8::/32", "2001:db8:ffff::1", 443, direct, "IPv6 CIDR"},
    {"px:3128", "2001:db8::/32", "2001:db9::1", 443, "http://px:3128", "outside the IPv6 CIDR"},
    {"px:3128", "::/0", "10.0.0.1", 443, "http://px:3128", "IPv6 CIDR skips IPv4 hosts"},
    {"px:3128", "::ffff:0:0/96", "10.0.0.1", 443, direct, "mapped CIDR covers IPv4"},
    {"px:3128", "1.2.3", "4.1.2.3", 443, direct, "name suffix applies to addresses"},
    {"px:3128", "01.2.3.4", "1.2.3.4", 443, "http://px:3128", "leading zero: not an address"},

    // Never proxied.
    {"px:3128", "", "localhost", 443, direct, "localhost"},
    {"px:3128", "", "127.0.0.1", 443, direct, "IPv4 loopback"},
    {"px:3128", "", "127.9.9.9", 8443, direct, "all of 127/8"},
    {"px:3128", "", "::1", 443, direct, "IPv6 loopback"},
    {"px:3128", "", "::ffff:127.0.0.1", 443, direct, "mapped loopback"},
    {"px:3128", "", "LOCALHOST", 443, "http://px:3128", "only lower-case localhost"},
    {"px:3128", "", "localhost.", 443, "http://px:3128", "localhost. is a name"},
    {"px:3128", "", "a]b", 443, direct, "host that is no host:port"},
};
// rows: end

TEST(proxy_rules, chooses_proxy_or_direct_connection) {
  for (const proxy_case& c : proxy_cases) {
    // Many rows share a host and a proxy value, so the inputs go into the trace to tell which one
    // failed. The checks are non-fatal, so one run reports every failing row.
    SCOPED_TRACE(testing::Message()
                 << c.what << ": HTTPS_PROXY=\"" << c.https_proxy << "\" NO_PROXY=\"" << c.no_proxy
                 << "\" " << c.host << ":" << c.port);
    // The values are passed in directly, so proxy variables set on the machine running the test
    // play no part. Building new rules for each row keeps one row's entries from reaching the
    // next.
    const proxy_rules rules(proxy_environment{c.https_proxy, c.no_proxy});
    // Both sides are compared as optionals: an empty one equals only another empty one, and two
    // engaged ones must hold the same text.
    EXPECT_EQ(rules.proxy_for(c.host, c.port), c.expected);
  }
}

// Restores one environment variable when the test ends.
class saved_variable {
public:
  // Construct this before the first change to the variable, because whatever is found now is what
  // gets put back.
  explicit saved_variable(const char* name) : name_(name) {
    // The text is copied because the pointer from getenv may stop being valid after a later setenv
    // or unsetenv. A variable set to "" still gives an engaged optional, which keeps it apart from
    // one that was unset.
    if (const char* value = std::getenv(name)) value_ = value;
  }
  // Running from the destructor restores the variable on an early return from the test as well.
  ~saved_variable() {
    if (value_) {
      // The final 1 asks for overwriting; with 0, setenv would leave the test's value in place.
      setenv(name_, value_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // A copy would restore the variable when it died, possibly in the middle of the test, so copying
  // is ruled out.
  saved_variable(const saved_variable&) = delete;
  saved_variable& operator=(const saved_variable&) = delete;

  // Null removes the variable, while "" sets it to an empty value; the cases below need both. The
  // method is const because it changes the process environment and not the saved value, so the
  // guards can be const locals.
  void set(const char* value) const {
    if (value) {
      setenv(name_, value, 1);
    } else {
      unsetenv(name_);
    }
  }

private:
  // Only the pointer is kept, so the name must outlive the object. The string literals used below
  // do.
  const char* name_;
  std::optional<std::string> value_;
};

// Each row is applied to both pairs of variables at once, so one expected value serves for the
// proxy and for the exclusion list.
TEST(read_proxy_environment, prefers_upper_case_names_unless_empty) {
  struct env_case {
    const char* upper;
    const char* lower;
    // Never null: when both names are unset, the result is an empty string, the same as for a
    // lower-case variable set to "".
    const char* expected;
  };
  // The second row is the subtle one: an upper-case variable that is set but empty does not hide
  // the lower-case one, so {"", "lower"} gives "lower".
  const env_case cases[] = {
      {"upper", "lower", "upper"}, {"", "lower", "lower"}, {nullptr, "lower", "lower"},
      {"upper", nullptr, "upper"}, {nullptr, "", ""},      {nullptr, nullptr, ""},
  };
  const saved_variable https_upper("HTTPS_PROXY");
  const saved_variable https_lower("https_proxy");
  const saved_variable no_upper("NO_PROXY");
  const saved_variable no_lower("no_proxy");
  for (const env_case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.upper ? c.upper : "(unset)") << " / " << (c.lower ? c.lower : "(unset)"));
    // All four variables are written on every pass, nulls included, so nothing stays over from the
    // row before. Without the unset, the "" from the second row would still be there in the third.
    https_upper.set(c.upper);
    https_lower.set(c.lower);
    no_upper.set(c.upper);
    no_lower.set(c.lower);
    // The read has to come after all four writes, since it picks up the environment as it stands
    // at the call.
    const proxy_environment env = read_proxy_environment();
    EXPECT_EQ(env.https_proxy, c.expected);
    EXPECT_EQ(env.no_proxy, c.expected);
  }
}

// The upper-case name is missing for one list and present for the other. Choosing one case for
// both would show: upper for both would give an empty proxy, lower for both would give "other.org"
// as the exclusions.
TEST(read_proxy_environment, reads_the_two_lists_independently) {
  const saved_variable https_upper("HTTPS_PROXY");
  const saved_variable https_lower("https_proxy");
  const saved_variable no_upper("NO_PROXY");
  const saved_variable no_lower("no_proxy");
  // Unset explicitly, because a HTTPS_PROXY inherited from the surrounding environment would win
  // over the lower-case value.
  https_upper.set(nullptr);
  https_lower.set("px:3128");
  no_upper.set("example.com");
  no_lower.set("other.org");
  const proxy_environment env = read_proxy_environment();
  EXPECT_EQ(env.https_proxy, "px:3128");
  EXPECT_EQ(env.no_proxy, "example.com");
}

} // namespace
