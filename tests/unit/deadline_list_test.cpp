// Limits of one length on one timer: each passes at its own time, in the order armed, and a
// cancelled one neither runs nor holds back the next.
#include "proxy/platform/runtime/deadline_list.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using proxy::platform::deadline_list;
using clock_type = deadline_list::clock;
using namespace std::chrono_literals;

/// An entry that records when and in which order it expired.
struct waiter {
  waiter(std::string n, std::vector<std::string>& log)
      : name(std::move(n)), entry([this, &log] {
          log.push_back(name);
          expired_at = clock_type::now();
        }) {}
  std::string name;
  clock_type::time_point armed_at;
  clock_type::time_point expired_at;
  deadline_list::entry entry;

  void arm(deadline_list& list) {
    armed_at = clock_type::now();
    entry.arm(list);
  }
};

/// Runs `step` after `delay` on the loop.
void after(boost::asio::io_context& io, clock_type::duration delay, std::function<void()> step) {
  auto timer = std::make_shared<boost::asio::steady_timer>(io, delay);
  timer->async_wait([timer, step = std::move(step)](boost::system::error_code) { step(); });
}

TEST(DeadlineList, EachEntryExpiresNoSoonerThanItsLengthAndInTheOrderArmed) {
  boost::asio::io_context io;
  deadline_list list(io.get_executor(), 40ms);
  std::vector<std::string> log;
  waiter a("a", log), b("b", log), c("c", log);
  a.arm(list);
  after(io, 10ms, [&] { b.arm(list); });
  after(io, 20ms, [&] { c.arm(list); });
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
  for (const waiter* w : {&a, &b, &c}) {
    EXPECT_GE(w->expired_at - w->armed_at, 40ms) << w->name;
    EXPECT_FALSE(w->entry.armed()) << w->name;
  }
}

TEST(DeadlineList, ACancelledEntryNeverRunsAndTheNextStillExpiresOnTime) {
  boost::asio::io_context io;
  deadline_list list(io.get_executor(), 100ms);
  std::vector<std::string> log;
  waiter first("first", log), second("second", log);
  first.arm(list);
  after(io, 20ms, [&] { second.arm(list); });
  after(io, 40ms, [&] { first.entry.cancel(); });
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"second"}));
  EXPECT_GE(second.expired_at - second.armed_at, 100ms);
  // The timer was set for the cancelled entry; when it fires, it is set for the next one, which
  // is not held back by a further length.
  EXPECT_LT(second.expired_at - second.armed_at, 160ms);
}

TEST(DeadlineList, ArmingAgainStartsTheLimitAnew) {
  boost::asio::io_context io;
  deadline_list list(io.get_executor(), 40ms);
  std::vector<std::string> log;
  waiter w("w", log);
  w.arm(list);
  after(io, 25ms, [&] { w.arm(list); });
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"w"}));
  EXPECT_GE(w.expired_at - w.armed_at, 40ms);
}

TEST(DeadlineList, AnExpiryMayCancelArmOrDestroyOtherEntries) {
  boost::asio::io_context io;
  deadline_list list(io.get_executor(), 30ms);
  std::vector<std::string> log;
  auto doomed = std::make_unique<waiter>("doomed", log);
  waiter later("later", log);
  waiter again("again", log);
  // All three fall due in the same expiry; the first one's action changes the other two.
  deadline_list::entry first([&] {
    log.push_back("first");
    doomed.reset();
    later.entry.cancel();
    again.arm(list);
  });
  first.arm(list);
  doomed->arm(list);
  later.arm(list);
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "again"}));
}

TEST(DeadlineList, EntriesOutliveTheirListAndTheListItsEntries) {
  boost::asio::io_context io;
  std::vector<std::string> log;
  waiter kept("kept", log);
  {
    auto gone = std::make_unique<waiter>("gone", log);
    deadline_list list(io.get_executor(), 10ms);
    kept.arm(list);
    gone->arm(list);
    gone.reset();
  }
  EXPECT_FALSE(kept.entry.armed());
  kept.entry.cancel();
  io.run();
  EXPECT_TRUE(log.empty());
}

} // namespace
