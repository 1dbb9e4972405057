// Response heads and trailer sections read line by line, with the default client's tolerance.
#include "proxy/platform/client/response_head.hpp"

#include <algorithm>

namespace proxy::platform {

std::optional<unsigned> parse_status_code(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view status = line.substr(space + 1);
  status.remove_prefix(std::min(status.find_first_not_of(' '), status.size()));
  const std::string_view code = status.substr(0, status.find(' '));
  if (code.size() != 3 ||
      !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const unsigned value =
      static_cast<unsigned>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
  if (value < 100) return std::nullopt;
  return value;
}

std::optional<status_line> parse_status_line(std::string_view line) {
  const std::string_view version = line.substr(0, line.find(' '));
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (version.size() != 8 || !version.starts_with("HTTP/") || !digit(version[5]) ||
      version[6] != '.' || !digit(version[7]))
    return std::nullopt;
  const std::optional<unsigned> code = parse_status_code(line);
  if (!code) return std::nullopt;
  return status_line{static_cast<unsigned>(version[5] - '0'),
                     static_cast<unsigned>(version[7] - '0'), *code};
}

std::string_view without_line_end(std::string_view line) {
  if (line.ends_with("\r\n")) return line.substr(0, line.size() - 2);
  if (line.ends_with("\n")) return line.substr(0, line.size() - 1);
  return line;
}

bool field_reader::read(std::string_view line) {
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    if (!started_) return false;
    if (!skipping_) target_.extend_last(trim_ows(line));
    return true;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  started_ = true;
  // A name is kept as sent, spaces included: such a field is never written on, while a
  // trimmed one would pass for a field the peer did not send.
  const std::string_view name = line.substr(0, colon);
  skipping_ = name.empty();
  if (!skipping_) target_.add(name, trim_ows(line.substr(colon + 1)));
  return true;
}

} // namespace proxy::platform
