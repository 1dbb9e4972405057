// The record-list reader on a record of the test's own: members in any order, names folded at
// their first letter too, names that do not start with a letter, an empty name.
#include "proxy/platform/formats/json_list.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using proxy::platform::json_member;
using proxy::platform::record_list_decoder;

// Decodes JSON arrays of objects into records and compares them with the expected ones. A helper
// binds member names to the fields of one working record, feeds the whole body at once and
// collects a copy per entry. A badly typed list gives no records at all, not the ones read before
// the error.
struct item {
  std::string kind, size, lives, blank;
  // Optional so that an absent member can be told from an explicit false.
  std::optional<bool> sealed;
  friend bool operator==(const item&, const item&) = default;
};

std::optional<std::vector<item>> read(std::string_view body) {
  item current;
  // Each name has a text target or a boolean target, the other being null. The pointers lead into
  // current, which must therefore outlive the decoder.
  const std::array<json_member, 5> members{{
      {"kind", &current.kind, nullptr},
      {"size", &current.size, nullptr},
      {"9lives", &current.lives, nullptr},
      {"", &current.blank, nullptr},
      {"sealed", nullptr, &current.sealed},
  }};
  std::vector<item> items;
  // The copy matters, as the next entry is decoded into the same record. Nothing here blanks it
  // between entries; the "{}" and null rows check that the decoder does.
  record_list_decoder decoder(members, [&] { items.push_back(current); });
  if (decoder.feed(body) == record_list_decoder::state::need_more) decoder.finish();
  if (!decoder.well_typed()) return std::nullopt;
  return items;
}

TEST(RecordListDecoder, MembersAreFoundWhateverTheirOrderAndCase) {
  struct row {
    const char* name;
    std::string body;
    std::vector<item> items;
  };
  // The Kelvin sign arrives as raw UTF-8 and the long s as a JSON escape, so folding must work on
  // decoded names.
  const std::vector<row> rows = {
      {"in order, then reversed",
       R"([{"kind":"a","size":"1","sealed":true},{"sealed":false,"size":"2","kind":"b"}])",
       {{"a", "1", "", "", true}, {"b", "2", "", "", false}}},
      {"Kelvin sign and long s as first letters",
       "[{\"\xE2\x84\xAAIND\":\"k\",\"\\u017fIZE\":\"s\"}]",
       {{"k", "s", "", "", std::nullopt}}},
      {"a name that starts with a digit, folded",
       R"([{"9LIVES":"cat"}])",
       {{"", "", "cat", "", std::nullopt}}},
      {"the empty name",
       R"([{"":"nothing","other":"x"}])",
       {{"", "", "", "nothing", std::nullopt}}},
      {"unknown keys and a later duplicate",
       R"([{"kindly":"no","kind":"1","kind":"2"}])",
       {{"2", "", "", "", std::nullopt}}},
      {"an entry starts from the zero record",
       R"([{"kind":"a","sealed":true},{},null])",
       {{"a", "", "", "", true}, {}, {}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto items = read(r.body);
    ASSERT_TRUE(items.has_value());
    EXPECT_EQ(*items, r.items);
  }
}

TEST(RecordListDecoder, AValueOfTheWrongTypeSpoilsTheList) {
  EXPECT_FALSE(read(R"([{"kind":1}])").has_value());
  EXPECT_FALSE(read(R"([{"sealed":"yes"}])").has_value());
  // A number is fine under an unknown name: types matter only for bound members.
  EXPECT_TRUE(read(R"([{"other":1}])").has_value());
}

} // namespace
