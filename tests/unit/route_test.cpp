// The inference route and its captures.
#include "proxy/route.hpp"

#include <gtest/gtest.h>

namespace {

TEST(InferencePath, Table) {
  struct row {
    std::string path;
    bool matches;
    std::string model, id, endpoint;
  };
  const row rows[] = {
      {"/translation-api/inference/m1/d1/translate", true, "m1", "d1", "translate"},
      {"/translation-api/inference/m1/d1/v1/chat/completions", true, "m1", "d1",
       "v1/chat/completions"},
      {"/translation-api/inference/a-b/Dep_01/translate", true, "a-b", "Dep_01", "translate"},
      {"/translation-api/inference/m1/d1/translate/", false},
      {"/translation-api/inference/M1/d1/translate", false},
      {"/translation-api/inference/m_1/d1/translate", false},
      {"/translation-api/inference/m1/d1/v1/completions", false},
      {"/translation-api/inference//d1/translate", false},
      {"/translation-api/inference/m1//translate", false},
      {"/translation-api/inference/m1/d.1/translate", false},
      {"/translation-api/inference/m1/d1/translate\n", false},
      {"x/translation-api/inference/m1/d1/translate", false},
      {"/translation-api/inference/m1/d1/translatex", false},
      {"/translation-api/inference/m/1/d1/translate", false},
      {"/translation-api/inference/m1/d1/translate#x", false},
      {"", false},
  };
  for (const row& r : rows) {
    const auto match = proxy::match_inference_path(r.path);
    ASSERT_EQ(match.has_value(), r.matches) << r.path;
    if (!match) continue;
    EXPECT_EQ(match->path, r.path);
    EXPECT_EQ(match->model, r.model);
    EXPECT_EQ(match->deployment_id, r.id);
    EXPECT_EQ(match->endpoint, r.endpoint);
  }
}

} // namespace
