// Header sets with the service's rules: names compared without regard to case, names it sets
// stored in canonical form, reading gives the first value, setting replaces every value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace proxy::platform {

/// "x-qv-user-id" -> "X-Qv-User-Id". A name holding a byte that is not a token character is
/// returned unchanged, so that odd names are never merged with real ones.
std::string canonical_header_name(std::string_view name);

/// `s` without the spaces and tabs around it.
std::string_view trim_ows(std::string_view s);

/// Calls `f` with each item of a comma-separated field value, trimmed, empty items skipped.
template <class F> void for_each_list_item(std::string_view list, F&& f) {
  for (;;) {
    const std::size_t comma = list.find(',');
    const std::string_view item = trim_ows(list.substr(0, comma));
    if (!item.empty()) f(item);
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

/// Whether `name` is a non-empty run of token characters, as a field name must be.
bool valid_header_name(std::string_view name);

/// Appends "name: value\r\n" in the only form a head may carry it: a field whose name is no
/// token or whose value holds a NUL is left out, CR and LF inside the value are written as
/// spaces, and spaces and tabs around it are trimmed. Returns whether the field went out.
bool append_wire_field(std::string& out, std::string_view name, std::string_view value);

/// `s` with ASCII upper-case letters made lower case; every other byte as it is.
std::string ascii_lower(std::string_view s);

/// Appends `s` to `out` as ascii_lower() writes it.
void append_ascii_lower(std::string& out, std::string_view s);

/// ASCII case-insensitive comparison.
bool iequals(std::string_view a, std::string_view b);

/// A list of names, each found again without regard to ASCII case in one probe of a flat table,
/// for checking a head against names a peer chose: one look-up per field keeps the walk linear
/// however many names the list holds, and a table in one block keeps a long one cache-friendly.
/// The names are viewed where they stand and must outlive the index.
class name_index {
public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  name_index() = default;
  template <class Names> explicit name_index(const Names& names) {
    names_.reserve(names.size());
    for (const auto& name : names)
      names_.emplace_back(name);
    build();
  }
  explicit name_index(std::vector<std::string_view>&& names) : names_(std::move(names)) { build(); }

  /// Where `name` stands in the list (its first place when it is there more than once), or npos.
  [[nodiscard]] std::size_t find(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name) const { return find(name) != npos; }

private:
  void build();

  std::vector<std::string_view> names_;
  // Each slot: the high half of the name's hash and its place + 1; 0 is an empty slot. Empty for
  // a list short enough to be read through, as the usual few hop-by-hop names are: that costs
  // less than a table, and nothing on the path of an ordinary answer.
  std::vector<std::uint64_t> slots_;
  std::size_t mask_ = 0;
};

/// Whether a comma-separated header value lists `token` (spaces and tabs trimmed, ASCII case
/// ignored).
bool has_token(std::string_view list, std::string_view token);

class header_map;

/// Whether any field named `name` lists `token`: a list field may come in several lines, which
/// together make one list.
bool any_field_lists(const header_map& headers, std::string_view name, std::string_view token);

/// The fields are kept in one block of bytes with a small index beside it: a head costs two
/// allocations however many fields it has, where a string per name and value cost two each.
class header_map {
  struct place {
    std::uint32_t name_at;
    std::uint32_t name_size;
    std::uint32_t value_at;
    std::uint32_t value_size;
  };

public:
  /// A view of one field; valid until the map is next changed.
  struct field {
    std::string_view name;
    std::string_view value;
  };

  class const_iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = field;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = field;

    const_iterator() = default;
    field operator*() const { return map_->view(*at_); }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++at_;
      return before;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

  private:
    friend header_map;
    const_iterator(const header_map* map, const place* at) : map_(map), at_(at) {}
    const header_map* map_ = nullptr;
    const place* at_ = nullptr;
  };

  /// The fields in order, as views.
  class field_range {
  public:
    [[nodiscard]] const_iterator begin() const;
    [[nodiscard]] const_iterator end() const;
    [[nodiscard]] std::size_t size() const { return map_.places_.size(); }
    [[nodiscard]] bool empty() const { return map_.places_.empty(); }
    [[nodiscard]] field operator[](std::size_t i) const { return map_.view(map_.places_[i]); }
    [[nodiscard]] field back() const { return map_.view(map_.places_.back()); }

  private:
    friend header_map;
    explicit field_range(const header_map& map) : map_(map) {}
    const header_map& map_;
  };

  /// First value of the header, or empty when absent.
  [[nodiscard]] std::string_view get(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name) const;
  [[nodiscard]] std::size_t count(std::string_view name) const;
  /// Replaces every value of the header with one value, stored under the canonical name.
  void set(std::string_view name, std::string_view value);
  /// Appends a value, stored under the canonical name.
  void add(std::string_view name, std::string_view value);
  /// Appends a field exactly as received.
  void add_raw(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  /// Continues the value of the last field (an obsolete folded line), joined by one space.
  void extend_last(std::string_view more);
  void clear() {
    bytes_.clear();
    places_.clear();
  }
  /// Room for `bytes` of names and values in `fields` fields, taken at once.
  void reserve(std::size_t bytes, std::size_t fields) {
    bytes_.reserve(bytes);
    places_.reserve(fields);
  }
  [[nodiscard]] bool empty() const { return places_.empty(); }
  [[nodiscard]] field_range fields() const { return field_range(*this); }

private:
  [[nodiscard]] field view(const place& p) const {
    return {{bytes_.data() + p.name_at, p.name_size}, {bytes_.data() + p.value_at, p.value_size}};
  }
  /// Whether `piece` views this map's own bytes.
  [[nodiscard]] bool owns(std::string_view piece) const;
  /// Appends `piece`; returns where it starts.
  std::uint32_t append(std::string_view piece);
  void push(std::string_view name, std::string_view value, bool canonical);

  std::string bytes_;
  std::vector<place> places_;
};

} // namespace proxy::platform
