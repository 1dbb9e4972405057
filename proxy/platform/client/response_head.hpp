// Response heads and trailer sections read line by line, with the default client's tolerance:
// a line ends at LF (a CR before it dropped), field names are kept as sent, values trimmed.
#pragma once

#include "proxy/platform/formats/headers.hpp"

#include <optional>
#include <string_view>

namespace proxy::platform {

/// The status code of a response's status line: after the version and a space, spaces skipped,
/// exactly three digits up to the next space or the end. nullopt for anything else, and for
/// codes below 100, which no response can carry.
[[nodiscard]] std::optional<unsigned> parse_status_code(std::string_view line);

struct status_line {
  unsigned major = 1;
  unsigned minor = 1;
  unsigned code = 0;
};

/// A 1xx status but 101: a head that another head follows.
[[nodiscard]] constexpr bool is_interim_status(unsigned code) {
  return code >= 100 && code <= 199 && code != 101;
}

/// A whole status line: "HTTP/" digit "." digit, a space, then the code as parse_status_code
/// reads it.
[[nodiscard]] std::optional<status_line> parse_status_line(std::string_view line);

/// `line` without its line end (LF, or CR LF).
[[nodiscard]] std::string_view without_line_end(std::string_view line);

/// Reads the field lines of one head or trailer section into `target`: a line that starts with
/// a space or tab continues the field before it, and a field with an empty name is skipped
/// together with its continuations.
class field_reader {
public:
  explicit field_reader(header_map& target) : target_(target) {}
  /// false for a line with no colon, or a continuation with nothing to continue.
  bool read(std::string_view line);

private:
  header_map& target_;
  bool started_ = false;
  bool skipping_ = false;
};

} // namespace proxy::platform
