// The small asynchronous primitives the gateway is built from, on one single-threaded
// Boost.Asio context: deadlines, a stored wake-up, cancellation scopes that close what
// their task holds, and a task set that reaps finished tasks and can abort all.
#pragma once

// clang-format off
#include <utility>  // before any Boost.Asio header (a 1.74 header needs it)
// clang-format on

#include <boost/asio.hpp>
#include <boost/intrusive/set.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>

#include "burrowkit/proxy/gateway_config.hpp"
#include "burrowkit/proxy/gateway_error.hpp"

namespace burrowkit::proxy::detail {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

inline auto nothrow(boost::system::error_code& ec) {
  return asio::redirect_error(asio::use_awaitable, ec);
}

// Now plus `duration`; none when the sum cannot be represented.
inline Deadline deadline_after(Duration duration) {
  const auto now = Clock::now();
  const auto headroom = Clock::time_point::max() - now;
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  if (duration.seconds >= static_cast<std::uint64_t>(duration_cast<seconds>(headroom).count())) {
    return std::nullopt;
  }
  return now + seconds(duration.seconds) + nanoseconds(duration.nanoseconds);
}

inline Clock::duration to_clock(Duration duration) {
  constexpr std::uint64_t kMaxSeconds = 100ULL * 365 * 24 * 3600;
  if (duration.seconds > kMaxSeconds) return std::chrono::seconds(kMaxSeconds);
  return std::chrono::seconds(duration.seconds) + std::chrono::nanoseconds(duration.nanoseconds);
}

inline IoError io_error(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return IoError::unexpected_eof();
  if (ec.category() == boost::system::system_category()) return IoError::os(ec.value());
  return IoError::text(ec.message());
}

// A wake-up for one waiter; a wake-up given while nobody waits is kept for the next wait.
class Notifier {
 public:
  explicit Notifier(const asio::any_io_executor& executor)
      : timer_(executor, Clock::time_point::max()) {}

  void notify() {
    pending_ = true;
    timer_.cancel();
  }

  // True when woken, false when the deadline passed first.
  awaitable<bool> wait(Deadline deadline) {
    if (!pending_) {
      timer_.expires_at(deadline.value_or(Clock::time_point::max()));
      boost::system::error_code ec;
      co_await timer_.async_wait(nothrow(ec));
    }
    const bool woken = pending_;
    pending_ = false;
    co_return woken;
  }

 private:
  asio::steady_timer timer_;
  bool pending_ = false;
};

// A task's cancellation scope. Whatever an operation is blocked on (a socket, a timer,
// a notifier) registers an action that unblocks it while it lives; cancelling runs
// them all, and an action linked after the cancellation runs at once.
class Scope {
 public:
  class Link {
   public:
    Link() = default;
    Link(std::shared_ptr<Scope> scope, std::list<std::function<void()>>::iterator it)
        : scope_(std::move(scope)), it_(it) {}
    Link(Link&& other) noexcept : scope_(std::move(other.scope_)), it_(other.it_) {}
    Link& operator=(Link&& other) noexcept {
      reset();
      scope_ = std::move(other.scope_);
      it_ = other.it_;
      return *this;
    }
    ~Link() { reset(); }
    void reset() {
      if (scope_) scope_->actions_.erase(it_);
      scope_.reset();
    }

   private:
    std::shared_ptr<Scope> scope_;
    std::list<std::function<void()>>::iterator it_;
  };

  static Link link(const std::shared_ptr<Scope>& scope, std::function<void()> action) {
    if (!scope) return {};
    if (scope->cancelled_) action();
    scope->actions_.push_back(std::move(action));
    return Link(scope, std::prev(scope->actions_.end()));
  }

  void cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    // Actions only close or wake; nothing is resumed inside them, so the list is stable.
    for (auto& action : actions_) action();
  }
  bool cancelled() const { return cancelled_; }

 private:
  std::list<std::function<void()>> actions_;
  bool cancelled_ = false;
};

using ScopePtr = std::shared_ptr<Scope>;

// The deadlines of one I/O context share one timer. Arming or disarming a deadline is an
// insertion into or a removal from a tree: the timer is set again only when a deadline
// comes before the one it waits for, and when it ends for a deadline that was disarmed
// meanwhile it just waits for the next one. A request's several deadlines then cost no
// timer operation (a system call each, and a cancelled wait to dispatch) in the common
// case. The timer's wait keeps its context running, so the owner of the context calls
// `release` once nothing can arm a deadline any more.
class Deadlines final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  class Entry : public boost::intrusive::set_base_hook<
                    boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
   public:
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    // Unlinked first; may arm the entry again.
    virtual void expired() = 0;
    Clock::time_point at{};

   protected:
    ~Entry() = default;
  };

  explicit Deadlines(asio::execution_context& context) : service(context) {}

  static Deadlines& of(const asio::any_io_executor& executor) {
    return asio::use_service<Deadlines>(asio::query(executor, asio::execution::context));
  }

  // `entry.at` is set; an entry already armed must be disarmed first.
  void arm(const asio::any_io_executor& executor, Entry& entry) {
    if (shut_down_) return;
    entries_.insert(entry);
    // The timer lives as long as the context: it must not count as work of its own.
    if (!timer_)
      timer_.emplace(asio::prefer(executor, asio::execution::outstanding_work.untracked));
    wait_for(entry.at);
  }

  static void disarm(Entry& entry) { entry.unlink(); }

  // Ends the timer's wait, if any, so that the context can run out of work.
  void release() {
    ++generation_;
    waiting_ = false;
    if (timer_) timer_->cancel();
  }

 private:
  struct ByTime {
    bool operator()(const Entry& a, const Entry& b) const { return a.at < b.at; }
  };
  using Set = boost::intrusive::multiset<Entry, boost::intrusive::compare<ByTime>,
                                         boost::intrusive::constant_time_size<false>>;

  void shutdown() override {
    shut_down_ = true;
    entries_.clear();
    timer_.reset();
  }

  void wait_for(Clock::time_point at) {
    if (waiting_ && at >= waiting_until_) return;
    waiting_ = true;
    waiting_until_ = at;
    timer_->expires_at(at);
    timer_->async_wait([this, generation = ++generation_](boost::system::error_code ec) {
      if (generation != generation_) return;  // replaced by an earlier wait, or released
      waiting_ = false;
      if (ec) return;
      expire();
    });
  }

  void expire() {
    const auto now = Clock::now();
    // Actions only close or wake; nothing is resumed inside them, so only the entry at
    // hand changes.
    while (!entries_.empty() && entries_.begin()->at <= now) {
      Entry& entry = *entries_.begin();
      entries_.erase(entries_.begin());
      entry.expired();
    }
    if (!entries_.empty()) wait_for(entries_.begin()->at);
  }

  Set entries_;
  std::optional<asio::steady_timer> timer_;
  bool waiting_ = false;
  Clock::time_point waiting_until_{};
  std::uint64_t generation_ = 0;
  bool shut_down_ = false;
};

// Runs `action` at the deadline unless disarmed first (or destroyed).
class Watchdog final : private Deadlines::Entry {
 public:
  Watchdog(const asio::any_io_executor& executor, Deadline deadline, std::function<void()> action) {
    if (!deadline) return;
    action_ = std::move(action);
    at = *deadline;
    Deadlines::of(executor).arm(executor, *this);
  }
  ~Watchdog() = default;  // the hook unlinks itself

  bool fired() const { return fired_; }
  void disarm() { Deadlines::disarm(*this); }

 private:
  void expired() override {
    fired_ = true;
    action_();
  }

  std::function<void()> action_;
  bool fired_ = false;
};

// Counting semaphore with non-waiting acquisition; single-threaded.
class TrySemaphore {
 public:
  explicit TrySemaphore(std::uint64_t permits) : free_(std::make_shared<std::uint64_t>(permits)) {}

  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<std::uint64_t> free) : free_(std::move(free)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      release();
      free_ = std::move(other.free_);
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (free_) ++*free_;
      free_.reset();
    }

   private:
    std::shared_ptr<std::uint64_t> free_;
  };

  std::optional<Permit> try_acquire() {
    if (*free_ == 0) return std::nullopt;
    --*free_;
    return Permit(free_);
  }
  std::uint64_t available() const { return *free_; }

 private:
  std::shared_ptr<std::uint64_t> free_;
};

// Tasks with their scopes. A finished task leaves the set at once (its result is the
// task's own business), so a long-lived owner holds only what still runs.
class TaskSet {
 public:
  explicit TaskSet(const asio::any_io_executor& executor)
      : executor_(executor), state_(std::make_shared<State>(executor)) {}

  // `task` receives its own scope, which `abort_all` cancels.
  template <class Task>
  void spawn(Task task) {
    auto scope = std::make_shared<Scope>();
    const std::uint64_t id = state_->next_id++;
    state_->live.emplace(id, scope);
    asio::co_spawn(
        executor_,
        [task = std::move(task), scope, state = state_, id]() mutable -> awaitable<void> {
          co_await task(scope);
          state->live.erase(id);
          if (state->live.empty()) state->empty.notify();
        },
        asio::detached);
  }

  void abort_all() {
    auto live = state_->live;  // a cancel never erases synchronously, but stay safe
    for (auto& [id, scope] : live) scope->cancel();
  }

  awaitable<void> drained() {
    while (!state_->live.empty()) co_await state_->empty.wait(std::nullopt);
  }

  std::size_t size() const { return state_->live.size(); }

 private:
  struct State {
    explicit State(const asio::any_io_executor& executor) : empty(executor) {}
    std::map<std::uint64_t, ScopePtr> live;
    std::uint64_t next_id = 0;
    Notifier empty;
  };
  asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace burrowkit::proxy::detail
