// Header sets: canonical names, first values, replacing sets, token lists.
#include "proxy/platform/formats/headers.hpp"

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
  // The empty part between the two dashes is kept as it is, and the letter after the second dash
  // is still raised.
  EXPECT_EQ(canonical_header_name("a--b"), "A--B");
  // A name that is no token stays as it is.
  EXPECT_EQ(canonical_header_name("bad name"), "bad name");
  // The two bytes after the x lie outside ASCII and so cannot stand in a token. The whole name
  // comes back untouched, with even its first letter left small.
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
  // Setting a name that two fields share leaves one field, stored under the canonical spelling
  // although the caller wrote it in small letters.
  EXPECT_EQ((*h.fields().begin()).name, "Cookie");
  EXPECT_EQ(h.get("Cookie"), "c=3");
  h.add("x-a", "1");
  h.extend_last("2");
  EXPECT_EQ(h.get("X-A"), "1 2");
  h.erase("X-a");
  EXPECT_FALSE(h.contains("x-a"));
}

// Values taken from the map itself are written back whole, however much the map grows meanwhile.
TEST(Headers, ValuesOfTheMapItselfSurviveItsGrowing) {
  header_map h;
  const std::string long_value(300, 'v');
  h.add("a", long_value);
  h.add("b", "short");
  // The new value is read out of the very field that set() replaces, so set() must take it over
  // before it drops the old one.
  h.set("b", h.get("b"));
  EXPECT_EQ(h.get("B"), "short");
  for (int i = 0; i < 20; ++i)
    h.add("c", h.get("a"));
  EXPECT_EQ(h.count("C"), 20u);
  for (const auto& f : h.fields()) {
    if (f.name == "C") {
      EXPECT_EQ(f.value, long_value);
    }
  }
  h.set("d", h.get("a"));
  EXPECT_EQ(h.get("D"), long_value);
  // A folded line continues the last field even when its value is not the last bytes held.
  h.add("e", "1");
  h.extend_last(h.get("b"));
  EXPECT_EQ(h.get("E"), "1 short");
  h.erase("a");
  EXPECT_EQ(h.get("D"), long_value);
  // What is left after "a" is erased: one "b", twenty "c", one "d" and one "e", which makes 23.
  EXPECT_EQ(h.fields().size(), 23u);
}

TEST(Headers, Tokens) {
  EXPECT_TRUE(has_token("keep-alive, Upgrade", "upgrade"));
  EXPECT_TRUE(has_token(" \tupgrade\t ", "upgrade"));
  EXPECT_TRUE(has_token("100-Continue", "100-continue"));
  EXPECT_FALSE(has_token("upgraded", "upgrade"));
  EXPECT_FALSE(has_token("", "upgrade"));
}

} // namespace

// CR and LF each turn into one space, so "a\r\nb\nc" becomes "a", two spaces, "b", one space, "c".
// Spaces and tabs at the ends are cut off, as are line ends there. A NUL in the value, or a name
// that is no token, drops the field.
TEST(Headers, WireFieldsHoldNothingThatCouldEndTheLine) {
  const struct {
    std::string_view name;
    std::string_view value;
    std::string_view written; // empty: the field is left out
  } cases[] = {
      {"X-A", "plain", "X-A: plain\r\n"},
      {"X-A", " \tpadded\t ", "X-A: padded\r\n"},
      {"X-A", "", "X-A: \r\n"},
      {"X-A", "a\rSet-Cookie: evil=1", "X-A: a Set-Cookie: evil=1\r\n"},
      {"X-A", "a\r\nb\nc", "X-A: a  b c\r\n"},
      {"X-A", "\r\nedge\r\n", "X-A: edge\r\n"},
      {"X-A", "\x01odd\x7f", "X-A: \x01odd\x7f\r\n"},
      {"X-A", std::string_view("a\0b", 3), ""},
      {"Bad Name", "v", ""},
      {"Bad:Name", "v", ""},
      {"", "v", ""},
      {"X-\xC3\xA9", "v", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + std::string(c.value));
    // The text already in the string shows that the call appends, and that a field it refuses
    // leaves nothing half written behind.
    std::string out = "before\r\n";
    const bool written = proxy::platform::append_wire_field(out, c.name, c.value);
    EXPECT_EQ(written, !c.written.empty());
    EXPECT_EQ(out, "before\r\n" + std::string(c.written));
  }
}

// "X-Sum" stands at places 0 and 2 in different case, and the lookup must give 0. A shorter or
// longer name such as "X-Su" or "X-Sums" must not match, while the empty name is found like any
// other, at place 4.
TEST(Headers, ANameIndexFindsEachNameWhereItFirstStands) {
  const std::vector<std::string> names = {"X-Sum", "x-count", "X-SUM", "Te", ""};
  const proxy::platform::name_index index(names);
  const struct {
    std::string_view name;
    std::size_t place;
  } cases[] = {
      {"x-sum", 0},
      {"X-COUNT", 1},
      {"te", 3},
      {"", 4},
      {"X-Su", proxy::platform::name_index::npos},
      {"X-Sums", proxy::platform::name_index::npos},
  };
  for (const auto& c : cases)
    EXPECT_EQ(index.find(c.name), c.place) << c.name;
  EXPECT_FALSE(proxy::platform::name_index().contains("x"));
  // A list as long as a head allows is found whole.
  std::vector<std::string> many;
  many.reserve(100000);
  for (int i = 0; i < 100000; ++i)
    many.push_back("n" + std::to_string(i));
  const proxy::platform::name_index big(many);
  // Steps of 997 sample 101 names from 0 to 99700, asked for with a capital N to show that case
  // does not matter in a big index either.
  for (int i = 0; i < 100000; i += 997)
    EXPECT_EQ(big.find("N" + std::to_string(i)), static_cast<std::size_t>(i));
  EXPECT_FALSE(big.contains("n100000"));
}

TEST(Headers, AListFieldIsEveryLineOfIt) {
  proxy::platform::header_map h;
  h.add("Connection", "upgrade");
  h.add("X-Other", "close");
  // The second line differs in case from the first and holds "Close" as its second token, so a
  // search that stopped at the first line or the first token would miss it.
  h.add("connection", "te, Close");
  EXPECT_TRUE(proxy::platform::any_field_lists(h, "Connection", "close"));
  EXPECT_TRUE(proxy::platform::any_field_lists(h, "Connection", "upgrade"));
  EXPECT_FALSE(proxy::platform::any_field_lists(h, "Connection", "keep-alive"));
}
