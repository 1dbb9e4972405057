// Process-wide settings made once at start-up.
#include "proxy/platform/process.hpp"

#include <sys/resource.h>

namespace proxy::platform {

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace proxy::platform
