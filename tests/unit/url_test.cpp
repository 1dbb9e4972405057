// Tests of the URL parser: references as deployments write them, request targets as the server
// reads them, proxy values as Go's clients read them, the path encoding that goes on the wire,
// and the host:port, user information and escaping helpers.
#include "proxy/platform/formats/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string_view>

namespace proxy::platform {

void PrintTo(const url& u, std::ostream* os) {
  *os << "{scheme=" << testing::PrintToString(u.scheme)
      << " opaque=" << testing::PrintToString(u.opaque) << " has_user=" << u.has_user
      << " user_info=" << testing::PrintToString(u.user_info)
      << " host=" << testing::PrintToString(u.host) << " path=" << testing::PrintToString(u.path)
      << " raw_path=" << testing::PrintToString(u.raw_path)
      << " raw_query=" << testing::PrintToString(u.raw_query)
      << " fragment=" << testing::PrintToString(u.fragment) << "}";
}

namespace {

using namespace std::string_view_literals;

struct parse_case {
  std::string_view input;
  std::optional<url> expected; // nullopt: the text must not parse
};

TEST(ParseUrl, SplitsAndDecodesReferences) {
  const parse_case cases[] = {
      {"http://192.168.1.20:8000/v1",
       url{.scheme = "http", .host = "192.168.1.20:8000", .path = "/v1"}},
      {"HTTP://10.1.2.3/", url{.scheme = "http", .host = "10.1.2.3", .path = "/"}},
      {"hTtPs+X.1-a://h", url{.scheme = "https+x.1-a", .host = "h"}},
      {"", url{}},
      {"*", url{.path = "*"}},
      // Without a scheme: "//" starts an authority, a plain first segment is a path.
      {"//10.0.0.5/v1", url{.host = "10.0.0.5", .path = "/v1"}},
      {"10.0.0.5/v1", url{.path = "10.0.0.5/v1"}},
      {"///10.0.0.5/v1", url{.path = "///10.0.0.5/v1"}},
      {"1http://h/", std::nullopt},
      {"a/b:c", url{.path = "a/b:c"}},
      {"a?b:c", url{.path = "a", .raw_query = "b:c"}},
      // With a scheme and no "/", the rest is opaque.
      {"http:10.0.0.1/v1", url{.scheme = "http", .opaque = "10.0.0.1/v1"}},
      {"http:", url{.scheme = "http"}},
      {"http:///v1", url{.scheme = "http", .path = "/v1"}},
      {"http:/v1", url{.scheme = "http", .path = "/v1"}},
      // User information: anything up to the last "@", even nothing.
      {"http://u:p@10.0.0.2/", url{.scheme = "http",
                                   .has_user = true,
                                   .user_info = "u:p",
                                   .host = "10.0.0.2",
                                   .path = "/"}},
      {"http://@10.0.0.1/",
       url{.scheme = "http", .has_user = true, .host = "10.0.0.1", .path = "/"}},
      {"http://10.0.0.1@evil/", url{.scheme = "http",
                                    .has_user = true,
                                    .user_info = "10.0.0.1",
                                    .host = "evil",
                                    .path = "/"}},
      {"http://u@v@10.0.0.1",
       url{.scheme = "http", .has_user = true, .user_info = "u@v", .host = "10.0.0.1"}},
      {"http://%41%3a@h",
       url{.scheme = "http", .has_user = true, .user_info = "%41%3a", .host = "h"}},
      {"http://evil#@10.0.0.1", url{.scheme = "http", .host = "evil", .fragment = "@10.0.0.1"}},
      {"http://evil?@10.0.0.1", url{.scheme = "http", .host = "evil", .raw_query = "@10.0.0.1"}},
      {"http://evil/@10.0.0.1", url{.scheme = "http", .host = "evil", .path = "/@10.0.0.1"}},
      // Ports: digits only, possibly none, never range-checked.
      {"http://10.0.0.1:/", url{.scheme = "http", .host = "10.0.0.1:", .path = "/"}},
      {"http://10.0.0.1:99999999999999999999",
       url{.scheme = "http", .host = "10.0.0.1:99999999999999999999"}},
      {"http://fd00::1:80/", url{.scheme = "http", .host = "fd00::1:80", .path = "/"}},
      // IPv6 in brackets; the zone's "%25" becomes "%".
      {"http://[fd12::5]:9000", url{.scheme = "http", .host = "[fd12::5]:9000"}},
      {"http://[fd00::1%25eth0]:80/x",
       url{.scheme = "http", .host = "[fd00::1%eth0]:80", .path = "/x"}},
      {"http://[fd00::1%2541]/", url{.scheme = "http", .host = "[fd00::1%41]", .path = "/"}},
      {"http://[fd00::1%25a%20b]", url{.scheme = "http", .host = "[fd00::1%a b]"}},
      {"http://[::ffff:10.0.0.1]", url{.scheme = "http", .host = "[::ffff:10.0.0.1]"}},
      // Host bytes: escapes only for bytes from 0x80 and for "%" itself.
      {"http://%c3%a9/", url{.scheme = "http", .host = "\xc3\xa9", .path = "/"}},
      {"http://a%25b", url{.scheme = "http", .host = "a%b"}},
      {"http://a]b!$&'()*+,;=<>\"-_.~", url{.scheme = "http", .host = "a]b!$&'()*+,;=<>\"-_.~"}},
      // Paths are decoded; the written form is kept when it is not the default one.
      {"http://x/a%2Fb", url{.scheme = "http", .host = "x", .path = "/a/b", .raw_path = "/a%2Fb"}},
      {"http://x/a%20b", url{.scheme = "http", .host = "x", .path = "/a b"}},
      {"http://x/a b", url{.scheme = "http", .host = "x", .path = "/a b", .raw_path = "/a b"}},
      {"http://x/a+b", url{.scheme = "http", .host = "x", .path = "/a+b"}},
      // Query is kept as written; fragment is decoded; control bytes are fine after "#".
      {"http://x/?%zz", url{.scheme = "http", .host = "x", .path = "/", .raw_query = "%zz"}},
      {"http://x/#a%23b", url{.scheme = "http", .host = "x", .path = "/", .fragment = "a#b"}},
      {"http://x/#\x01", url{.scheme = "http", .host = "x", .path = "/", .fragment = "\x01"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string{c.input}));
    EXPECT_EQ(parse_url(c.input), c.expected);
  }
}

TEST(ParseUrl, RefusesMalformedReferences) {
  const std::string_view cases[] = {
      "10.0.0.5:8000/v1",          // colon in a scheme-less first segment
      ":8000/v1",                  // nothing before the scheme colon
      "://10.0.0.1",               //
      "http://10.0.0.2/\x01v1",    // control bytes anywhere before the fragment
      "http://10.0.0.2/v1\x7f",    //
      "http://10.0.0.2\n/v1",      //
      "http://10.0.0.2/?\t",       //
      "http://10.0.0.1:8a/",       // ports are digits only
      "http://10.0.0.1:-1/",       //
      "http://10.0.0.1: 80/",      //
      "http://10.0.0.1:+80/",      //
      "http://[fd00::1]x/",        //
      "http://[fd00::1]:8a/",      //
      "http://[10.0.0.1]/",        // brackets hold IPv6 and nothing else
      "http://[evil.com]/",        //
      "http://[]/",                //
      "http://[fd00::1/",          // unclosed
      "http://[fd00::1%eth0]/",    // a zone needs "%25"
      "http://[fd00::1%25]/",      // and is not empty
      "http://[fd00::5%25]:80/",   //
      "http://[fd00::00005]/",     // not a standard form
      "http://a[b/",               // "[" only opens a host
      "http://10.0.0.1[/",         //
      "http://[fd00::1%25a[b]/",   //
      "http://10.0.0.1 /",         // host characters
      "http://10.0.0.1\\@evil/",   //
      "http://10.0.0.1^/",         //
      "http://10.0.0.1|x/",        //
      "http://10.0.0.1{x}/",       //
      "http://10.0.0.1`/",         //
      "http://%31%30.0.0.1/",      // an escape for ASCII in a host
      "http://10.0.0.1%2e/",       //
      "http://10.0.0.1%/",         // malformed escapes, anywhere but the query
      "http://10.0.0.1%zz/",       //
      "http://[fd00::1%25%c3]/",   // zones escape only what a host may hold, " " and "%"
      "http://[fd00::1%25%2f]/",   //
      "http://a b@10.0.0.1/",      // user information characters
      "http://\xc3\xa9@10.0.0.1/", //
      "http://%zz@10.0.0.1/",      //
      "http://x/%zz",              //
      "http://x/%",                //
      "http://x/%2",               //
      "http://x/#%zz",             //
  };
  for (const auto input : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string{input}));
    EXPECT_EQ(parse_url(input), std::nullopt);
  }
}

// The bracket rules are the one thing the proxy value's reading leaves out.
TEST(ParseUrl, AnyHostBracketsTakeWhatIpv6OnlyRefuses) {
  const struct {
    std::string_view input;
    std::optional<std::string_view> ipv6_only; // the host; nullopt: must not parse
    std::optional<std::string_view> any_host;
  } cases[] = {
      {"http://[px]:3128", std::nullopt, "[px]:3128"},
      {"http://[10.0.0.1]/", std::nullopt, "[10.0.0.1]"},
      {"http://[]:1", std::nullopt, "[]:1"},
      {"http://[fd00::1%25]/", std::nullopt, "[fd00::1%]"},
      {"http://[fd00::00005]/", std::nullopt, "[fd00::00005]"},
      {"http://a[b/", std::nullopt, "a[b"},
      {"http://[[px]]:1", std::nullopt, "[[px]]:1"},
      {"http://[fd00::1%25a[b]/", std::nullopt, "[fd00::1%a[b]"},
      // Alike in both: the other host rules.
      {"http://[fd00::1%25eth0]:80/x", "[fd00::1%eth0]:80", "[fd00::1%eth0]:80"},
      {"http://[fd12::5]:9000", "[fd12::5]:9000", "[fd12::5]:9000"},
      {"http://[fd00::1/", std::nullopt, std::nullopt},
      {"http://[px]x/", std::nullopt, std::nullopt},
      {"http://[px]:8a/", std::nullopt, std::nullopt},
      {"http://[fd00::1%eth0]/", std::nullopt, std::nullopt},
      {"http://[px%25%c3]/", std::nullopt, std::nullopt},
      {"http://[p x]/", std::nullopt, std::nullopt},
      {"http://[%31]/", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string{c.input}));
    for (const auto& [brackets, expected] : {std::pair{url_brackets::ipv6_only, c.ipv6_only},
                                             std::pair{url_brackets::any_host, c.any_host}}) {
      const auto u = parse_url(c.input, brackets);
      ASSERT_EQ(u.has_value(), expected.has_value()) << (brackets == url_brackets::any_host);
      if (u) {
        EXPECT_EQ(u->host, *expected);
      }
    }
  }
  EXPECT_EQ(parse_url("http://u:p@[px]:1/a%2Fb?q#f", url_brackets::any_host),
            (url{.scheme = "http",
                 .has_user = true,
                 .user_info = "u:p",
                 .host = "[px]:1",
                 .path = "/a/b",
                 .raw_path = "/a%2Fb",
                 .raw_query = "q",
                 .fragment = "f"}));
}

TEST(ParseRequestUri, GivesThePathToRouteOn) {
  const parse_case cases[] = {
      {"/translation-api/inference/a%2Db/d1/translate",
       url{.path = "/translation-api/inference/a-b/d1/translate",
           .raw_path = "/translation-api/inference/a%2Db/d1/translate"}},
      {"/a%2Fb", url{.path = "/a/b", .raw_path = "/a%2Fb"}},
      {"/a#b", url{.path = "/a#b", .raw_path = "/a#b"}},
      {"/a?b#c", url{.path = "/a", .raw_query = "b#c"}},
      {"/a?%zz", url{.path = "/a", .raw_query = "%zz"}},
      {"/a?x=1", url{.path = "/a", .raw_query = "x=1"}},
      {"http://h:8080/x/y?q",
       url{.scheme = "http", .host = "h:8080", .path = "/x/y", .raw_query = "q"}},
      {"//x/y", url{.path = "//x/y"}},
      {"*", url{.path = "*"}},
      {"", std::nullopt},
      {"a/b", std::nullopt},
      {"/a%zz", std::nullopt},
      {"/a%2", std::nullopt},
      {"/a\x01", std::nullopt},
      {"/a\x7f", std::nullopt},
      {"/a b\r", std::nullopt},
      {"http://h%zz/x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string{c.input}));
    EXPECT_EQ(parse_request_uri(c.input), c.expected);
  }
}

TEST(EscapedPath, KeepsOnlyAValidWrittenEncoding) {
  const struct {
    std::string_view input;
    std::string_view escaped;
  } cases[] = {
      {"http://x", ""},
      {"http://x/", "/"},
      {"http://x/a%2Fb", "/a%2Fb"}, // written encoding kept
      {"http://x/%7e", "/%7e"},     // even where no escape was needed
      {"http://x/a!b'(c)*[d]", "/a!b'(c)*[d]"},
      {"http://x/a b", "/a%20b"},       // a raw space is no valid encoding
      {"http://x/\xc3\xa9", "/%C3%A9"}, // neither is a raw high byte
      {"http://x/%c3%a9", "/%c3%a9"},
      {"http://x/a\"b<c>^`{|}\\", "/a%22b%3Cc%3E%5E%60%7B%7C%7D%5C"},
      {"http://x/$&+,-.:;=@_~", "/$&+,-.:;=@_~"},
      {"http://x/%3F%23", "/%3F%23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string{c.input}));
    const auto u = parse_url(c.input);
    ASSERT_TRUE(u);
    EXPECT_EQ(escaped_path(*u), c.escaped);
  }
  // A path changed after parsing no longer matches its written form, which is then ignored.
  EXPECT_EQ(escaped_path(url{.path = "/a/b/translate", .raw_path = "/a%2Fb"}), "/a/b/translate");
  EXPECT_EQ(escaped_path(url{.path = "/a?b#c"}), "/a%3Fb%23c");
  EXPECT_EQ(escaped_path(url{.path = "*"}), "*");
}

// Go splits a host and port two ways: a URL's host field leniently, a NO_PROXY entry strictly.
TEST(SplitHostPort, UrlHostIsLenientNetSplitIsStrict) {
  const struct {
    std::string_view input;
    host_port url_host;
    std::optional<host_port> net; // nullopt: refused
  } cases[] = {
      {"px:3128", {"px", "3128"}, host_port{"px", "3128"}},
      {"px:", {"px", ""}, host_port{"px", ""}},
      {":443", {"", "443"}, host_port{"", "443"}},
      {"[2001:db8::1]:8443", {"2001:db8::1", "8443"}, host_port{"2001:db8::1", "8443"}},
      {"[fe80::1%eth0]:1", {"fe80::1%eth0", "1"}, host_port{"fe80::1%eth0", "1"}},
      {"[]:443", {"", "443"}, host_port{"", "443"}},
      // A port that is no number: only the strict split takes it.
      {"px:abc", {"px:abc", ""}, host_port{"px", "abc"}},
      {"[a]:b", {"[a]:b", ""}, host_port{"a", "b"}},
      // No port, or colons outside brackets: only the lenient split takes it.
      {"px", {"px", ""}, std::nullopt},
      {"", {"", ""}, std::nullopt},
      {"[2001:db8::1]", {"2001:db8::1", ""}, std::nullopt},
      {"[px]", {"px", ""}, std::nullopt},
      {"fd00::1:80", {"fd00::1", "80"}, std::nullopt},
      {"x:y:z", {"x:y:z", ""}, std::nullopt},
      {"[fd00::1]x", {"[fd00::1]x", ""}, std::nullopt},
      // Stray brackets.
      {"a]b:1", {"a]b", "1"}, std::nullopt},
      {"a[b:1", {"a[b", "1"}, std::nullopt},
      {"[a]b]:1", {"a]b", "1"}, std::nullopt},
      {"[a]:1]", {"a]:1", ""}, std::nullopt},
      {"[[a]:1", {"[a", "1"}, std::nullopt},
      {"[a:1", {"[a", "1"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string{c.input}));
    EXPECT_EQ(split_url_host(c.input), c.url_host);
    EXPECT_EQ(split_host_port(c.input), c.net);
  }
}

TEST(JoinHostPort, BracketsAColonAndEscapesNothing) {
  EXPECT_EQ(join_host_port("px", "3128"), "px:3128");
  EXPECT_EQ(join_host_port("10.0.0.1", "80"), "10.0.0.1:80");
  EXPECT_EQ(join_host_port("", "443"), ":443");
  EXPECT_EQ(join_host_port("2001:db8::1", "0"), "[2001:db8::1]:0");
  EXPECT_EQ(join_host_port("fe80::1%a b", "1"), "[fe80::1%a b]:1");
  // host_literal writes the same address for a URL instead.
  EXPECT_EQ(host_literal("fe80::1%a b") + ":1", "[fe80::1%25a%20b]:1");
}

TEST(UserCredentials, SplitsAtTheFirstColonAndUnescapes) {
  const struct {
    std::string_view user_info;
    std::optional<user_password> expected;
  } cases[] = {
      {"u:p", user_password{"u", "p"}},
      {"u", user_password{"u", ""}},
      {"u:", user_password{"u", ""}},
      {":p", user_password{"", "p"}},
      {"", user_password{"", ""}},
      {"u:p:q", user_password{"u", "p:q"}},
      {"u@v:p@q", user_password{"u@v", "p@q"}},
      {"%41%3a:%40%25", user_password{"A:", "@%"}},
      {"u:%0A", user_password{"u", "\n"}},
      {"%zz:p", std::nullopt},
      {"u:%4", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string{c.user_info}));
    EXPECT_EQ(user_credentials(c.user_info), c.expected);
  }
}

TEST(PercentEscape, KeepsWhatThePredicateKeeps) {
  EXPECT_EQ(percent_escape("aZ09-._~", is_unreserved), "aZ09-._~");
  EXPECT_EQ(percent_escape(" !%/:@[\x7f\xc3\xa9", is_unreserved), "%20%21%25%2F%3A%40%5B%7F%C3%A9");
  EXPECT_EQ(percent_escape(std::string_view("a\0b", 3), is_unreserved), "a%00b");
  const auto all_but_percent = [](unsigned char c) { return c != '%'; };
  EXPECT_EQ(percent_escape("fe80::1%eth0%", all_but_percent), "fe80::1%25eth0%25");
  EXPECT_EQ(percent_escape("", all_but_percent), "");
}

} // namespace
} // namespace proxy::platform
