// Log lines on standard error: local date and time, a space, the message.
#include "proxy/platform/runtime/log.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace proxy::platform {

namespace {

std::string stamped(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const std::size_t stamp_size = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  std::string line;
  line.reserve(stamp_size + message.size() + 1);
  line.append(stamp, stamp_size).append(message).push_back('\n');
  return line;
}

std::string drop_notice(std::size_t dropped) {
  return "log: " + std::to_string(dropped) + (dropped == 1 ? " line dropped" : " lines dropped");
}

// What one attempt to write achieved.
struct write_outcome {
  enum { progress, would_block, failed } status;
  std::size_t written = 0;
};

write_outcome outcome_of(ssize_t result) {
  if (result > 0) return {write_outcome::progress, static_cast<std::size_t>(result)};
  if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {write_outcome::would_block};
  // Zero bytes for a nonempty write is no progress either: treated as failure, never retried.
  return {write_outcome::failed};
}

// A socket takes a per-call flag, which leaves the shared description's flags alone; and a
// reader gone away is an error here, not a SIGPIPE.
write_outcome send_now(int fd, std::string_view bytes) {
  for (;;) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return outcome_of(n);
  }
}

// A pipe has no such flag. But POLLOUT on a pipe means room for PIPE_BUF bytes, so a write of
// at most that much cannot block even on a blocking description.
write_outcome write_if_room(int fd, std::string_view bytes) {
  for (;;) {
    pollfd probe{fd, POLLOUT, 0};
    const int ready = ::poll(&probe, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (probe.revents & POLLNVAL)) return {write_outcome::failed};
    if (ready == 0) return {write_outcome::would_block};
    // POLLERR or POLLHUP without POLLOUT: the write below reports what went wrong.
    const ssize_t n = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
    if (n < 0 && errno == EINTR) continue;
    return outcome_of(n);
  }
}

// A regular file or a device like /dev/null never makes a writer wait for a reader; a
// description opened non-blocking says EAGAIN instead of waiting.
write_outcome write_directly(int fd, std::string_view bytes) {
  for (;;) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    return outcome_of(n);
  }
}

// The waiter cannot be Asio's descriptor on a dup() of the fd: an Asio wait sets O_NONBLOCK on
// its descriptor, which a dup shares with every other user of the description. A private epoll
// instance watching the fd is readable exactly while the fd is writable (or has failed), and
// its own flags are nobody else's business. Without it (an fd epoll refuses, or out of fds),
// the queue simply moves on at the next line. epoll refuses regular files, which never wait.
boost::asio::posix::stream_descriptor writable_watch(boost::asio::io_context& io, int fd) {
  boost::asio::posix::stream_descriptor watch(io);
  const int instance = ::epoll_create1(EPOLL_CLOEXEC);
  if (instance < 0) return watch;
  boost::system::error_code ec;
  watch.assign(instance, ec);
  if (ec) {
    ::close(instance);
    return watch;
  }
  // Assigned, the instance is the watch's: closing the watch closes it.
  epoll_event interest{};
  interest.events = EPOLLOUT;
  if (::epoll_ctl(instance, EPOLL_CTL_ADD, fd, &interest) != 0) watch.close(ec);
  return watch;
}

using fd_kind = log_writer::fd_kind;

// Opening the terminal anew gives a description nobody else shares, so it may be non-blocking.
// O_NOCTTY: a process without a controlling terminal must not acquire this one.
int open_own_terminal_description(int fd) {
  if (!::isatty(fd)) return -1;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// An fd fstat refuses is written directly, and its first write fails. A terminal that could not
// be opened anew (no /proc, no permission) is polled like a pipe: the best left, though POLLOUT
// promises it less room.
fd_kind kind_of(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return fd_kind::direct;
  if (S_ISSOCK(status.st_mode)) return fd_kind::socket;
  if (S_ISFIFO(status.st_mode) || (S_ISCHR(status.st_mode) && ::isatty(fd))) return fd_kind::pipe;
  return fd_kind::direct;
}

write_outcome write_some(int fd, fd_kind kind, std::string_view bytes) {
  switch (kind) {
  case fd_kind::socket:
    return send_now(fd, bytes);
  case fd_kind::pipe:
    return write_if_room(fd, bytes);
  case fd_kind::direct:
    break;
  }
  return write_directly(fd, bytes);
}

} // namespace

void log_line(std::string_view message) {
  const std::string line = stamped(message);
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return; // nowhere left to report to
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

log_writer::log_writer(boost::asio::io_context& io, int fd, std::size_t capacity)
    : terminal_(open_own_terminal_description(fd)),
      fd_(terminal_.get() >= 0 ? terminal_.get() : fd),
      kind_(terminal_.get() >= 0 ? fd_kind::direct : kind_of(fd)), capacity_(capacity),
      writable_(writable_watch(io, fd_)) {}

void log_writer::line(std::string_view message) {
  enqueue(stamped(message), 0);
  flush();
}

void log_writer::enqueue(std::string text, std::size_t reported_drops) {
  make_room_for(text.size());
  if (queued_bytes_ + text.size() > capacity_) {
    // Larger than what the queue may hold next to a line that must be finished first.
    dropped_ += std::max<std::size_t>(reported_drops, 1);
    return;
  }
  queued_bytes_ += text.size();
  queue_.push_back({std::move(text), reported_drops});
}

void log_writer::make_room_for(std::size_t size) {
  // A line partly written stays, or the reader would get its start glued to another line.
  const std::size_t first_removable = front_written_ > 0 ? 1 : 0;
  while (queued_bytes_ + size > capacity_ && queue_.size() > first_removable) {
    const auto oldest = queue_.begin() + static_cast<std::ptrdiff_t>(first_removable);
    dropped_ += std::max<std::size_t>(oldest->reported_drops, 1);
    queued_bytes_ -= oldest->text.size();
    queue_.erase(oldest);
  }
}

void log_writer::flush() {
  while (!queue_.empty()) {
    const std::string_view rest = std::string_view(queue_.front().text).substr(front_written_);
    const write_outcome outcome = write_some(fd_, kind_, rest);
    switch (outcome.status) {
    case write_outcome::would_block:
      wait_until_writable();
      return;
    case write_outcome::failed:
      drop_everything();
      return;
    case write_outcome::progress:
      front_written_ += outcome.written;
      if (front_written_ == queue_.front().text.size()) finish_front();
      break;
    }
  }
}

void log_writer::finish_front() {
  queued_bytes_ -= queue_.front().text.size();
  queue_.pop_front();
  front_written_ = 0;
  if (queue_.empty() && dropped_ > 0) {
    const std::size_t dropped = std::exchange(dropped_, 0);
    enqueue(stamped(drop_notice(dropped)), dropped);
  }
}

void log_writer::drop_everything() {
  for (const queued_line& queued : queue_)
    dropped_ += std::max<std::size_t>(queued.reported_drops, 1);
  queue_.clear();
  queued_bytes_ = 0;
  front_written_ = 0;
}

void log_writer::wait_until_writable() {
  if (waiting_ || !writable_.is_open()) return;
  waiting_ = true;
  writable_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                       [this](const boost::system::error_code& ec) {
                         // Only the destructor cancels the wait: *this is gone, touch nothing.
                         if (ec == boost::asio::error::operation_aborted) return;
                         waiting_ = false;
                         // A watch that cannot wait would complete at once, again and again.
                         boost::system::error_code ignored;
                         if (ec) writable_.close(ignored);
                         flush();
                       });
}

} // namespace proxy::platform
