// The box domain setting and the deployment-list URL built from it.
#include "proxy/config.hpp"

#include <gtest/gtest.h>

namespace {

// A valid value is exactly one label of lower-case letters, digits and hyphens before
// ".tovrin.box".
TEST(BoxDomain, Pattern) {
  struct row {
    std::string value;
    bool valid;
  };
  // The x rows catch a dot that matches any character, the line-feed row an end anchor that allows
  // one. The last value has an explicit length of 16 so that its NUL and the x after it are kept.
  const row rows[] = {
      {"abc.tovrin.box", true},
      {"a-1.tovrin.box", true},
      {"---.tovrin.box", true},
      {"0.tovrin.box", true},
      {"", false},
      {"tovrin.box", false},
      {".tovrin.box", false},
      {"ABC.tovrin.box", false},
      {"aBc.tovrin.box", false},
      {"a.b.tovrin.box", false},
      {"abc.other.box", false},
      {"abc.tovrin.boxx", false},
      {"abcxtovrin.box", false},
      {"abc.tovrinxbox", false},
      {"abc.tovrin.box ", false},
      {"abc.tovrin.box\n", false},
      {"abc.tovrin.box\t", false},
      {" abc.tovrin.box", false},
      {"a_b.tovrin.box", false},
      {std::string("abc.tovrin.box\0x", 16), false},
  };
  for (const row& r : rows)
    EXPECT_EQ(proxy::is_valid_box_domain(r.value), r.valid) << r.value;
}

// The id becomes a further label in front of the box domain.
TEST(BoxDomain, MetadataUrl) {
  EXPECT_EQ(proxy::metadata_url_for("abc.tovrin.box", "m-1"),
            "https://m-1.abc.tovrin.box/api/v1/deployments");
}

} // namespace
