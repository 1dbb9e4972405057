// Log lines on standard error: local date and time, a space, the message.
#include "proxy/platform/log.hpp"

#include <ctime>
#include <string>
#include <unistd.h>

namespace proxy::platform {

void log_line(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const std::size_t stamp_size = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  std::string line;
  line.reserve(stamp_size + message.size() + 1);
  line.append(stamp, stamp_size).append(message).push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return; // nowhere left to report to
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

} // namespace proxy::platform
