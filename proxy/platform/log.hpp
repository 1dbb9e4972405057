// Log lines on standard error: local date and time, a space, the message.
#pragma once

#include <string_view>

namespace proxy::platform {

/// Writes "YYYY/MM/DD HH:MM:SS message\n" to standard error in one write, so that lines from
/// different places never interleave.
void log_line(std::string_view message);

} // namespace proxy::platform
