// The pure steps of the pipeline: the outbound requests and the relayed headers.
#include "proxy/handler.hpp"

#include <gtest/gtest.h>

namespace {

using proxy::platform::header_map;
using proxy::platform::outbound_request;

// Flattens the fields in their stored order, so a comparison checks order, spelling and duplicates
// together, and also that nothing extra was added.
std::vector<std::pair<std::string, std::string>> pairs(const header_map& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : h.fields())
    out.emplace_back(f.name, f.value);
  return out;
}

using fields = std::vector<std::pair<std::string, std::string>>;

TEST(LookupRequest, HeadersInOrder) {
  const auto r = proxy::lookup_request("https://m1.abc.tovrin.box/api/v1/deployments", "s=1", "u1");
  ASSERT_TRUE(r);
  EXPECT_EQ(proxy::platform::request_url(*r), "https://m1.abc.tovrin.box/api/v1/deployments");
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->host, "m1.abc.tovrin.box");
  EXPECT_EQ(r->address, "m1.abc.tovrin.box");
  // The URL names no port, so 443 follows from the https scheme.
  EXPECT_EQ(r->port, 443);
  EXPECT_EQ(pairs(r->fields),
            (fields{{"Cookie", "s=1"}, {"X-Qv-User-Id", "u1"}, {"Accept-Encoding", "gzip"}}));
}

TEST(LookupRequest, EmptyCookieIsAnEmptyField) {
  const auto r = proxy::lookup_request("https://x/", "", "u1");
  ASSERT_TRUE(r);
  // An empty cookie still goes out as a field, in first place, rather than being left out.
  EXPECT_EQ(pairs(r->fields).front(), (std::pair<std::string, std::string>{"Cookie", ""}));
}

TEST(LookupRequest, RefusesValuesThatWouldSplitTheHead) {
  EXPECT_FALSE(proxy::lookup_request("https://x/", "a\r\nX-Evil: 1", "u1"));
  EXPECT_FALSE(proxy::lookup_request("https://x/", "a", "u\n1"));
  EXPECT_FALSE(proxy::lookup_request("https://x/", "a\x01", "u1"));
  // Tab is the one control character a field value may hold, so it passes where \x01 and line
  // breaks are refused.
  EXPECT_TRUE(proxy::lookup_request("https://x/", "a\tb", "u1"));
}

TEST(ForwardRequest, FramingKeyAndContentType) {
  const proxy::upstream_target target{false, "10.0.0.1", "8000", "/v1/chat/completions",
                                      "10.0.0.1:8000"};
  using proxy::platform::body_framing;
  // The length decides the framing: 10 gives a sized body, 0 gives none, and no length at all
  // gives a chunked one.
  struct row {
    std::string key;
    std::optional<std::uint64_t> length;
    body_framing body;
    fields sent;
  };
  // An empty key sends no Authorization field. Trimming touches just the end of the value here: "k
  // \t" becomes "Bearer k", while the space inside "k 2" stays.
  const row rows[] = {
      {"k1",
       10,
       body_framing::sized,
       {{"Authorization", "Bearer k1"},
        {"Content-Type", "application/json"},
        {"Accept-Encoding", "gzip"}}},
      {"",
       0,
       body_framing::none,
       {{"Content-Type", "application/json"}, {"Accept-Encoding", "gzip"}}},
      {"k 2",
       std::nullopt,
       body_framing::chunked,
       {{"Authorization", "Bearer k 2"},
        {"Content-Type", "application/json"},
        {"Accept-Encoding", "gzip"}}},
      // Values go out trimmed, as an HTTP client writes them.
      {"k \t",
       5,
       body_framing::sized,
       {{"Authorization", "Bearer k"},
        {"Content-Type", "application/json"},
        {"Accept-Encoding", "gzip"}}},
  };
  for (const row& r : rows) {
    const auto request = proxy::forward_request(target, r.key, r.length);
    ASSERT_TRUE(request);
    EXPECT_EQ(proxy::platform::request_url(*request), "http://10.0.0.1:8000/v1/chat/completions");
    EXPECT_EQ(request->host, "10.0.0.1:8000");
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->body, r.body);
    // A chunked request also reports size 0, so the size alone cannot tell it from an empty body;
    // the framing has to be read with it.
    EXPECT_EQ(request->body_size, r.length.value_or(0));
    EXPECT_EQ(pairs(request->fields), r.sent);
    EXPECT_FALSE(request->proxy);
  }
}

TEST(ForwardRequest, PortsAsAUrlWritesThem) {
  // An empty port falls back to the scheme's default, 80 or 443, and leading zeros are dropped, so
  // "0080" dials 80. 65536 is one past the range. The twenty-digit value does not even fit 64 bits
  // and must be refused, not wrapped around to some valid port.
  const struct {
    std::string port;
    bool https;
    std::optional<std::uint16_t> dialed;
  } cases[] = {
      {"", false, 80},
      {"", true, 443},
      {"0080", false, 80},
      {"65535", false, 65535},
      {"65536", false, std::nullopt},
      {"99999999999999999999", true, std::nullopt},
  };
  for (const auto& c : cases) {
    // The address keeps its zone, %eth0, because a link needs it for dialing, while the separate
    // host text goes without it.
    const proxy::upstream_target target{c.https, "fd00::1%eth0", c.port, "/translate", "[fd00::1]"};
    const auto request = proxy::forward_request(target, "k", 1);
    // Stops the test on a mismatch, so the expected port read below is known to be present.
    ASSERT_EQ(request.has_value(), c.dialed.has_value()) << c.port;
    if (request) {
      EXPECT_EQ(request->port, *c.dialed);
      EXPECT_EQ(request->address, "fd00::1%eth0");
    }
  }
}

TEST(ForwardRequest, RefusesKeysThatWouldChangeTheFraming) {
  const proxy::upstream_target target{false, "10.0.0.1", "", "/translate", "10.0.0.1"};
  // A trailing line break is refused although trailing spaces and tabs are merely trimmed. The key
  // with a zero byte needs its explicit length, or it would shrink to a plain "k" and be accepted.
  for (const std::string& key :
       std::vector<std::string>{"k\r\nX-Evil: 1", "k\n", "k\r", std::string("k\0", 2), "k\x7f"})
    EXPECT_FALSE(proxy::forward_request(target, key, 1)) << key;
}

TEST(UpgradeGuard, OnlyNonPrintableUpgradeValues) {
  struct row {
    std::vector<std::pair<std::string, std::string>> headers;
    bool refused;
  };
  // Refusal takes both conditions: a Connection field that lists upgrade, in either letter case,
  // and an Upgrade value with a byte outside printable ASCII, which includes the UTF-8 bytes of
  // "é". A bad value without that Connection token passes. The last row shows that a second
  // Connection field counts as well.
  const row rows[] = {
      {{{"Connection", "upgrade"}, {"Upgrade", "web\x01socket"}}, true},
      {{{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "caf\xC3\xA9"}}, true},
      {{{"Connection", "upgrade"}, {"Upgrade", "websocket"}}, false},
      {{{"Connection", "close"}, {"Upgrade", "web\x01socket"}}, false},
      {{{"Upgrade", "web\x01socket"}}, false},
      {{{"Connection", "close"}, {"Connection", "upgrade"}, {"Upgrade", "\x7f"}}, true},
  };
  for (const row& r : rows) {
    header_map h;
    for (const auto& [name, value] : r.headers)
      h.add_raw(name, value);
    EXPECT_EQ(proxy::bad_upgrade_request(h), r.refused);
  }
}

TEST(ResponseHeaders, ConnectionLevelHeadersRemovedTrailersAnnounced) {
  header_map upstream;
  upstream.add_raw("content-type", "text/event-stream");
  // Names X-Private as belonging to this connection alone, so the x-private field below must go
  // too, although no fixed list would hold it.
  upstream.add_raw("connection", "close, X-Private");
  upstream.add_raw("keep-alive", "timeout=5");
  upstream.add_raw("x-private", "secret");
  upstream.add_raw("transfer-encoding", "chunked");
  // This field is not relayed as it stands. Its names are split into `declared` in canonical
  // spelling, and one rebuilt Trailer field is put after the others.
  upstream.add_raw("trailer", "x-checksum, X-Count");
  upstream.add_raw("upgrade", "h2c");
  upstream.add_raw("proxy-connection", "keep-alive");
  upstream.add_raw("te", "trailers");
  upstream.add_raw("set-cookie", "a=1");
  upstream.add_raw("set-cookie", "b=2");
  header_map out;
  // Present before the copy, to show that relayed fields are appended and leave earlier ones
  // alone.
  out.add("X-Existing", "1");
  std::vector<std::string> declared;
  proxy::copy_response_headers(upstream, out, declared);
  EXPECT_EQ(declared, (std::vector<std::string>{"X-Checksum", "X-Count"}));
  // The two Set-Cookie fields have to stay separate and in order, since cookies cannot be joined
  // with commas as other lists can.
  EXPECT_EQ(pairs(out),
            (std::vector<std::pair<std::string, std::string>>{{"X-Existing", "1"},
                                                              {"Content-Type", "text/event-stream"},
                                                              {"Set-Cookie", "a=1"},
                                                              {"Set-Cookie", "b=2"},
                                                              {"Trailer", "X-Checksum, X-Count"}}));
}

TEST(Trailers, AnnouncedUnderOwnNamesOtherwisePrefixed) {
  // The same kind of list that copy_response_headers fills; copy_trailers compares the arriving
  // trailers with it.
  const std::vector<std::string> declared{"X-Checksum"};
  header_map all_announced;
  all_announced.add_raw("x-checksum", "abc");
  header_map out;
  proxy::copy_trailers(all_announced, declared, out);
  EXPECT_EQ(pairs(out), (std::vector<std::pair<std::string, std::string>>{{"X-Checksum", "abc"}}));

  // One trailer that was not announced changes the naming of the whole set: X-Checksum gets the
  // "Trailer:" prefix as well, although it was declared.
  header_map surprise;
  surprise.add_raw("x-checksum", "abc");
  surprise.add_raw("x-late", "1");
  header_map prefixed;
  proxy::copy_trailers(surprise, declared, prefixed);
  EXPECT_EQ(pairs(prefixed), (std::vector<std::pair<std::string, std::string>>{
                                 {"Trailer:X-Checksum", "abc"}, {"Trailer:X-Late", "1"}}));
}

} // namespace
