// The service's log writer: a reader that stops reading never blocks the loop, the queue stays
// bounded by dropping whole lines, and what arrives is whole stamped lines.
#include "proxy/platform/runtime/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace {

using proxy::platform::log_writer;

class owned_fd {
public:
  explicit owned_fd(int fd = -1) : fd_(fd) {}
  owned_fd(owned_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  owned_fd& operator=(owned_fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~owned_fd() { reset(); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  [[nodiscard]] int get() const { return fd_; }

private:
  int fd_;
};

// A regression that makes line() block would otherwise hang the test run instead of failing it.
class hang_guard {
public:
  hang_guard() { ::alarm(60); }
  hang_guard(const hang_guard&) = delete;
  hang_guard& operator=(const hang_guard&) = delete;
  ~hang_guard() { ::alarm(0); }
};

// The service ignores SIGPIPE; a pipe whose reader left needs the same here.
class sigpipe_ignored {
public:
  sigpipe_ignored() : previous_(std::signal(SIGPIPE, SIG_IGN)) {}
  sigpipe_ignored(const sigpipe_ignored&) = delete;
  sigpipe_ignored& operator=(const sigpipe_ignored&) = delete;
  ~sigpipe_ignored() { std::signal(SIGPIPE, previous_); }

private:
  void (*previous_)(int);
};

enum class transport { pipe, socket, terminal };

const char* name_of(transport t) {
  switch (t) {
  case transport::pipe:
    return "pipe";
  case transport::socket:
    return "socketpair";
  case transport::terminal:
    return "pseudo-terminal";
  }
  return "?";
}

// The write end stays blocking, as standard error is; the read end, the test's own, does not.
// Kernel buffers are made small so that a few kilobytes fill them.
struct channel {
  owned_fd write_end;
  owned_fd read_end;
};

// fds[0] reads, fds[1] writes.
void open_terminal(int (&fds)[2]) {
  fds[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(fds[0], 0);
  EXPECT_EQ(::grantpt(fds[0]), 0);
  EXPECT_EQ(::unlockpt(fds[0]), 0);
  char name[64];
  EXPECT_EQ(::ptsname_r(fds[0], name, sizeof name), 0);
  fds[1] = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(fds[1], 0);
  // Raw: the bytes arrive as written, with no line-feed translation or flow control.
  termios mode{};
  EXPECT_EQ(::tcgetattr(fds[1], &mode), 0);
  ::cfmakeraw(&mode);
  EXPECT_EQ(::tcsetattr(fds[1], TCSANOW, &mode), 0);
}

channel open_channel(transport t) {
  int fds[2] = {-1, -1};
  switch (t) {
  case transport::pipe:
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    EXPECT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    break;
  case transport::socket: {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const int size = 4096;
    EXPECT_EQ(::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
    break;
  }
  case transport::terminal:
    open_terminal(fds);
    break;
  }
  EXPECT_EQ(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
  return {owned_fd(fds[1]), owned_fd(fds[0])};
}

bool is_nonblocking(int fd) {
  return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// Runs the loop and reads what the writer delivers until `done` holds for everything read.
template <class Done> std::string drain(boost::asio::io_context& io, int reader, Done done) {
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done(output)) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the writer stopped delivering; got " << output.size() << " bytes";
      break;
    }
    char buffer[65536];
    const ssize_t n = ::read(reader, buffer, sizeof buffer);
    if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
    io.restart();
    const std::size_t ran = io.poll();
    if (n <= 0 && ran == 0) {
      pollfd readable{reader, POLLIN, 0};
      ::poll(&readable, 1, 100);
    }
  }
  return output;
}

// Once the writer has delivered everything, it must have nothing more to say or to wait for.
void expect_writer_idle(boost::asio::io_context& io, int reader) {
  io.restart();
  io.poll();
  EXPECT_TRUE(io.stopped()) << "the writer still waits on its fd";
  char byte;
  EXPECT_EQ(::read(reader, &byte, 1), -1) << "more output arrived";
}

// The messages of `output`, checking that it is whole stamped lines only.
std::vector<std::string> messages_of(const std::string& output) {
  // Only the stamp goes through the regex: std::regex recurses per character, and some
  // messages are longer than its stack allows.
  static const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  constexpr std::size_t stamp_size = 20;
  EXPECT_TRUE(output.empty() || output.back() == '\n') << "the output ends mid-line";
  std::vector<std::string> messages;
  std::size_t start = 0;
  for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = output.substr(start, end - start);
    if (line.size() >= stamp_size && std::regex_match(line.substr(0, stamp_size), stamp))
      messages.push_back(line.substr(stamp_size));
    else
      ADD_FAILURE() << "not a stamped line: " << line.substr(0, 120);
  }
  return messages;
}

std::size_t count_lines(const std::string& output) {
  return static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n'));
}

// "line 00042 qqq...": numbered, padded to the length a case needs with a letter that changes
// from line to line, so that a line glued from pieces of two shows.
char padding_letter(int index) {
  return static_cast<char>('a' + index % 26);
}

std::string numbered(int index, std::size_t padding = 40) {
  char number[16];
  std::snprintf(number, sizeof number, "%05d", index);
  return std::string("line ") + number + " " + std::string(padding, padding_letter(index));
}

// The index in a message made by numbered(_, padding), or -1 for anything else.
int index_of(const std::string& message, std::size_t padding) {
  const std::string digits = message.substr(5, 5);
  if (digits.size() != 5 || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  const int index = std::stoi(digits);
  return message == numbered(index, padding) ? index : -1;
}

// The count in a drop notice, or -1.
int dropped_in(const std::string& message) {
  static const std::regex form(R"(log: (\d+) lines? dropped)");
  std::smatch match;
  return std::regex_match(message, match, form) ? std::stoi(match[1]) : -1;
}

// Only the lines between those that went straight out and the newest, which waited in the
// queue, gave way; the newest filled the queue, and one notice said how many were lost.
void expect_one_run_dropped(const std::vector<int>& indices, int notices, std::size_t line_size,
                            std::size_t capacity) {
  EXPECT_EQ(notices, 1);
  std::size_t gap = 0;
  for (std::size_t i = 1; i < indices.size(); ++i) {
    if (indices[i] != indices[i - 1] + 1) {
      EXPECT_EQ(gap, 0u) << "more than one run of lines dropped";
      gap = i;
    }
  }
  ASSERT_GT(gap, 0u);
  // Next to them the queue may have held the line partly written before the gap.
  const std::size_t newest_bytes = (indices.size() - gap) * line_size;
  EXPECT_LE(newest_bytes, capacity);
  EXPECT_GT(newest_bytes + 2 * line_size, capacity) << "fewer of the newest lines kept";
}

constexpr transport transports[] = {transport::pipe, transport::socket, transport::terminal};

TEST(LogWriter, FloodKeepsNewestLinesAndCountsTheRest) {
  struct row {
    transport kind;
    std::size_t padding;
    int total;
    std::size_t capacity;
    // Only reading frees room in a pipe or a socket, so what the writer does while nobody reads
    // is known exactly. A pseudo-terminal moves bytes on to the reader's side in the background:
    // a few more lines may get out, and the queue even drain, before the reader wakes.
    bool exact;
  };
  // Long lines leave one partly written when the kernel buffer fills: it must be finished, not
  // dropped, while newer lines give way around it.
  const row rows[] = {
      {transport::pipe, 40, 10000, std::size_t{8} << 10, true},
      {transport::socket, 40, 10000, std::size_t{8} << 10, true},
      {transport::terminal, 40, 10000, std::size_t{8} << 10, false},
      {transport::pipe, 6000, 1000, std::size_t{16} << 10, true},
      {transport::socket, 6000, 1000, std::size_t{16} << 10, true},
      // A terminal may report room for less than a long line: a blocking write would hang.
      {transport::terminal, 6000, 1000, std::size_t{16} << 10, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(name_of(r.kind)) + ", lines padded to " + std::to_string(r.padding));
    const hang_guard guard;
    boost::asio::io_context io;
    const channel ch = open_channel(r.kind);
    log_writer writer(io, ch.write_end.get(), r.capacity);

    // Nobody reads yet: the kernel buffer is full long before the last line.
    for (int i = 0; i < r.total; ++i)
      writer.line(numbered(i, r.padding));
    EXPECT_FALSE(is_nonblocking(ch.write_end.get()));
    // While the reader stays stuck, the writer waits without waking the loop.
    if (r.exact) {
      EXPECT_EQ(io.poll(), 0u);
    }

    const std::string newest = numbered(r.total - 1, r.padding);
    const std::string output = drain(io, ch.read_end.get(), [&](const std::string& out) {
      const std::size_t at = out.find(newest);
      return at != std::string::npos && out.find("dropped\n", at) != std::string::npos;
    });
    expect_writer_idle(io, ch.read_end.get());
    EXPECT_FALSE(is_nonblocking(ch.write_end.get()));

    // Every line is either delivered, in order, or counted by a notice; the newest is there.
    const std::vector<std::string> messages = messages_of(output);
    ASSERT_GE(messages.size(), 2u);
    EXPECT_GE(dropped_in(messages.back()), 0) << "the last line is no drop notice";
    std::vector<int> indices;
    int reported = 0, notices = 0;
    for (const std::string& message : messages) {
      if (const int dropped = dropped_in(message); dropped >= 0) {
        reported += dropped;
        ++notices;
      } else {
        indices.push_back(index_of(message, r.padding));
      }
    }
    EXPECT_EQ(reported + static_cast<int>(indices.size()), r.total);
    ASSERT_FALSE(indices.empty());
    EXPECT_EQ(indices.front(), 0);
    EXPECT_EQ(indices.back(), r.total - 1);
    for (std::size_t i = 1; i < indices.size(); ++i)
      ASSERT_GT(indices[i], indices[i - 1]) << "out of order or not a numbered line";
    if (r.exact) expect_one_run_dropped(indices, notices, output.find('\n') + 1, r.capacity);

    // The count starts over: a line after the drain comes alone, with no second notice.
    writer.line("after the flood");
    const std::string after =
        drain(io, ch.read_end.get(), [](const std::string& out) { return count_lines(out) >= 1; });
    EXPECT_EQ(messages_of(after), std::vector<std::string>{"after the flood"});
    expect_writer_idle(io, ch.read_end.get());
  }
}

TEST(LogWriter, LinesThatFitArriveWholeAndInOrder) {
  // Longer than PIPE_BUF and than the kernel buffer: such lines go out in several writes.
  const std::size_t lengths[] = {0, 80, PIPE_BUF - 30, PIPE_BUF + 1, 9000};
  std::vector<std::string> sent;
  for (int round = 0; round < 3; ++round)
    for (const std::size_t length : lengths)
      sent.push_back(std::to_string(sent.size()) + " " + std::string(length, 'a' + round));

  for (const transport t : transports) {
    SCOPED_TRACE(name_of(t));
    const hang_guard guard;
    boost::asio::io_context io;
    const channel ch = open_channel(t);
    log_writer writer(io, ch.write_end.get());

    for (const std::string& message : sent)
      writer.line(message);

    const std::string output = drain(io, ch.read_end.get(), [&](const std::string& out) {
      return count_lines(out) >= sent.size();
    });
    EXPECT_EQ(messages_of(output), sent);
    expect_writer_idle(io, ch.read_end.get());
  }
}

TEST(LogWriter, ReaderGoneDropsLinesWithoutHangingOrSignals) {
  struct row {
    transport kind;
    bool ignore_sigpipe; // a socket must not raise SIGPIPE even when it is not ignored
  };
  const row rows[] = {
      {transport::pipe, true}, {transport::socket, false}, {transport::terminal, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(name_of(r.kind));
    const hang_guard guard;
    std::optional<sigpipe_ignored> ignoring;
    if (r.ignore_sigpipe) ignoring.emplace();
    boost::asio::io_context io;
    channel ch = open_channel(r.kind);
    log_writer writer(io, ch.write_end.get());

    // Lines queued and a wait armed, then the reader leaves: the wait ends and the writer
    // gives up on what it holds instead of waiting again.
    for (int i = 0; i < 500; ++i)
      writer.line(numbered(i));
    ch.read_end.reset();
    io.poll();
    for (int i = 0; i < 500; ++i)
      writer.line(numbered(i));
    io.restart();
    io.poll();
    EXPECT_TRUE(io.stopped()) << "the writer still waits on a dead fd";
  }
}

TEST(LogWriter, DestroyedWhileWaiting) {
  for (const transport t : transports) {
    SCOPED_TRACE(name_of(t));
    const hang_guard guard;
    boost::asio::io_context io;
    const channel ch = open_channel(t);
    {
      log_writer writer(io, ch.write_end.get());
      for (int i = 0; i < 1000; ++i)
        writer.line(numbered(i));
    }
    // The cancelled wait completes after the writer is gone, and must leave it alone.
    io.run();
    EXPECT_FALSE(is_nonblocking(ch.write_end.get()));
  }
}

TEST(LogWriter, RegularFileReceivesEveryLine) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
  ASSERT_NE(file, nullptr);
  const int fd = ::fileno(file.get());
  boost::asio::io_context io;
  {
    log_writer writer(io, fd);
    for (int i = 0; i < 2000; ++i)
      writer.line(numbered(i));
  }
  io.poll();
  EXPECT_TRUE(io.stopped()) << "a regular file needs no waiting";

  std::string contents(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  ASSERT_EQ(::pread(fd, contents.data(), contents.size(), 0),
            static_cast<ssize_t>(contents.size()));
  const std::vector<std::string> messages = messages_of(contents);
  ASSERT_EQ(messages.size(), 2000u);
  for (int i = 0; i < 2000; ++i)
    EXPECT_EQ(messages[static_cast<std::size_t>(i)], numbered(i));
}

} // namespace
