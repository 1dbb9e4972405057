// Log lines on standard error: local date and time, a space, the message.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include <unistd.h>

namespace proxy::platform {

/// Writes "YYYY/MM/DD HH:MM:SS message\n" to standard error in one write, so that lines from
/// different places never interleave. It blocks until the line is out: meant for start-up's
/// last words before the process exits, never for a running event loop, which a reader that
/// stopped reading would stall.
void log_line(std::string_view message);

/// The log of a running service: line() stamps the message like log_line() and hands it to the
/// fd without ever blocking the event loop. What the fd cannot take right now is queued, and
/// written once the fd becomes writable again, as the loop runs.
///
/// The queue holds at most `capacity` bytes: past that, the oldest lines give way (whole lines;
/// one already partly written is finished first, so the reader never gets a torn line). Once
/// the queue has drained, one line "log: N lines dropped" says how many were lost. If the fd
/// fails for good (EPIPE, EBADF, ...), queued lines are dropped: there is nowhere to report to.
///
/// The fd's file description is shared with whoever else writes to it (the parent shell, the
/// journal), so its O_NONBLOCK flag is never touched; each kind of fd gets a write that cannot
/// block instead (see fd_kind). The fd is not owned and must outlive the writer.
///
/// Not thread-safe: line() is called on the loop's thread only. The io_context must outlive the
/// writer; destroying the writer cancels its wait on the fd.
class log_writer {
public:
  // Room for a burst of several hundred typical lines during a stall, a bounded cost otherwise.
  static constexpr std::size_t default_capacity = std::size_t{64} << 10;

  explicit log_writer(boost::asio::io_context& io, int fd = STDERR_FILENO,
                      std::size_t capacity = default_capacity);
  log_writer(const log_writer&) = delete;
  log_writer& operator=(const log_writer&) = delete;

  void line(std::string_view message);

  /// How the fd is written without blocking, decided once at construction:
  /// - socket: send(2) with MSG_DONTWAIT, a flag of the call rather than of the description;
  /// - pipe: a pipe or FIFO, written at most PIPE_BUF bytes at a time once poll(2) reports POLLOUT;
  /// - direct: plain write(2), for what never waits for a reader (a regular file, /dev/null),
  ///   and for a terminal, which is written through a description of its own opened
  ///   non-blocking: POLLOUT on a terminal promises only some room, not PIPE_BUF bytes.
  enum class fd_kind { socket, pipe, direct };

private:
  class owned_fd {
  public:
    explicit owned_fd(int fd) : fd_(fd) {}
    owned_fd(const owned_fd&) = delete;
    owned_fd& operator=(const owned_fd&) = delete;
    ~owned_fd() {
      if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const { return fd_; }

  private:
    int fd_;
  };

  struct queued_line {
    std::string text;
    // Nonzero for the line that reports drops: if it gives way itself, its count is kept.
    std::size_t reported_drops = 0;
  };

  void enqueue(std::string text, std::size_t reported_drops);
  void make_room_for(std::size_t size);
  void flush();
  void finish_front();
  void drop_everything();
  void wait_until_writable();

  owned_fd terminal_; // the terminal's own non-blocking description, or -1
  const int fd_;      // the fd written: terminal_ if open, else the one given
  const fd_kind kind_;
  const std::size_t capacity_;
  std::deque<queued_line> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t front_written_ = 0; // bytes of queue_.front() already written
  std::size_t dropped_ = 0;
  // Readable while fd_ is writable: a private epoll instance watching fd_ (see log.cpp).
  boost::asio::posix::stream_descriptor writable_;
  bool waiting_ = false;
};

} // namespace proxy::platform
