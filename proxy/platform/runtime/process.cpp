// Process-wide settings made once at start-up.
#include "proxy/platform/runtime/process.hpp"

#include <sys/resource.h>

#if defined(__SANITIZE_ADDRESS__)
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <sanitizer/lsan_interface.h>
#endif

namespace proxy::platform {

// Lifts the soft descriptor limit to the hard one, and in address-sanitizer builds keeps a signal
// wait armed on the event loop that logs a leak check for SIGUSR1.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

#if defined(__SANITIZE_ADDRESS__)
struct leak_check_on_signal::impl {
  impl(event_loop& loop, log_writer& l) : signals(loop, SIGUSR1), log(l) { arm(); }

  void arm() {
    signals.async_wait([this](const boost::system::error_code& ec, int) {
      // Destroying the signal set completes the wait with an error after this object is gone, so
      // nothing of it may be touched here.
      if (ec) return;
      // The recoverable check reports leaks without ending the process, so it can run again.
      log.line(__lsan_do_recoverable_leak_check() ? "leak check: leaks found"
                                                  : "leak check: no leaks");
      // One wait delivers one signal; without this a second SIGUSR1 would go unanswered.
      arm();
    });
  }

  boost::asio::signal_set signals;
  log_writer& log;
};

leak_check_on_signal::leak_check_on_signal(event_loop& loop, log_writer& log)
    : impl_(std::make_unique<impl>(loop, log)) {}
#else
struct leak_check_on_signal::impl {};

leak_check_on_signal::leak_check_on_signal(event_loop&, log_writer&) {}
#endif

// Defined where impl is complete, as unique_ptr needs to delete it.
leak_check_on_signal::~leak_check_on_signal() = default;

} // namespace proxy::platform
