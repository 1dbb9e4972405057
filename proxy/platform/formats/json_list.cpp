// The streaming reader of record lists: a byte-driven JSON parser that fills one record at a
// time, hands it over when its element ends, and keeps no copy of the body.
#include "proxy/platform/formats/json_list.hpp"
#include "proxy/platform/formats/text.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace proxy::platform {

namespace {

// Bytes that can be copied as they are inside a string: printable ASCII but the quote and the
// backslash, plus (when the string is only validated) every byte from 0x80 up, since bad UTF-8
// is no error, only replaced in strings that are kept.
constexpr std::array<bool, 256> plain_bytes(bool with_high) {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x100; ++c)
    table[static_cast<std::size_t>(c)] = c != '"' && c != '\\' && (c < 0x80 || with_high);
  return table;
}
constexpr auto plain_kept = plain_bytes(false);
constexpr auto plain_validated = plain_bytes(true);

constexpr bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void skip_space(const unsigned char*& p, const unsigned char* end) {
  while (p < end && is_space(*p))
    ++p;
}

// What a UTF-8 lead byte announces: the sequence length (0 for a byte that cannot start one)
// and the range of the second byte, which rules out overlong forms, surrogates and code points
// past U+10FFFF.
struct utf8_lead {
  std::uint8_t length;
  unsigned char low;
  unsigned char high;
};

constexpr utf8_lead lead_of(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Whether the byte at position `index` (from 1) of a sequence started by `lead` is acceptable.
constexpr bool continues(unsigned char lead, std::size_t index, unsigned char c) {
  if (index == 1) return c >= lead_of(lead).low && c <= lead_of(lead).high;
  return c >= 0x80 && c <= 0xBF;
}

constexpr std::string_view replacement = "\xEF\xBF\xBD";
constexpr std::string_view long_s = "\xC5\xBF";     // U+017F, folds to s
constexpr std::string_view kelvin = "\xE2\x84\xAA"; // U+212A, folds to k

// Case-insensitive match of a key against a member name made of ASCII letters: letters fold,
// and the two non-ASCII characters whose case folding lands on an ASCII letter count as that
// letter.
bool folds_to(std::string_view key, std::string_view name) {
  std::size_t k = 0;
  for (const char n : name) {
    if (k == key.size()) return false;
    const auto c = static_cast<unsigned char>(key[k]);
    const auto lower = static_cast<unsigned char>(n | 0x20);
    if (c < 0x80) {
      if ((c | 0x20) != lower) return false;
      ++k;
    } else if (lower == 's' && key.substr(k, long_s.size()) == long_s) {
      k += long_s.size();
    } else if (lower == 'k' && key.substr(k, kelvin.size()) == kelvin) {
      k += kelvin.size();
    } else {
      return false;
    }
  }
  return k == key.size();
}

// Member names are short: a byte loop beats a call to memcmp for each candidate of the same
// length.
bool same_name(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i)
    if (key[i] != name[i]) return false;
  return true;
}

// The member a (decoded) key selects: an exact match first, then a folded one. Records of a
// list mostly name their members in the same order, so the member after the one matched last
// is tried first; names are distinct, so that takes nothing from the order of the rules.
int match_member(std::span<const json_member> members, const std::bitset<256>& first_bytes,
                 std::string_view key, int last) {
  if (members.empty() || (!key.empty() && !first_bytes[static_cast<unsigned char>(key[0])]))
    return -1;
  const std::size_t next = last < 0 ? 0 : static_cast<std::size_t>(last) + 1;
  const std::size_t expected = next < members.size() ? next : 0;
  if (same_name(key, members[expected].name)) return static_cast<int>(expected);
  for (std::size_t i = 0; i < members.size(); ++i)
    if (same_name(key, members[i].name)) return static_cast<int>(i);
  for (std::size_t i = 0; i < members.size(); ++i)
    if (folds_to(key, members[i].name)) return static_cast<int>(i);
  return -1;
}

constexpr bool is_high_surrogate(std::uint32_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
constexpr bool is_low_surrogate(std::uint32_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

} // namespace

record_list_decoder::record_list_decoder(std::span<const json_member> members,
                                         std::function<void()> record_ended)
    : members_(members), record_ended_(std::move(record_ended)) {
  for (const json_member& m : members_) {
    if (m.name.empty()) continue;
    const auto first = static_cast<unsigned char>(m.name[0]);
    first_bytes_.set(first);
    const auto lower = static_cast<unsigned char>(first | 0x20);
    if (lower < 'a' || lower > 'z') continue;
    first_bytes_.set(lower);
    first_bytes_.set(lower & ~0x20U);
    if (lower == 's') first_bytes_.set(static_cast<unsigned char>(long_s[0]));
    if (lower == 'k') first_bytes_.set(static_cast<unsigned char>(kelvin[0]));
  }
}

record_list_decoder::state record_list_decoder::current() const noexcept {
  switch (step_) {
  case step::done:
    return state::done;
  case step::failed:
    return state::failed;
  default:
    return state::need_more;
  }
}

record_list_decoder::state record_list_decoder::feed(std::string_view bytes) {
  consumed_ = 0;
  if (step_ == step::done || step_ == step::failed) return current();
  const auto* const begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* p = begin;
  run(p, begin + bytes.size());
  consumed_ = static_cast<std::size_t>(p - begin);
  return current();
}

record_list_decoder::state record_list_decoder::finish() {
  consumed_ = 0;
  // Only a top-level scalar can be complete without a byte after it.
  if (step_ == step::top_end || (step_ == step::number && depth_ == 0 && number_complete()))
    step_ = step::done;
  else if (step_ != step::done)
    step_ = step::failed;
  return current();
}

bool record_list_decoder::well_typed() const noexcept {
  return step_ == step::done && !mismatch_;
}

void record_list_decoder::run(const unsigned char*& p, const unsigned char* end) {
  while (p < end) {
    switch (step_) {
    case step::value:
      start_value(p, end);
      break;
    case step::array_first:
    case step::array_after:
      scan_array(p, end);
      break;
    case step::object_first:
    case step::object_key:
    case step::object_colon:
    case step::object_after:
      scan_object(p, end);
      break;
    case step::string:
      scan_string(p, end);
      break;
    case step::number:
      scan_number(p, end);
      break;
    case step::literal:
      scan_literal(p, end);
      break;
    case step::top_end:
      // Any byte ends a top-level scalar; that byte is not part of the value.
      step_ = step::done;
      return;
    case step::done:
    case step::failed:
      return;
    }
  }
}

// The punctuation of an object around its keys and values.
void record_list_decoder::scan_object(const unsigned char*& p, const unsigned char* end) {
  skip_space(p, end);
  if (p == end) return;
  const unsigned char c = *p++;
  switch (step_) {
  case step::object_first:
  case step::object_key:
    if (c == '"')
      begin_key();
    else if (c == '}' && step_ == step::object_first)
      pop();
    else
      step_ = step::failed;
    return;
  case step::object_colon:
    if (c == ':')
      start_value(p, end);
    else
      step_ = step::failed;
    return;
  default:
    if (c == ',')
      step_ = step::object_key;
    else if (c == '}')
      pop();
    else
      step_ = step::failed;
    return;
  }
}

// Starts the value the next byte begins, or waits for that byte: the byte before a value leads
// straight into it rather than through another turn of the loop.
void record_list_decoder::start_value(const unsigned char*& p, const unsigned char* end) {
  skip_space(p, end);
  if (p == end)
    step_ = step::value;
  else
    begin_value(*p++);
}

// Between the elements of an array. In the list itself, where a long list of small entries
// spends its time, separators and the elements that are whole in the chunk as {} or null are
// taken in a tight loop; any other element goes on in the general steps.
void record_list_decoder::scan_array(const unsigned char*& p, const unsigned char* end) {
  // Only the list itself is an array one level deep.
  const bool in_list = depth_ == 1;
  while (true) {
    skip_space(p, end);
    if (p == end) return;
    if (*p == ']') {
      ++p;
      pop();
      return;
    }
    if (step_ == step::array_after) {
      if (*p != ',') {
        step_ = step::failed;
        return;
      }
      ++p;
      step_ = step::value;
      skip_space(p, end);
      if (p == end) return;
    }
    if (!in_list || !take_small_element(p, end)) {
      begin_value(*p++);
      return;
    }
    step_ = step::array_after;
  }
}

// An element written as {} or null, when it is whole in the chunk, gives the zero record at
// once; the general steps would give the same but at several times the cost per element.
bool record_list_decoder::take_small_element(const unsigned char*& p, const unsigned char* end) {
  constexpr std::string_view empty_object = "{}";
  constexpr std::string_view null = "null";
  const std::string_view ahead(reinterpret_cast<const char*>(p),
                               std::min(static_cast<std::size_t>(end - p), null.size()));
  const std::size_t length = ahead.starts_with(empty_object) ? empty_object.size()
                             : ahead == null                 ? null.size()
                                                             : 0;
  if (length == 0) return false;
  p += length;
  begin_record();
  hand_over();
  return true;
}

record_list_decoder::slot record_list_decoder::current_slot() const noexcept {
  if (depth_ != live_depth_) return slot::nested;
  if (depth_ == 0) return slot::top;
  if (depth_ == 1) return slot::element;
  if (field_ < 0) return slot::unknown;
  return members_[static_cast<std::size_t>(field_)].text != nullptr ? slot::text : slot::flag;
}

void record_list_decoder::begin_value(unsigned char c) {
  const slot where = current_slot();
  // Only the list, its elements and the record members give a value meaning; a value of the
  // wrong type there spoils the list, but is still read to its end.
  const bool typed =
      where == slot::top || where == slot::element || where == slot::text || where == slot::flag;
  switch (c) {
  case '[':
  case '{':
    return begin_container(c == '[', where, typed);
  case '"':
    begin_string(false);
    if (where == slot::text) {
      out_ = members_[static_cast<std::size_t>(field_)].text;
      record_touched_ = true;
      out_->clear();
    } else if (typed) {
      mismatch_ = true;
    }
    return;
  case 't':
  case 'f':
  case 'n':
    return begin_literal(c, where, typed);
  default:
    break;
  }
  if (c == '-' || is_digit(c)) {
    number_step_ = c == '-'   ? number_step::minus
                   : c == '0' ? number_step::zero
                              : number_step::integer;
    step_ = step::number;
    if (typed) mismatch_ = true;
    return;
  }
  step_ = step::failed;
}

void record_list_decoder::begin_container(bool array, slot where, bool typed) {
  if (!push(array)) return;
  if (array && where == slot::top) {
    live_depth_ = 1;
  } else if (!array && where == slot::element) {
    begin_record();
    live_depth_ = 2;
    field_ = -1;
  } else if (typed) {
    mismatch_ = true;
  }
}

void record_list_decoder::begin_literal(unsigned char c, slot where, bool typed) {
  step_ = step::literal;
  if (c != 'n') {
    if (where == slot::flag) {
      *members_[static_cast<std::size_t>(field_)].flag = c == 't';
      record_touched_ = true;
    } else if (typed) {
      mismatch_ = true;
    }
    literal_ = c == 't' ? "rue" : "alse";
    return;
  }
  // null is an empty list, an empty record, an untouched string or an absent flag. The empty
  // record is handed over once the literal is complete, so that a broken one hands nothing.
  null_element_ = where == slot::element;
  if (where == slot::flag) {
    *members_[static_cast<std::size_t>(field_)].flag = std::nullopt;
    record_touched_ = true;
  }
  literal_ = "ull";
}

void record_list_decoder::begin_string(bool is_key) {
  in_key_ = is_key;
  out_ = nullptr;
  pending_high_ = 0;
  string_step_ = string_step::plain;
  step_ = step::string;
}

void record_list_decoder::begin_key() {
  begin_string(true);
  // Keys matter only in the record being filled; elsewhere they are just validated.
  if (depth_ == live_depth_) {
    key_.clear();
    out_ = &key_;
  }
}

bool record_list_decoder::push(bool is_array) {
  if (depth_ == max_depth) {
    step_ = step::failed;
    return false;
  }
  arrays_[depth_++] = is_array;
  step_ = is_array ? step::array_first : step::object_first;
  return true;
}

void record_list_decoder::pop() {
  const bool ends_record = live_depth_ == 2 && depth_ == 2;
  --depth_;
  live_depth_ = std::min(live_depth_, depth_);
  step_ = depth_ == 0 ? step::done : after_value();
  if (ends_record) hand_over();
}

void record_list_decoder::begin_record() {
  // Every element starts from the zero record, as a freshly grown slice element does in Go;
  // clearing rather than replacing the strings keeps their capacity for the next element. A
  // record no member was written to since is zero already: lists of empty entries skip this.
  if (!record_touched_) return;
  record_touched_ = false;
  for (const json_member& m : members_) {
    if (m.text != nullptr) m.text->clear();
    if (m.flag != nullptr) m.flag->reset();
  }
}

void record_list_decoder::hand_over() {
  if (record_ended_) record_ended_();
}

record_list_decoder::step record_list_decoder::after_value() const noexcept {
  return arrays_[depth_ - 1] ? step::array_after : step::object_after;
}

void record_list_decoder::end_scalar() {
  step_ = depth_ == 0 ? step::top_end : after_value();
}

void record_list_decoder::end_string() {
  flush_pending_high();
  if (!in_key_) {
    end_scalar();
    return;
  }
  if (out_ != nullptr) {
    field_ = match_member(members_, first_bytes_, key_, last_field_);
    if (field_ >= 0) last_field_ = field_;
  }
  step_ = step::object_colon;
}

void record_list_decoder::scan_string(const unsigned char*& p, const unsigned char* end) {
  while (p < end) {
    switch (string_step_) {
    case string_step::plain: {
      // A high surrogate escape not followed by another escape stands alone.
      if (pending_high_ != 0 && *p != '\\') flush_pending_high();
      const auto* const run = p;
      const auto& plain = out_ != nullptr ? plain_kept : plain_validated;
      while (p < end && plain[*p])
        ++p;
      if (out_ != nullptr)
        out_->append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      if (p == end) return;
      const unsigned char c = *p;
      if (c == '"') {
        ++p;
        end_string();
        return;
      }
      if (c == '\\') {
        ++p;
        string_step_ = string_step::escape;
      } else if (c < 0x20) {
        step_ = step::failed;
        return;
      } else {
        scan_utf8(p, end);
      }
      break;
    }
    case string_step::escape:
      if (!scan_escape(*p++)) return;
      break;
    case string_step::hex:
      if (!scan_hex(*p++)) return;
      break;
    case string_step::utf8:
      scan_pending_utf8(p, end);
      break;
    }
  }
}

void record_list_decoder::scan_utf8(const unsigned char*& p, const unsigned char* end) {
  const utf8_lead lead = lead_of(*p);
  const auto available = static_cast<std::size_t>(end - p);
  for (std::size_t i = 1; i < lead.length; ++i) {
    if (i == available) {
      // The sequence goes on in the next chunk.
      std::memcpy(utf8_, p, i);
      utf8_have_ = static_cast<std::uint8_t>(i);
      utf8_need_ = lead.length;
      string_step_ = string_step::utf8;
      p = end;
      return;
    }
    if (!continues(*p, i, p[i])) break;
    if (i + 1 == lead.length) {
      out_->append(reinterpret_cast<const char*>(p), lead.length);
      p += lead.length;
      return;
    }
  }
  // A byte that starts no valid sequence is replaced on its own; what follows it is read anew.
  append_replacement();
  ++p;
}

void record_list_decoder::scan_pending_utf8(const unsigned char*& p, const unsigned char* end) {
  while (p < end && utf8_have_ < utf8_need_) {
    if (!continues(utf8_[0], utf8_have_, *p)) {
      // The lead and every continuation byte so far are each one bad byte; the byte that broke
      // the sequence is read anew.
      for (std::uint8_t i = 0; i < utf8_have_; ++i)
        append_replacement();
      string_step_ = string_step::plain;
      return;
    }
    utf8_[utf8_have_++] = *p++;
  }
  if (utf8_have_ == utf8_need_) {
    out_->append(reinterpret_cast<const char*>(utf8_), utf8_have_);
    string_step_ = string_step::plain;
  }
}

bool record_list_decoder::scan_escape(unsigned char c) {
  if (c == 'u') {
    hex_value_ = 0;
    hex_count_ = 0;
    string_step_ = string_step::hex;
    return true;
  }
  flush_pending_high();
  char decoded = 0;
  switch (c) {
  case '"':
  case '\\':
  case '/':
    decoded = static_cast<char>(c);
    break;
  case 'b':
    decoded = '\b';
    break;
  case 'f':
    decoded = '\f';
    break;
  case 'n':
    decoded = '\n';
    break;
  case 'r':
    decoded = '\r';
    break;
  case 't':
    decoded = '\t';
    break;
  default:
    step_ = step::failed;
    return false;
  }
  if (out_ != nullptr) out_->push_back(decoded);
  string_step_ = string_step::plain;
  return true;
}

bool record_list_decoder::scan_hex(unsigned char c) {
  const int digit = hex_value(static_cast<char>(c));
  if (digit < 0) {
    step_ = step::failed;
    return false;
  }
  hex_value_ = hex_value_ * 16 + static_cast<std::uint32_t>(digit);
  if (++hex_count_ < 4) return true;
  string_step_ = string_step::plain;
  emit_escaped_unit(hex_value_);
  return true;
}

void record_list_decoder::emit_escaped_unit(std::uint32_t unit) {
  if (pending_high_ != 0) {
    if (is_low_surrogate(unit)) {
      const std::uint32_t pair = 0x10000 + ((pending_high_ - 0xD800) << 10) + (unit - 0xDC00);
      pending_high_ = 0;
      append_code_point(pair);
      return;
    }
    flush_pending_high();
  }
  if (is_high_surrogate(unit))
    pending_high_ = unit;
  else if (is_low_surrogate(unit))
    append_replacement();
  else
    append_code_point(unit);
}

void record_list_decoder::flush_pending_high() {
  if (pending_high_ == 0) return;
  pending_high_ = 0;
  append_replacement();
}

void record_list_decoder::append_replacement() {
  if (out_ != nullptr) out_->append(replacement);
}

void record_list_decoder::append_code_point(std::uint32_t cp) {
  if (out_ == nullptr) return;
  char buf[4];
  std::size_t n = 0;
  if (cp < 0x80) {
    buf[n++] = static_cast<char>(cp);
  } else if (cp < 0x800) {
    buf[n++] = static_cast<char>(0xC0 | (cp >> 6));
    buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    buf[n++] = static_cast<char>(0xE0 | (cp >> 12));
    buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    buf[n++] = static_cast<char>(0xF0 | (cp >> 18));
    buf[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  }
  out_->append(buf, n);
}

void record_list_decoder::scan_number(const unsigned char*& p, const unsigned char* end) {
  while (p < end) {
    const unsigned char c = *p;
    switch (number_step_) {
    case number_step::minus:
      if (!is_digit(c)) {
        step_ = step::failed;
        return;
      }
      number_step_ = c == '0' ? number_step::zero : number_step::integer;
      break;
    case number_step::integer:
    case number_step::fraction:
    case number_step::exp_digits:
      if (is_digit(c)) break;
      [[fallthrough]];
    case number_step::zero:
      if (c == '.' && number_step_ != number_step::fraction &&
          number_step_ != number_step::exp_digits) {
        number_step_ = number_step::dot;
      } else if ((c == 'e' || c == 'E') && number_step_ != number_step::exp_digits) {
        number_step_ = number_step::exponent;
      } else {
        // The byte after a number belongs to what follows it.
        end_scalar();
        return;
      }
      break;
    case number_step::dot:
      if (!is_digit(c)) {
        step_ = step::failed;
        return;
      }
      number_step_ = number_step::fraction;
      break;
    case number_step::exponent:
      if (c == '+' || c == '-') {
        number_step_ = number_step::exp_sign;
        break;
      }
      [[fallthrough]];
    case number_step::exp_sign:
      if (!is_digit(c)) {
        step_ = step::failed;
        return;
      }
      number_step_ = number_step::exp_digits;
      break;
    }
    ++p;
  }
}

bool record_list_decoder::number_complete() const noexcept {
  return number_step_ == number_step::zero || number_step_ == number_step::integer ||
         number_step_ == number_step::fraction || number_step_ == number_step::exp_digits;
}

void record_list_decoder::scan_literal(const unsigned char*& p, const unsigned char* end) {
  while (p < end && *literal_ != '\0') {
    if (*p != static_cast<unsigned char>(*literal_)) {
      step_ = step::failed;
      return;
    }
    ++p;
    ++literal_;
  }
  if (*literal_ != '\0') return;
  end_scalar();
  if (null_element_) {
    null_element_ = false;
    begin_record();
    hand_over();
  }
}

} // namespace proxy::platform
