// A streaming reader of one JSON value that is a list of flat records: JSON bytes in, each record
// handed over as its element ends. Go's decoding rules: member names matched exactly, else
// case-insensitively; the last duplicate wins; bad UTF-8 becomes U+FFFD; nesting is bounded; a
// value of the wrong type anywhere spoils the list.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace proxy::platform {

/// A member a record may carry: its JSON name and where its value goes, a string or an
/// optional boolean of the caller's record (exactly one of the two is set). Names are distinct.
struct json_member {
  std::string_view name;
  std::string* text = nullptr;
  std::optional<bool>* flag = nullptr;
};

/// Decodes one JSON value, fed in pieces of any size, as a list of records handed over one by
/// one. The value must be an array of objects (or nulls), or null for an empty list. Only the
/// current key, one record and the open containers are kept, so memory does not grow with the
/// length of the list; nothing of the body is buffered.
///
/// A record handed over is only a candidate: the list may still turn out unusable, through a
/// syntax error later on (failed) or a type mismatch anywhere in it (well_typed() false after
/// done), so nothing should be acted on before the value is done and well typed.
class record_list_decoder {
public:
  enum class state { need_more, done, failed };

  /// Fills the caller's record through `members`, which must outlive the decoder. Before each
  /// element the record's strings are cleared (keeping their capacity) and its flags reset;
  /// `record_ended` is called once the element ends, an object at its '}', a null element (an
  /// empty record) at its last letter, in order. Elements of another type are not handed over
  /// (they make the list unusable, see well_typed()). An empty callback just validates the list.
  record_list_decoder(std::span<const json_member> members, std::function<void()> record_ended);

  /// Feeds the next bytes of the body. Returns done as soon as the first JSON value is complete
  /// (bytes after it are never examined; consumed() tells how many of this chunk were used),
  /// failed on a syntax error or nesting over 10000, need_more otherwise.
  state feed(std::string_view bytes);

  /// The body ended (or the caller's 4 MiB cap was reached). Completes a pending top-level
  /// literal such as null; otherwise an unfinished value is failed.
  state finish();

  /// Whether the value is done and every value in it has the type its place calls for: false
  /// when a mismatch anywhere (even after the record the caller wanted) made the list unusable,
  /// and before done or after failed.
  bool well_typed() const noexcept;

  /// How many bytes of the last chunk given to feed() were taken: all of them when it returned
  /// need_more, those up to the end of the value when it returned done (a top-level scalar ends
  /// before the byte that ended it; 0 when the value was already done). Meaningless after failed.
  std::size_t consumed() const noexcept { return consumed_; }

  /// The result of the last feed() or finish().
  state current() const noexcept;

  /// The deepest nesting of arrays and objects accepted.
  static constexpr std::size_t max_depth = 10000;

private:
  // Where the parser stands between two bytes.
  enum class step : std::uint8_t {
    value,        // a value must start (top level, after ',' in an array, after ':')
    array_first,  // after '[': a value or ']'
    array_after,  // after an element: ',' or ']'
    object_first, // after '{': a key or '}'
    object_key,   // after ',' in an object: a key
    object_colon, // after a key: ':'
    object_after, // after a member value: ',' or '}'
    string,       // inside a string (a key or a value)
    number,       // inside a number
    literal,      // inside true, false or null
    top_end,      // a top-level scalar is complete once the next byte or the end arrives
    done,
    failed,
  };

  // Where inside a string the next byte falls.
  enum class string_step : std::uint8_t { plain, escape, hex, utf8 };

  // Where inside a number the next byte falls.
  enum class number_step : std::uint8_t {
    minus,      // after '-': a digit must follow
    zero,       // a leading 0: no more integer digits
    integer,    // integer digits
    dot,        // after '.': a digit must follow
    fraction,   // fraction digits
    exponent,   // after 'e': a sign or digit must follow
    exp_sign,   // after the exponent's sign: a digit must follow
    exp_digits, // exponent digits
  };

  // What the value that starts now means for the list.
  enum class slot : std::uint8_t {
    top,     // the whole body: an array, or null
    element, // an element of the list: an object, or null
    text,    // a member holding one of the record's strings
    flag,    // a member holding one of the record's optional booleans
    unknown, // a member of a record that matches no field
    nested,  // anything deeper, or inside a value already refused
  };

  // The parse: a loop over the chunk that hands each byte to the step it falls in. A step that
  // meets a byte it cannot take sets step_ to failed.
  void run(const unsigned char*& p, const unsigned char* end);
  void start_value(const unsigned char*& p, const unsigned char* end);
  void begin_value(unsigned char c);
  void begin_container(bool array, slot where, bool typed);
  void begin_literal(unsigned char c, slot where, bool typed);
  void scan_object(const unsigned char*& p, const unsigned char* end);
  void scan_array(const unsigned char*& p, const unsigned char* end);
  bool take_small_element(const unsigned char*& p, const unsigned char* end);
  void begin_string(bool is_key);
  void begin_key();
  void scan_string(const unsigned char*& p, const unsigned char* end);
  void scan_utf8(const unsigned char*& p, const unsigned char* end);
  void scan_pending_utf8(const unsigned char*& p, const unsigned char* end);
  bool scan_escape(unsigned char c);
  bool scan_hex(unsigned char c);
  void scan_number(const unsigned char*& p, const unsigned char* end);
  void scan_literal(const unsigned char*& p, const unsigned char* end);

  bool push(bool is_array);
  void pop();
  void begin_record();
  void hand_over();
  step after_value() const noexcept;
  void end_scalar();
  void end_string();
  slot current_slot() const noexcept;
  bool number_complete() const noexcept;

  // Output helpers for the string being decoded (out_ is null when it is only validated).
  void append_code_point(std::uint32_t cp);
  void append_replacement();
  void flush_pending_high();
  void emit_escaped_unit(std::uint32_t unit);

  step step_ = step::value;
  string_step string_step_ = string_step::plain;
  number_step number_step_ = number_step::minus;
  bool in_key_ = false;
  bool mismatch_ = false;
  bool null_element_ = false; // the literal being matched is a null element of the list
  // A member of the caller's record was written to since it was last cleared; at first its
  // state is the caller's, so it is cleared.
  bool record_touched_ = true;
  std::size_t consumed_ = 0;

  // The open containers, outermost first: depth_ of them, each an array (set) or an object.
  // A fixed set, so that opening and closing records costs no allocation or capacity check.
  std::bitset<max_depth> arrays_;
  std::size_t depth_ = 0;
  // How many of the open containers are the list itself and the record being filled (0 to 2).
  std::size_t live_depth_ = 0;

  // The string being decoded, and the decoder's position in escapes and UTF-8 sequences.
  std::string* out_ = nullptr;
  std::string key_;
  std::uint32_t hex_value_ = 0;
  std::uint8_t hex_count_ = 0;
  std::uint32_t pending_high_ = 0; // a high surrogate escape waiting for its low half
  unsigned char utf8_[4] = {};
  std::uint8_t utf8_have_ = 0;
  std::uint8_t utf8_need_ = 0;

  // The rest of the literal being matched.
  const char* literal_ = nullptr;

  // The member the current key selects: an index into members_, or -1.
  int field_ = -1;
  // The member the last matched key selected.
  int last_field_ = -1;

  // The caller's record, reached through its members.
  std::span<const json_member> members_;
  // The bytes a key selecting some member can start with: most keys a record carries select
  // none, and are told so by their first byte.
  std::bitset<256> first_bytes_;
  std::function<void()> record_ended_;
};

} // namespace proxy::platform
