// The error body: compact JSON with the escaping table, one line feed.
#include "proxy/failure.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ErrorBody, EscapingTable) {
  struct row {
    std::string message;
    std::string body;
  };
  const row rows[] = {
      {"Unknown translation endpoint", "{\"error\":\"Unknown translation endpoint\"}\n"},
      {"请先登录Tovrin", "{\"error\":\"请先登录Tovrin\"}\n"},
      {"翻译模型部署已变更，请重新选择已部署模型",
       "{\"error\":\"翻译模型部署已变更，请重新选择已部署模型\"}\n"},
      {"a\"b\\c", "{\"error\":\"a\\\"b\\\\c\"}\n"},
      {"\b\f\n\r\t", "{\"error\":\"\\b\\f\\n\\r\\t\"}\n"},
      {std::string("\x00\x01\x1f", 3), "{\"error\":\"\\u0000\\u0001\\u001f\"}\n"},
      {"<a>&", "{\"error\":\"\\u003ca\\u003e\\u0026\"}\n"},
      {"\x7f", "{\"error\":\"\x7f\"}\n"},
      {"\xE2\x80\xA8\xE2\x80\xA9", "{\"error\":\"\\u2028\\u2029\"}\n"},
      {"a\xffz", "{\"error\":\"a\\ufffdz\"}\n"},
      // A truncated three-byte sequence is two bad bytes.
      {"\xE4\xB8", "{\"error\":\"\\ufffd\\ufffd\"}\n"},
      // Overlong forms and encoded surrogates are not UTF-8.
      {"\xC0\xAF", "{\"error\":\"\\ufffd\\ufffd\"}\n"},
      {"\xED\xA0\x80", "{\"error\":\"\\ufffd\\ufffd\\ufffd\"}\n"},
      {"\xF4\x90\x80\x80", "{\"error\":\"\\ufffd\\ufffd\\ufffd\\ufffd\"}\n"},
      {"\xF0\x9F\x98\x80", "{\"error\":\"\xF0\x9F\x98\x80\"}\n"},
      {"", "{\"error\":\"\"}\n"},
  };
  for (const row& r : rows)
    EXPECT_EQ(proxy::error_body(r.message), r.body) << r.message;
}

TEST(ErrorBody, CatalogueNeedsNoEscapes) {
  // The expected body is plain concatenation, so a message with a quote, an ampersand or a control
  // character would fail here. The list is written by hand: a new refusal is covered only once it
  // is added.
  for (const proxy::refusal& r :
       {proxy::refusals::unknown_endpoint, proxy::refusals::not_logged_in,
        proxy::refusals::lookup_failed, proxy::refusals::lookup_status,
        proxy::refusals::lookup_malformed, proxy::refusals::deployment_gone,
        proxy::refusals::not_ready, proxy::refusals::api_url_invalid,
        proxy::refusals::api_url_not_lan, proxy::refusals::upstream_unreachable})
    EXPECT_EQ(proxy::error_body(r.message), "{\"error\":\"" + std::string(r.message) + "\"}\n");
}

} // namespace
