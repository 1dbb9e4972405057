// The outbound client's own reading of a response: the status line.
#include "proxy/platform/client/response_head.hpp"

#include <gtest/gtest.h>

namespace {

using proxy::platform::parse_status_code;

TEST(StatusLine, ThreeDigitsAfterTheVersion) {
  const struct {
    std::string_view line;
    std::optional<unsigned> code;
  } cases[] = {
      {"HTTP/1.1 200 OK", 200},
      {"HTTP/1.1 200", 200},
      {"HTTP/1.0 404 Not Found", 404},
      {"HTTP/2 200 ", 200},
      {"HTTP/1.1 103 Early Hints", 103},
      {"HTTP/1.1 999 Whatever", 999},
      // Spaces before the code are skipped, as Go's client skips them.
      {"HTTP/1.1  200 OK", 200},
      {"HTTP/1.1   204", 204},
      {"HTTP/1.1 20 OK", std::nullopt},
      {"HTTP/1.1 2000 OK", std::nullopt},
      {"HTTP/1.1 200OK", std::nullopt},
      {"HTTP/1.1 +20 OK", std::nullopt},
      {"HTTP/1.1 -20 OK", std::nullopt},
      {"HTTP/1.1 2x0 OK", std::nullopt},
      {"HTTP/1.1 099 Low", std::nullopt},
      {"HTTP/1.1 000", std::nullopt},
      {"HTTP/1.1", std::nullopt},
      {"HTTP/1.1 ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    EXPECT_EQ(parse_status_code(c.line), c.code);
  }
}

} // namespace
