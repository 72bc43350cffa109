// The deadlines of one context share a timer: whatever order they are armed and disarmed
// in, each one still armed fires at its time, and none fires after it was disarmed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "async.hpp"

namespace burrowkit::proxy::detail {
namespace {

using std::chrono::milliseconds;

struct Step {
  int after_ms;   // armed this long after the start
  bool disarmed;  // disarmed again at once
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// Each case arms its watchdogs in order, all at the start.
const Case kCases[] = {
    {"a later deadline armed before an earlier one", {{1500, false}, {100, false}}},
    {"an earlier deadline armed after a later one", {{100, false}, {1500, false}}},
    {"the deadline the timer waits for is disarmed", {{100, true}, {250, false}}},
    {"every deadline but the last is disarmed", {{50, true}, {100, true}, {200, false}}},
    {"two deadlines at the same time", {{150, false}, {150, false}}},
    {"a disarmed deadline between two armed ones", {{100, false}, {150, true}, {200, false}}},
};

TEST(GatewayDeadlines, EachArmedDeadlineFiresOnTimeWhateverTheOrder) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    const auto start = Clock::now();
    std::vector<Clock::duration> fired_after(c.steps.size(), Clock::duration::max());
    std::vector<std::unique_ptr<Watchdog>> watchdogs;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      auto& watchdog = watchdogs.emplace_back(std::make_unique<Watchdog>(
          io.get_executor(), start + milliseconds(c.steps[i].after_ms),
          [&fired_after, &start, i] { fired_after[i] = Clock::now() - start; }));
      if (c.steps[i].disarmed) watchdog->disarm();
    }
    // The context runs out of work once the last armed deadline fired.
    io.run_for(std::chrono::seconds(5));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      if (c.steps[i].disarmed) {
        EXPECT_FALSE(watchdogs[i]->fired());
        EXPECT_EQ(fired_after[i], Clock::duration::max());
        continue;
      }
      ASSERT_TRUE(watchdogs[i]->fired());
      EXPECT_GE(fired_after[i], milliseconds(c.steps[i].after_ms));
      EXPECT_LT(fired_after[i], milliseconds(c.steps[i].after_ms + 1000));
    }
  }
}

// A watch that moves its own deadline from its action, as an idle limit does after
// activity, fires again at the new time.
TEST(GatewayDeadlines, AnEntryArmedAgainFromItsActionFiresAgain) {
  struct Twice final : Deadlines::Entry {
    explicit Twice(asio::io_context& io) : executor(io.get_executor()) {}
    void expired() override {
      times.push_back(Clock::now());
      if (times.size() == 1) {
        at = times.back() + milliseconds(100);
        Deadlines::of(executor).arm(executor, *this);
      }
    }
    asio::any_io_executor executor;
    std::vector<Clock::time_point> times;
  };
  asio::io_context io;
  Twice entry(io);
  const auto start = Clock::now();
  entry.at = start + milliseconds(50);
  Deadlines::of(entry.executor).arm(entry.executor, entry);
  io.run_for(std::chrono::seconds(5));
  ASSERT_EQ(entry.times.size(), 2u);
  EXPECT_GE(entry.times[1] - start, milliseconds(150));
}

// Releasing the timer lets a context with nothing armed end at once, though the timer
// still waited for a deadline disarmed far in the future; the timer counts as no work
// even when made from an executor that does.
TEST(GatewayDeadlines, ReleaseEndsTheWaitForADisarmedDeadline) {
  asio::io_context io;
  {
    const asio::any_io_executor tracked =
        asio::prefer(io.get_executor(), asio::execution::outstanding_work.tracked);
    Watchdog far(tracked, Clock::now() + std::chrono::seconds(30), [] {});
  }
  Deadlines::of(io.get_executor()).release();
  const auto start = Clock::now();
  io.run_for(std::chrono::seconds(5));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
}  // namespace burrowkit::proxy::detail
