// Header sets with the service's rules.
#include "proxy/platform/formats/headers.hpp"

#include <algorithm>

namespace proxy::platform {
namespace {

// Checks, rewrites and stores header fields, and looks names up without regard to ASCII case.
// header_map appends every name and value to one byte string and keeps offsets into it, so an
// erase drops only the index entry. set, add and add_raw all go through push, which copies
// arguments that view the map's own bytes before the string grows. name_index scans a short list
// directly and builds an open-addressed hash table for a longer one, with build and find following
// the same probe order.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 0x61. '@' becomes 0x60 and
  // '[' becomes 0x7b, both just outside the range, and bytes from 0x80 up keep their high bit.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

} // namespace

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

namespace {

// The canonical form of a name that is known to be a token, written over it.
void make_canonical(char* first, char* last) {
  bool start = true;
  for (char* c = first; c != last; ++c) {
    *c = start ? upper(*c) : lower(*c);
    // Only a letter right after a hyphen, or the first one, is raised, so "ETag" is stored as
    // "Etag".
    start = *c == '-';
  }
}

} // namespace

std::string canonical_header_name(std::string_view name) {
  std::string out(name);
  if (valid_header_name(name)) make_canonical(out.data(), out.data() + out.size());
  return out;
}

bool valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

bool append_wire_field(std::string& out, std::string_view name, std::string_view value) {
  // A value with NUL cannot be repaired without guessing; CR and LF could end the line and
  // start a field of the sender's choosing, so they go out as the spaces they stand for.
  if (!valid_header_name(name) || value.find('\0') != std::string_view::npos) return false;
  // CR and LF are trimmed here too, before the loop below turns them into spaces: "a\r\n" goes out
  // as "a", while "a\r\nb" keeps two spaces in the middle. A value of blanks alone goes out empty.
  constexpr std::string_view blank = " \t\r\n";
  const std::size_t first = value.find_first_not_of(blank);
  value = first == std::string_view::npos
              ? std::string_view{}
              : value.substr(first, value.find_last_not_of(blank) - first + 1);
  out.append(name).append(": ");
  for (const char c : value)
    out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  out.append("\r\n");
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out;
  append_ascii_lower(out, s);
  return out;
}

void append_ascii_lower(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  for (const char c : s)
    out.push_back(lower(c));
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

namespace {

// FNV-1a over the lower-cased bytes.
std::uint64_t name_hash(std::string_view name) {
  std::uint64_t h = 14695981039346656037ull;
  for (const char c : name) {
    // Lower-casing first gives names that iequals matches the same hash, without which find would
    // miss them.
    h ^= static_cast<unsigned char>(lower(c));
    h *= 1099511628211ull;
  }
  return h;
}

} // namespace

namespace {
constexpr std::size_t read_through = 16;
} // namespace

void name_index::build() {
  // slots_ stays empty here, which is how find knows to scan the names instead.
  if (names_.size() <= read_through) return;
  std::size_t capacity = 16;
  // At most half the slots get filled, so a probe always reaches an empty one and ends. With 17
  // names the capacity goes 16, 32, 64. It stays a power of two because mask_ stands in for a
  // modulo.
  while (capacity < names_.size() * 2)
    capacity <<= 1;
  slots_.assign(capacity, 0);
  mask_ = capacity - 1;
  for (std::size_t place = 0; place < names_.size(); ++place) {
    const std::uint64_t h = name_hash(names_[place]);
    for (std::size_t s = h & mask_;; s = (s + 1) & mask_) {
      const std::uint64_t slot = slots_[s];
      if (slot == 0) {
        // Storing the place plus one keeps the slot of the first name from looking empty.
        slots_[s] = (h & 0xffffffff00000000ull) | (place + 1);
        break;
      }
      // A repeated name is dropped, so the slot keeps the earlier place.
      if ((slot >> 32) == (h >> 32) && iequals(names_[(slot & 0xffffffffu) - 1], names_[place]))
        break;
    }
  }
}

std::size_t name_index::find(std::string_view name) const {
  if (slots_.empty()) {
    for (std::size_t place = 0; place < names_.size(); ++place)
      if (iequals(names_[place], name)) return place;
    return npos;
  }
  const std::uint64_t h = name_hash(name);
  for (std::size_t s = h & mask_;; s = (s + 1) & mask_) {
    const std::uint64_t slot = slots_[s];
    if (slot == 0) return npos;
    const std::size_t place = (slot & 0xffffffffu) - 1;
    // The hash halves are compared first to spare most string comparisons, but equal halves do not
    // prove equal names, so iequals decides.
    if ((slot >> 32) == (h >> 32) && iequals(names_[place], name)) return place;
  }
}

bool has_token(std::string_view list, std::string_view token) {
  bool found = false;
  // The walk cannot be stopped early; once found is true the remaining items are merely skipped
  // over.
  for_each_list_item(list, [&](std::string_view item) { found = found || iequals(item, token); });
  return found;
}

bool any_field_lists(const header_map& headers, std::string_view name, std::string_view token) {
  return std::any_of(headers.fields().begin(), headers.fields().end(),
                     [&](const header_map::field& f) {
                       return iequals(f.name, name) && has_token(f.value, token);
                     });
}

header_map::const_iterator header_map::field_range::begin() const {
  return {&map_, map_.places_.data()};
}

header_map::const_iterator header_map::field_range::end() const {
  return {&map_, map_.places_.data() + map_.places_.size()};
}

std::string_view header_map::get(std::string_view name) const {
  for (const place& p : places_)
    if (const field f = view(p); iequals(f.name, name)) return f.value;
  // An absent header and one with an empty value look the same here; contains tells them apart.
  return {};
}

bool header_map::contains(std::string_view name) const {
  return std::any_of(places_.begin(), places_.end(),
                     [&](const place& p) { return iequals(view(p).name, name); });
}

std::size_t header_map::count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      places_.begin(), places_.end(), [&](const place& p) { return iequals(view(p).name, name); }));
}

void header_map::set(std::string_view name, std::string_view value) {
  if (contains(name)) {
    // The value may be one of those erased: it is kept before they go.
    const std::string kept(value);
    // The new field goes to the end of the order, not to the place of the one it replaces. The
    // name may view an erased field, since erasing leaves its bytes alone.
    erase(name);
    push(name, kept, true);
    return;
  }
  push(name, value, true);
}

void header_map::add(std::string_view name, std::string_view value) {
  push(name, value, true);
}

void header_map::add_raw(std::string_view name, std::string_view value) {
  push(name, value, false);
}

void header_map::erase(std::string_view name) {
  // The bytes stay where they are until the map is cleared.
  places_.erase(std::remove_if(places_.begin(), places_.end(),
                               [&](const place& p) { return iequals(view(p).name, name); }),
                places_.end());
}

void header_map::extend_last(std::string_view more) {
  if (places_.empty()) return;
  // The copy lies outside bytes_, so the second call passes this check and goes on.
  if (owns(more)) return extend_last(std::string(more));
  place& last = places_.back();
  // After an erase the last field's value may no longer end the block, and appending would then
  // not continue it. With "A" "1" "B" "2" stored and B erased, the value of A ends at 2 but the
  // block at 4, so "1" is copied to 4 and grows from there.
  if (last.value_at + last.value_size != bytes_.size()) {
    const std::string value(view(last).value);
    last.value_at = append(value);
  }
  append(" ");
  append(more);
  last.value_size += static_cast<std::uint32_t>(1 + more.size());
}

bool header_map::owns(std::string_view piece) const {
  return !piece.empty() && !bytes_.empty() && piece.data() >= bytes_.data() &&
         piece.data() < bytes_.data() + bytes_.size();
}

std::uint32_t header_map::append(std::string_view piece) {
  // An offset stays right when the string reallocates, where a pointer would not.
  const auto at = static_cast<std::uint32_t>(bytes_.size());
  bytes_.append(piece);
  return at;
}

void header_map::push(std::string_view name, std::string_view value, bool canonical) {
  // A view of this map's own bytes would not survive their growing: it is copied first.
  if (owns(name) || owns(value)) return push(std::string(name), std::string(value), canonical);
  // A first field makes room for a small head, so that it grows at most once or twice.
  if (bytes_.capacity() < 128) bytes_.reserve(128);
  if (places_.capacity() < 6) places_.reserve(6);
  place p{};
  p.name_at = append(name);
  p.name_size = static_cast<std::uint32_t>(name.size());
  // This has to run before the value is appended: the name is taken to reach to the end of the
  // block, and a value already there would be recased with it.
  if (canonical && valid_header_name(name))
    make_canonical(bytes_.data() + p.name_at, bytes_.data() + bytes_.size());
  p.value_at = append(value);
  p.value_size = static_cast<std::uint32_t>(value.size());
  places_.push_back(p);
}

} // namespace proxy::platform
