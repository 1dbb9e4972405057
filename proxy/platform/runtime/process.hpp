// Process-wide settings made once at start-up.
#pragma once

#include "proxy/platform/runtime/event_loop.hpp"
#include "proxy/platform/runtime/log.hpp"

#include <memory>

namespace proxy::platform {

/// Raises the soft limit on open descriptors to the hard limit, as the Go runtime does for
/// every program: each kept-alive caller holds a descriptor for as long as it likes, and the
/// soft limit of 1,024 that most service managers start with would shut new callers out long
/// before memory runs short. A refusal (a sandbox that forbids the call) leaves the limit as
/// it is.
void raise_open_file_limit();

/// In sanitizer builds, answers SIGUSR1 with a leak check of the running process and logs its
/// verdict, for as long as it lives; elsewhere it does nothing. The service never exits by
/// itself, so tests ask for the check after their load has passed.
class leak_check_on_signal {
public:
  leak_check_on_signal(event_loop& loop, log_writer& log);
  ~leak_check_on_signal();
  leak_check_on_signal(const leak_check_on_signal&) = delete;
  leak_check_on_signal& operator=(const leak_check_on_signal&) = delete;

private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

} // namespace proxy::platform
