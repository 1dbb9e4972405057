// Tests of the streaming deployment-list decoder: what bodies give which records, that the answer
// does not depend on how the body is split into chunks, and that records are handed over one by
// one as their elements end.
#include "proxy/deployment_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using proxy::decode_deployment_list;
using proxy::deployment;
using proxy::deployment_list_decoder;
using records = std::optional<std::vector<deployment>>;
using state = deployment_list_decoder::state;

// That is 4,194,304 bytes. The decoder is not told of the cap; decode applies it by cutting the
// body.
constexpr std::size_t body_cap = std::size_t{4} << 20;

// Feeds at most the capped body in chunks chosen by `next_chunk` (empty: all at once), then ends
// it, as the lookup does; returns every record handed over, or nullopt for a list that did not
// decode.
records decode(std::string_view body, const std::function<std::size_t()>& next_chunk) {
  // A list one byte too long loses its closing bracket here, so it is refused as unfinished and
  // needs no error of its own.
  return decode_deployment_list(body.substr(0, std::min(body.size(), body_cap)), next_chunk);
}

records decode_whole(std::string_view body) {
  return decode(body, {});
}

// One byte at a time puts a chunk boundary inside every token, escape and UTF-8 sequence.
records decode_bytewise(std::string_view body) {
  return decode(body, [] { return std::size_t{1}; });
}

// Chunks are 1 to 17 bytes long. The fixed seed repeats the same split on every run, so a failing
// seed can be run again.
records decode_random(std::string_view body, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> size(1, 17);
  return decode(body, [&] { return size(rng); });
}

// An unset flag differs from false, so the flags default to nullopt, while a missing string is
// simply empty.
deployment record(std::string id, std::string status = "", std::string url = "",
                  std::string key = "", std::optional<bool> accessible = std::nullopt,
                  std::optional<bool> api_accessible = std::nullopt) {
  return deployment{std::move(id),  std::move(status), std::move(url),
                    std::move(key), accessible,        api_accessible};
}

// Wraps the entries in the optional: list({}) is an accepted list without records, which is what a
// top-level null gives too, and differs from refused.
records list(std::vector<deployment> entries) {
  return entries;
}
// Stands for a syntax error, an unfinished body and a value of the wrong type alike; the tests
// that drive the decoder by hand tell these apart by its state.
const records refused = std::nullopt;

// U+FFFD in UTF-8. The decoder puts one in place of each byte of a malformed sequence, so E2 82
// before an "A" gives two of them, and one in place of each surrogate escape without its partner.
const std::string fffd = "\xEF\xBF\xBD";

// A decoder driven by hand that keeps every record handed over.
class collecting_decoder {
public:
  // The decoder's callback holds this object's address, so a copy would go on filling the
  // original's list; copying is therefore ruled out.
  collecting_decoder() = default;
  collecting_decoder(const collecting_decoder&) = delete;
  collecting_decoder& operator=(const collecting_decoder&) = delete;

  // Declared before the decoder so that it exists for as long as the callback can write to it.
  std::vector<deployment> seen;
  // The record is copied, because the decoder reuses a single one for all elements and the
  // reference would show later contents.
  deployment_list_decoder decoder{[this](const deployment& d) { seen.push_back(d); }};

  // What the lookup may use: the records of a list that is done and well typed.
  records result() const { return decoder.well_typed() ? records(seen) : std::nullopt; }
};

struct body_case {
  std::string name;
  std::string body;
  records expected;
};

// Nesting `depth` containers in all: the list, one record, and arrays in an unknown member.
std::string nested(std::size_t depth) {
  // The list and the record take two levels, so nested(3) is [{"deep":[]}]. A depth of 3 is the
  // least that works: with 2 the member would have no value.
  const std::size_t arrays = depth - 2;
  return "[{\"deep\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}]";
}

// A list of simple entries whose serialisation is exactly `size` bytes long (at least 21).
std::string list_of_size(std::size_t size) {
  // This entry is 11 bytes with its comma; list_of_size_records relies on that number.
  const std::string entry = R"({"id":"x"},)";
  std::string body = "[";
  // The 10 bytes are what the last entry and the closing bracket need around their id. For size 32
  // one short entry fits, giving 12 bytes, and ten y's fill the rest: 12 + 10 + 10 = 32.
  while (body.size() + entry.size() + 10 <= size)
    body += entry;
  return body + R"({"id":")" + std::string(size - body.size() - 10, 'y') + "\"}]";
}

// The records list_of_size(size) holds.
records list_of_size_records(std::size_t size) {
  // Outside the short entries there are 11 fixed bytes, the opening bracket and the last entry's
  // 10. Size 32 gives 21 / 11 = 1 short entry and an id of 32 - 11 - 11 = 10 y's, as list_of_size
  // builds it.
  const std::size_t short_entries = (size - 11) / 11;
  std::vector<deployment> entries(short_entries, record("x"));
  entries.push_back(record(std::string(size - 11 - 11 * short_entries, 'y')));
  return entries;
}

// One table serves both the whole-body test and the split test, so a new row is checked under
// every split as well. Reading stops where the top-level value ends: text after the closing
// bracket is ignored, and "nullx" counts as null. A repeated key overrides the earlier one, but a
// later null keeps a string and clears a flag.
std::vector<body_case> body_cases() {
  // The two flags differ so that a mix-up between them would show.
  const auto full = record("d1", "succeeded", "http://10.0.0.2:8000", "sk-1", true, false);
  // Keys match without regard to case, and two characters outside ASCII count as letters: the long
  // s (U+017F) as s and the Kelvin sign (U+212A) as k. Other lookalikes, such as the dotless i or
  // full-width letters, match nothing, and a key with bad UTF-8 is skipped as an unknown member.
  // Skipped members must still be valid JSON: a raw control byte or an unknown escape in one
  // refuses the list, while bad UTF-8 in one does not.
  return {
      // The top-level value.
      {"empty array", "[]", list({})},
      {"null", "null", list({})},
      {"null after whitespace", " \t\r\n null", list({})},
      {"null then anything", "nullx", list({})},
      {"empty body", "", refused},
      {"whitespace only", " \t\r\n", refused},
      {"object", R"({"id":"d1"})", refused},
      {"empty object", "{}", refused},
      {"string", R"("[]")", refused},
      {"number", "0", refused},
      {"boolean", "true", refused},
      {"byte order mark", "\xEF\xBB\xBF[]", refused},
      {"unknown literal", "nul", refused},
      {"trailing text", R"([{"id":"d1"}] trailing <html>)", list({record("d1")})},
      {"second value never read", R"([{"id":"d1"}][{"id":)", list({record("d1")})},

      // Entries and members.
      {"every field",
       R"([{"id":"d1","status":"succeeded","apiUrl":"http://10.0.0.2:8000","apiKey":"sk-1",)"
       R"("accessible":true,"apiAccessible":false}])",
       list({full})},
      {"keys in other cases",
       R"([{"ID":"d1","STATUS":"succeeded","ApiUrl":"http://10.0.0.2:8000","APIKEY":"sk-1",)"
       R"("Accessible":true,"APIaccessible":false}])",
       list({full})},
      {"order kept", R"([{"id":"a"},{"id":"b"},{"id":"c"}])",
       list({record("a"), record("b"), record("c")})},
      {"unknown members skipped",
       R"([{"name":"x","id":"d1","meta":{"id":"inner","n":[1,-2.5e+3,true,null,{}]},"t":false}])",
       list({record("d1")})},
      {"null element", R"([null,{"id":"d1"}])", list({record(""), record("d1")})},
      {"each entry starts empty",
       R"([{"id":"d1","status":"succeeded","apiUrl":"http://10.0.0.2:8000","apiKey":"sk-1",)"
       R"("accessible":true,"apiAccessible":false},{},)"
       R"({"id":"d1","status":"succeeded","apiUrl":"http://10.0.0.2:8000","apiKey":"sk-1",)"
       R"("accessible":true,"apiAccessible":false}, null ,{ },{"id":null,"accessible":null},)"
       R"({"status":"s2"}])",
       list({full, record(""), full, record(""), record(""), record(""), record("", "s2")})},
      {"missing members", R"([{}])", list({record("")})},
      {"null members", R"([{"id":null,"apiKey":null,"accessible":null,"apiAccessible":null}])",
       list({record("")})},
      {"escaped key", R"([{"\u0069\u0064":"d1","api\u004bey":"k"}])",
       list({record("d1", "", "", "k")})},
      {"long s escaped", R"([{"\u017ftatus":"succeeded","acce\u017f\u017fible":false}])",
       list({record("", "succeeded", "", "", false)})},
      {"long s raw", "[{\"\xC5\xBFTATUS\":\"succeeded\"}]", list({record("", "succeeded")})},
      {"kelvin sign",
       "[{\"api\xE2\x84\xAA"
       "ey\":\"k\"},{\"API\\u212aEY\":\"k2\"}]",
       list({record("", "", "", "k"), record("", "", "", "k2")})},
      {"kelvin matches only k", R"([{"\u212ad":"x","api\u017fey":"y"}])", list({record("")})},
      {"other non-ASCII folds do not match",
       "[{\"\xC4\xB0"
       "d\":\"x\",\"ap\xC4\xB1Key\":\"y\",\"\xEF\xBD\x89\xEF\xBD\x84\":\"z\"}]",
       list({record("")})},
      {"key with bad UTF-8 matches nothing",
       "[{\"i\xFF"
       "d\":\"x\"}]",
       list({record("")})},
      {"longer key is another member", R"([{"ids":"x","i":"y","id ":"z"}])", list({record("")})},

      // Duplicates.
      {"duplicate: last wins", R"([{"id":"a","id":"b"}])", list({record("b")})},
      {"duplicate in another case", R"([{"id":"a","ID":"b","Id":"c"}])", list({record("c")})},
      {"later null keeps string", R"([{"id":"a","id":null}])", list({record("a")})},
      {"later null clears flag", R"([{"accessible":true,"accessible":null}])", list({record("")})},
      {"later flag wins", R"([{"accessible":true,"ACCESSIBLE":false}])",
       list({record("", "", "", "", false)})},

      // Type mismatches refuse the list once it has been read to its end.
      {"accessible as string", R"([{"accessible":"true"}])", refused},
      {"mismatch in another entry",
       R"([{"id":"other","accessible":"true"},{"id":"d1","status":"succeeded"}])", refused},
      {"mismatch then valid duplicate", R"([{"id":1,"id":"d1"}])", refused},
      {"number for a string", R"([{"id":1}])", refused},
      {"boolean for a string", R"([{"status":true}])", refused},
      {"object for a string", R"([{"apiUrl":{}}])", refused},
      {"array for a string", R"([{"apiKey":["k"]}])", refused},
      {"number for a flag", R"([{"accessible":1}])", refused},
      {"object for a flag", R"([{"apiAccessible":{"x":true}}])", refused},
      {"number element", "[1]", refused},
      {"string element", R"(["d1"])", refused},
      {"boolean element", "[false]", refused},
      {"array element", R"([[{"id":"d1"}]])", refused},

      // Strings.
      {"simple escapes", R"([{"id":"a\"b\\c\/d\b\f\n\r\te"}])",
       list({record("a\"b\\c/d\b\f\n\r\te")})},
      {"unicode escapes", R"([{"id":"\u00e9\u4E2D\u0000!"}])",
       list({record(std::string("\xC3\xA9\xE4\xB8\xAD\0!", 7))})},
      {"raw UTF-8 kept", "[{\"id\":\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xEF\xBF\xBD\"}]",
       list({record("\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xEF\xBF\xBD")})},
      {"surrogate pair", R"([{"id":"\ud83d\ude00"}])", list({record("\xF0\x9F\x98\x80")})},
      {"lone high surrogate", R"([{"id":"\ud800"}])", list({record(fffd)})},
      {"high surrogate then text", R"([{"id":"\ud800x\ud800\u00e9"}])",
       list({record(fffd + "x" + fffd + "\xC3\xA9")})},
      {"lone low surrogate", R"([{"id":"a\udc00b"}])", list({record("a" + fffd + "b")})},
      {"high surrogate then letter escape", R"([{"id":"\ud800\u0041"}])",
       list({record(fffd + "A")})},
      {"high surrogate then pair", R"([{"id":"\ud800\ud83d\ude00"}])",
       list({record(fffd + "\xF0\x9F\x98\x80")})},
      {"high surrogate then other escape", R"([{"id":"\ud800\n"}])", list({record(fffd + "\n")})},
      {"reversed pair", R"([{"id":"\ude00\ud83d"}])", list({record(fffd + fffd)})},
      {"invalid byte",
       "[{\"id\":\"a\xFF"
       "b\"}]",
       list({record("a" + fffd + "b")})},
      {"truncated sequence, one per byte",
       "[{\"id\":\"\xE2\x82"
       "A\"}]",
       list({record(fffd + fffd + "A")})},
      {"truncated at the quote", "[{\"id\":\"\xF0\x9F\x98\"}]", list({record(fffd + fffd + fffd)})},
      {"encoded surrogate", "[{\"id\":\"\xED\xA0\x80\"}]", list({record(fffd + fffd + fffd)})},
      {"overlong", "[{\"id\":\"\xC0\xAF\xE0\x80\xAF\"}]",
       list({record(fffd + fffd + fffd + fffd + fffd)})},
      {"past U+10FFFF", "[{\"id\":\"\xF4\x90\x80\x80\"}]",
       list({record(fffd + fffd + fffd + fffd)})},
      {"stray continuation", "[{\"id\":\"\x80\xBF\"}]", list({record(fffd + fffd)})},
      {"bad UTF-8 in skipped string", "[{\"name\":\"\xFF\xC0\"}]", list({record("")})},
      {"raw control byte", "[{\"id\":\"a\x01\"}]", refused},
      {"raw tab", "[{\"id\":\"a\tb\"}]", refused},
      {"raw control byte in skipped string", "[{\"name\":\"\x1F\"}]", refused},
      {"single quote escape", R"([{"id":"\'"}])", refused},
      {"unknown escape", R"([{"name":"\x41"}])", refused},
      {"short unicode escape", R"([{"id":"\u12"}])", refused},
      {"bad hex digit", R"([{"id":"\u12G4"}])", refused},

      // Syntax.
      {"numbers of every form", R"([{"n":[0,-0,12,-3.25,1e5,1E+5,2.5e-3,0.0]}])",
       list({record("")})},
      {"trailing comma in array", R"([{"id":"d1"},])", refused},
      {"trailing comma in object", R"([{"id":"d1",}])", refused},
      {"leading comma", "[,{}]", refused},
      {"missing comma", "[{} {}]", refused},
      {"missing colon", R"([{"id" "d1"}])", refused},
      {"unquoted key", R"([{id:"d1"}])", refused},
      {"single quotes", "[{'id':'d1'}]", refused},
      {"leading zero", R"([{"n":01}])", refused},
      {"lone minus", R"([{"n":-}])", refused},
      {"no fraction digits", R"([{"n":1.}])", refused},
      {"no exponent digits", R"([{"n":1e+}])", refused},
      {"leading dot", R"([{"n":.5}])", refused},
      {"leading plus", R"([{"n":+1}])", refused},
      {"capitalised literal", R"([{"accessible":True}])", refused},
      {"short literal", "[nul]", refused},
      {"literal run on", "[nullx]", refused},
      {"mismatched brackets", R"([{"id":"d1"]})", refused},
      {"unfinished list", R"([{"id":"d1"})", refused},
      {"unfinished string", R"([{"id":"d1)", refused},
      {"unfinished escape", R"([{"id":"\u00)", refused},
      {"open bracket only", "[", refused},
      {"depth 10000", nested(10000), list({record("")})},
      {"depth 10001", nested(10001), refused},

      // The 4 MiB cap.
      {"list ending on the last byte allowed", list_of_size(body_cap),
       list_of_size_records(body_cap)},
      {"list one byte past the cap", list_of_size(body_cap + 1), refused},
      {"5 MiB list", list_of_size(std::size_t{5} << 20), refused},
  };
}

// Feeds each body in one piece and so fixes the reference result that the split test compares
// with.
TEST(DeploymentListDecoder, DecodesEachBodyToItsRecordsOrRefusesIt) {
  for (const auto& c : body_cases()) {
    EXPECT_EQ(decode_whole(c.body), c.expected) << c.name;
  }
}

// Compares with the whole-body result and not with the expected one, so a failure here points at
// state lost between chunks and not at a wrong rule.
TEST(DeploymentListDecoder, AnySplitOfTheBodyGivesTheSameResult) {
  for (const auto& c : body_cases()) {
    // The body nested 10,000 deep is only about 20,000 bytes long, so it is still split.
    if (c.body.size() > 100000)
      continue; // the large cases only check the cap; byte-wise feeding adds nothing there
    const records whole = decode_whole(c.body);
    EXPECT_EQ(decode_bytewise(c.body), whole) << c.name;
    // Twenty seeds give each body twenty different splits besides the byte-wise one.
    for (unsigned seed = 1; seed <= 20; ++seed)
      EXPECT_EQ(decode_random(c.body, seed), whole) << c.name << " seed " << seed;
  }
}

TEST(DeploymentListDecoder, LargeBodiesSplitAnywhereGiveTheSameResult) {
  // One seed is enough here: chunks of 9 bytes on average cut 4 MiB in more than 400,000 places.
  EXPECT_EQ(decode_random(list_of_size(body_cap), 7), list_of_size_records(body_cap));
  EXPECT_EQ(decode_random(list_of_size(body_cap + 1), 7), refused);
  // The nesting depth has to be carried across chunks, and the limit must fall at the same level
  // as in one piece.
  EXPECT_EQ(decode_random(nested(10000), 7), list({record("")}));
  EXPECT_EQ(decode_random(nested(10001), 7), refused);
}

TEST(DeploymentListDecoder, ListIsDoneAtItsClosingBracket) {
  collecting_decoder c;
  EXPECT_EQ(c.decoder.feed(R"(  [{"id":"d1"})"), state::need_more);
  // Two spaces, the bracket and the 11 bytes of the record make 14, so the whole chunk was taken.
  EXPECT_EQ(c.decoder.consumed(), 14u);
  EXPECT_EQ(c.decoder.feed("] and the rest"), state::done);
  // The count is for the latest feed, not a running total: the bracket was taken and the text
  // after it left to the caller.
  EXPECT_EQ(c.decoder.consumed(), 1u);
  // Once done, the decoder takes nothing more and stays done, so a caller that feeds on does no
  // harm.
  EXPECT_EQ(c.decoder.feed("more"), state::done);
  EXPECT_EQ(c.decoder.consumed(), 0u);
  EXPECT_EQ(c.result(), list({record("d1")}));
}

TEST(DeploymentListDecoder, HandsOverEachElementAsItEnds) {
  collecting_decoder c;
  // The chunk ends inside a null, which therefore gives no record yet.
  EXPECT_EQ(c.decoder.feed(R"([{"id":"a"},nu)"), state::need_more);
  EXPECT_EQ(c.seen, std::vector<deployment>({record("a")}));
  // The null split across chunks, then {} and null whole in one, then a record left open.
  EXPECT_EQ(c.decoder.feed(R"(ll,{},null,{"id":"e")"), state::need_more);
  // The split null, the {} and the whole null each give an empty record. The entry with id "e" is
  // missing although its id has been read, because its brace is still open.
  EXPECT_EQ(c.seen, std::vector<deployment>({record("a"), record(""), record(""), record("")}));
  EXPECT_EQ(c.decoder.feed("}]"), state::done);
  EXPECT_EQ(c.seen, std::vector<deployment>(
                        {record("a"), record(""), record(""), record(""), record("e")}));
  EXPECT_TRUE(c.decoder.well_typed());
}

TEST(DeploymentListDecoder, MismatchAfterTheWantedRecordStillRefusesTheList) {
  // The lookup keeps the first record with its deployment's id, and must still refuse the list
  // when a value of the wrong type comes after it.
  struct mismatch_case {
    std::string body;
    std::vector<std::string> ids_seen; // elements of the wrong type are not handed over
    bool well_typed;
  };
  const std::vector<mismatch_case> cases = {
      {R"([{"id":"d1"},{"id":"d2"}])", {"d1", "d2"}, true},
      {R"([{"id":"d1"},{"id":"d2","accessible":"yes"}])", {"d1", "d2"}, false},
      {R"([{"id":"d1","apiKey":5}])", {"d1"}, false},
      {R"([{"id":"d1"},{},null,{"id":"d2"},7])", {"d1", "", "", "d2"}, false},
      {R"([{"id":"d1"},"d2",{"id":"d3"}])", {"d1", "d3"}, false},
      {R"([{"id":"d1"},[{"id":"d2"}],{"id":"d3"}])", {"d1", "d3"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    std::optional<deployment> wanted;
    // Works as a lookup would: it keeps a copy of the first record with the wanted id, since the
    // decoder will overwrite the one it passes.
    deployment_list_decoder decoder([&](const deployment& d) {
      ids.push_back(d.ID);
      if (!wanted && d.ID == "d1") wanted = d;
    });
    // A wrong type does not change the state: all of these bodies are complete JSON and end in
    // done. A caller has to ask well_typed as well before it uses what it kept.
    EXPECT_EQ(decoder.feed(c.body), state::done) << c.body;
    EXPECT_EQ(ids, c.ids_seen) << c.body;
    // In the row with "apiKey":5 the record is still handed over, with the key left empty, and
    // looks like a good one; only well_typed tells that the list must be refused.
    EXPECT_EQ(wanted, record("d1")) << c.body;
    EXPECT_EQ(decoder.well_typed(), c.well_typed) << c.body;
  }
}

TEST(DeploymentListDecoder, LongListIsHandedOverWithoutBeingHeld) {
  constexpr std::size_t entries = 200000;
  std::string body = "[{}";
  // The first {} is already in the body, so counting starts at 1; odd places get null and even
  // ones {}, 200,000 elements in all.
  for (std::size_t i = 1; i < entries; ++i)
    body += i % 2 == 0 ? ",{}" : ",null";
  body += ']';

  // One record, reused from element to element, is all the decoder keeps of the list.
  std::size_t count = 0;
  // Collects the addresses of the records handed over; a single address at the end shows that no
  // record was allocated per element.
  std::set<const deployment*> handed;
  bool all_empty = true;
  deployment_list_decoder decoder([&](const deployment& d) {
    ++count;
    handed.insert(&d);
    // A reused record has to be cleared between elements, or something left from an earlier one
    // would show here.
    all_empty = all_empty && d == deployment{};
  });
  // Pieces of an odd size, so that some elements are split between two of them.
  constexpr std::size_t piece = 4093;
  state result = state::need_more;
  // A null and a {} with their commas repeat every 8 bytes, and 4093 leaves 5 over, so the cut
  // moves on by 5 each time and comes to fall on each of the 8 positions. The last piece is
  // shorter, as substr stops at the end.
  for (std::size_t at = 0; at < body.size(); at += piece)
    result = decoder.feed(std::string_view(body).substr(at, piece));
  EXPECT_EQ(result, state::done);
  EXPECT_TRUE(decoder.well_typed());
  EXPECT_EQ(count, entries);
  EXPECT_EQ(handed.size(), 1u);
  EXPECT_TRUE(all_empty);
}

// A list ends with its bracket, but a bare number may go on in the next chunk, so the decoder
// reports need_more after a top-level scalar until another byte or finish settles it.
TEST(DeploymentListDecoder, TopLevelScalarNeedsTheNextByteOrTheEnd) {
  struct scalar_case {
    std::string first;
    std::string next; // empty: the body ends instead
    state after_first;
    state after_next;
    std::size_t consumed_of_next;
    records result;
  };
  // After "12" the 3 continues the number and the bracket ends it without being taken, so 1 byte
  // is consumed. The state is done although the result is refused: the number is complete but is
  // not a list. A lone "-" or "1." cannot end there, so finish fails.
  const std::vector<scalar_case> cases = {
      {"null", "", state::need_more, state::done, 0, list({})},
      {"null", " ", state::need_more, state::done, 0, list({})},
      {"null", "x", state::need_more, state::done, 0, list({})},
      {"nu", "ll", state::need_more, state::need_more, 2, refused}, // still waiting
      {"nul", "", state::need_more, state::failed, 0, refused},
      {"12", "", state::need_more, state::done, 0, refused},
      {"12", "3]", state::need_more, state::done, 1, refused},
      {"-", "", state::need_more, state::failed, 0, refused},
      {"1.", "", state::need_more, state::failed, 0, refused},
      {"\"s\"", "", state::need_more, state::done, 0, refused},
      {"\"s", "", state::need_more, state::failed, 0, refused},
      {" ", "", state::need_more, state::failed, 0, refused},
      {"[", "", state::need_more, state::failed, 0, refused},
  };
  for (const auto& c : cases) {
    collecting_decoder d;
    EXPECT_EQ(d.decoder.feed(c.first), c.after_first) << c.first;
    // An empty next stands for the end of the body, which is told by finish and not by an empty
    // chunk.
    const state next = c.next.empty() ? d.decoder.finish() : d.decoder.feed(c.next);
    EXPECT_EQ(next, c.after_next) << c.first << " + " << c.next;
    // finish takes no bytes, so the count is checked only after a second feed.
    if (!c.next.empty()) {
      EXPECT_EQ(d.decoder.consumed(), c.consumed_of_next) << c.first << " + " << c.next;
    }
    EXPECT_EQ(d.result(), c.result) << c.first << " + " << c.next;
  }
}

TEST(DeploymentListDecoder, TypeMismatchIsReportedOnlyAfterTheWholeValue) {
  collecting_decoder mismatch;
  // The wrong type is already known here, yet the decoder asks for more; the refusal shows only in
  // the result after the list has ended.
  EXPECT_EQ(mismatch.decoder.feed(R"([{"accessible":"true"},)"), state::need_more);
  EXPECT_EQ(mismatch.decoder.feed(R"({"id":"d1"}])"), state::done);
  EXPECT_EQ(mismatch.result(), refused);

  collecting_decoder object;
  // A top-level object cannot become a list, but it too is read to its closing brace before the
  // state is done.
  EXPECT_EQ(object.decoder.feed(R"({"id":"d1")"), state::need_more);
  EXPECT_EQ(object.decoder.feed("}"), state::done);
  EXPECT_EQ(object.result(), refused);

  collecting_decoder syntax;
  // The mismatch does not hide the later syntax error: the comma before the bracket gives failed,
  // not done.
  EXPECT_EQ(syntax.decoder.feed(R"([{"accessible":"true"},])"), state::failed);
  EXPECT_EQ(syntax.result(), refused);
}

TEST(DeploymentListDecoder, FailsAtTheFirstBadByte) {
  collecting_decoder c;
  // The number is only a wrong type and would not stop the decoder; the bracket after the comma
  // does.
  EXPECT_EQ(c.decoder.feed("[1,]"), state::failed);
  // Failure is final. Even a valid body fed afterwards, or the end of input, leaves the state at
  // failed.
  EXPECT_EQ(c.decoder.feed("[]"), state::failed);
  EXPECT_EQ(c.decoder.finish(), state::failed);
  EXPECT_EQ(c.result(), refused);

  // No element ends in this body, so there is no record to hand over and no callback is needed.
  deployment_list_decoder deep(nullptr);
  // Depth 10,000 is still allowed; the next opening bracket fails at once, before anything is
  // closed.
  EXPECT_EQ(deep.feed(std::string(10000, '[')), state::need_more);
  EXPECT_EQ(deep.feed("["), state::failed);
}

} // namespace
