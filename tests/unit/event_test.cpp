// A wake-up from notify() comes after the caller is done; one from notify_here() comes before
// notify_here() returns; either way every waiter goes on once, and a set event lets the next
// wait through until it is reset.
#include "proxy/platform/runtime/event.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace net = boost::asio;
using proxy::platform::event;

net::awaitable<void> wait_on(event& e, std::vector<std::string>& log, std::string name) {
  co_await e.wait();
  log.push_back(name);
}

TEST(Event, NotifyPostsEveryWaiterAndNotifyHereResumesThemBeforeItReturns) {
  for (const bool here : {false, true}) {
    net::io_context io;
    event e(io.get_executor());
    std::vector<std::string> log;
    for (const char* name : {"a", "b", "c"})
      net::co_spawn(io, wait_on(e, log, name), net::detached);
    net::post(io, [&] {
      if (here)
        e.notify_here();
      else
        e.notify();
      log.push_back("notified");
    });
    io.run();
    const std::vector<std::string> posted = {"notified", "a", "b", "c"};
    const std::vector<std::string> resumed_first = {"a", "b", "c", "notified"};
    EXPECT_EQ(log, here ? resumed_first : posted);
  }
}

TEST(Event, ASetEventLetsWaitsThroughUntilReset) {
  net::io_context io;
  event e(io.get_executor());
  std::vector<std::string> log;
  e.notify_here(); // no waiter yet: only sets it
  net::co_spawn(io, wait_on(e, log, "through"), net::detached);
  io.run();
  EXPECT_EQ(log, std::vector<std::string>{"through"});
  io.restart();
  e.reset();
  net::co_spawn(io, wait_on(e, log, "held"), net::detached);
  io.poll(); // the waiter holds the loop's work: run() would wait with it
  EXPECT_EQ(log, std::vector<std::string>{"through"});
  e.notify();
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"through", "held"}));
}

} // namespace
