// Header sets: canonical names, first values, replacing sets, token lists.
#include "proxy/platform/headers.hpp"

#include <gtest/gtest.h>

namespace {

using proxy::platform::canonical_header_name;
using proxy::platform::has_token;
using proxy::platform::header_map;

TEST(Headers, CanonicalNames) {
  EXPECT_EQ(canonical_header_name("x-qv-user-id"), "X-Qv-User-Id");
  EXPECT_EQ(canonical_header_name("X-QV-USER-ID"), "X-Qv-User-Id");
  EXPECT_EQ(canonical_header_name("content-type"), "Content-Type");
  EXPECT_EQ(canonical_header_name("te"), "Te");
  EXPECT_EQ(canonical_header_name("a--b"), "A--B");
  // A name that is no token stays as it is.
  EXPECT_EQ(canonical_header_name("bad name"), "bad name");
  EXPECT_EQ(canonical_header_name("x\xC3\xA9"), "x\xC3\xA9");
}

TEST(Headers, GetSetAdd) {
  header_map h;
  EXPECT_EQ(h.get("Cookie"), "");
  h.add_raw("cookie", "a=1");
  h.add_raw("COOKIE", "b=2");
  EXPECT_EQ(h.get("Cookie"), "a=1");
  EXPECT_EQ(h.count("cookie"), 2u);
  h.set("cookie", "c=3");
  EXPECT_EQ(h.count("Cookie"), 1u);
  EXPECT_EQ(h.fields().front().name, "Cookie");
  EXPECT_EQ(h.get("Cookie"), "c=3");
  h.add("x-a", "1");
  h.extend_last("2");
  EXPECT_EQ(h.get("X-A"), "1 2");
  h.erase("X-a");
  EXPECT_FALSE(h.contains("x-a"));
}

TEST(Headers, Tokens) {
  EXPECT_TRUE(has_token("keep-alive, Upgrade", "upgrade"));
  EXPECT_TRUE(has_token(" \tupgrade\t ", "upgrade"));
  EXPECT_TRUE(has_token("100-Continue", "100-continue"));
  EXPECT_FALSE(has_token("upgraded", "upgrade"));
  EXPECT_FALSE(has_token("", "upgrade"));
}

} // namespace
