// Real processes against one store file: concurrent writers, writers killed mid-write, a
// writer waiting for the lock holder, and a signal ending that wait.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "burrowkit/permissions/file_lock.hpp"
#include "burrowkit/permissions/store.hpp"
#include "store_test_support.hpp"

namespace burrowkit::permissions {
namespace {

using testing::approve;
using testing::make_request;
using testing::TempDir;

// A child that hangs (a lost wake-up, a lock never released) dies instead of the suite.
constexpr unsigned kChildAlarmSeconds = 30;

PermissionRequest request_for(int worker, int index) {
  return make_request("worker-" + std::to_string(worker) + "-" + std::to_string(index));
}

// Runs `body` in a child process; its return value is the exit status.
template <class Body>
pid_t spawn(Body body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(kChildAlarmSeconds);
    ::_exit(body());
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool readable_within(int fd, int milliseconds) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, milliseconds) == 1;
}

// A child that holds the store's lock until it is killed (or its alarm ends it); returns
// once the lock is held, or -1 when the child could not take it.
pid_t spawn_lock_holder(const std::string& store_path) {
  int held[2];
  if (::pipe(held) != 0) return -1;
  const pid_t holder = spawn([&] {
    ::close(held[0]);
    auto lock = acquire_file_lock(store_path);
    if (!lock || ::write(held[1], "h", 1) != 1) return 10;
    for (;;) ::pause();
  });
  ::close(held[1]);
  char byte;
  const bool locked = holder > 0 && ::read(held[0], &byte, 1) == 1;
  ::close(held[0]);
  if (!locked && holder > 0) wait_for(holder);
  return locked ? holder : -1;
}

TEST(StoreConcurrency, EightProcessesPuttingAndRevokingLoseNothing) {
  TempDir dir;
  const std::string path = dir / "grants.json";
  constexpr int kWorkers = 8;
  constexpr int kPuts = 4;
  int start[2];
  ASSERT_EQ(::pipe(start), 0);

  std::vector<pid_t> children;
  for (int worker = 0; worker < kWorkers; ++worker) {
    children.push_back(spawn([&, worker] {
      ::close(start[1]);
      char byte;
      // Everyone starts together once the parent closes its end.
      while (::read(start[0], &byte, 1) > 0) {
      }
      auto store = PermissionStore::open(path);
      if (!store) return 10;
      for (int i = 0; i < kPuts; ++i) {
        auto request = request_for(worker, i);
        if (!store->put(approve(request), request)) return 11;
      }
      // Keep the even ones.
      for (int i = 1; i < kPuts; i += 2) {
        auto revoked = store->revoke(request_for(worker, i).grant_id());
        if (!revoked || *revoked != RevokeOutcome::Revoked) return 12;
      }
      return 0;
    }));
    ASSERT_GT(children.back(), 0);
  }
  ::close(start[0]);
  ::close(start[1]);
  for (pid_t child : children) {
    int status = wait_for(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  std::set<std::string> expected;
  for (int worker = 0; worker < kWorkers; ++worker) {
    for (int i = 0; i < kPuts; i += 2) expected.insert(request_for(worker, i).digest());
  }
  auto document = read_document(path);
  ASSERT_TRUE(document.has_value()) << document.error().message();
  std::set<std::string> stored;
  for (const auto& [key, grant] : document->grants) stored.insert(key);
  EXPECT_EQ(stored, expected);
}

// A writer killed at any moment leaves the previous or the next complete document: the
// grants of a round form an unbroken prefix and earlier rounds are intact. The kill lands
// at a uniformly random point of one put, timed from the writer's own pace, so the test
// keeps covering every phase on a slow or busy machine.
TEST(StoreConcurrency, AWriterKilledAtAnyMomentLeavesACompleteDocument) {
  TempDir dir;
  const std::string path = dir / "grants.json";
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  // A document of some size, so that serializing and writing take a real share of a put.
  StoreDocument filler;
  for (int i = 0; i < 300; ++i) {
    auto request = make_request("filler-" + std::to_string(i));
    filler.grants.emplace(request.digest(), testing::stored_grant(request.digest()));
  }
  ASSERT_TRUE(write_document(path, filler).has_value());
  std::set<std::string> kept;  // every grant that a completed put has written
  for (const auto& [key, grant] : filler.grants) kept.insert(key);

  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    pid_t child = spawn([&] {
      ::close(progress[0]);
      // Flushing to disk guards against power loss, not against a killed process; skipping
      // it spends the put's time on the phases that a kill can tear.
      auto system = std::make_shared<testing::HookedSystem>();
      system->on_fsync = [](const StoreSystem&, int) { return 0; };
      auto store = PermissionStore::open(path, system);
      if (!store) return 10;
      for (int i = 0;; ++i) {
        auto request = request_for(round, i);
        if (!store->put(approve(request), request)) return 11;
        if (::write(progress[1], "p", 1) != 1) return 12;
      }
    });
    ASSERT_GT(child, 0);
    ::close(progress[1]);
    char byte;
    ASSERT_EQ(::read(progress[0], &byte, 1), 1);
    auto first = std::chrono::steady_clock::now();
    ASSERT_EQ(::read(progress[0], &byte, 1), 1);
    auto one_put = std::chrono::steady_clock::now() - first;
    std::uniform_int_distribution<long long> delay(0, one_put.count());
    std::this_thread::sleep_for(std::chrono::steady_clock::duration(delay(random)));
    ::kill(child, SIGKILL);
    int status = wait_for(child);
    ::close(progress[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " status " << status;

    auto document = read_document(path);
    ASSERT_TRUE(document.has_value()) << "round " << round << ": " << document.error().message();
    for (int i = 0; document->grants.count(request_for(round, i).digest()) != 0; ++i) {
      kept.insert(request_for(round, i).digest());
    }
    std::set<std::string> stored;
    for (const auto& [key, grant] : document->grants) stored.insert(key);
    ASSERT_EQ(stored, kept) << "round " << round;
  }
  // Whatever the kills left behind, the store still works and the lock is free.
  auto store = PermissionStore::open(path);
  ASSERT_TRUE(store.has_value());
  auto request = make_request("after the kills");
  EXPECT_TRUE(store->put(approve(request), request).has_value());
  EXPECT_EQ(dir.entries(),
            (std::set<std::string>{"grants.json", "grants.json.lock", "grants.json.tmp"}));
}

// Writers killed after creating their temporary file leave a copy of the grants behind;
// the next writer, holding the lock, removes every such copy of its store, in its
// temporary directory and beside it where earlier versions wrote them, and nothing else.
TEST(StoreConcurrency, TheNextWriterRemovesTheCopiesOfKilledWriters) {
  TempDir dir;
  const std::string path = dir / "grants.json";
  const auto kept = make_request("kept");
  ASSERT_TRUE(PermissionStore::open(path)->put(approve(kept), kept).has_value());
  const std::string temporary = dir / "grants.json.tmp";
  // Names beside the store that only look alike, and another store's temporary file, stay.
  const std::set<std::string> unrelated = {"grants.json.tmp.", "grants.json.tmp.12",
                                           "grants.json.tmp.1.2.bak", "grants.json.tmp.x.1",
                                           "other.json.tmp.1.2"};
  for (const auto& name : unrelated) testing::write_file(dir / name, "x");
  auto leftovers = [&] {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(temporary)) {
      names.insert(entry.path().filename().string());
    }
    for (const auto& name : dir.entries()) {
      if (name.starts_with("grants.json.tmp.") && unrelated.count(name) == 0) names.insert(name);
    }
    return names;
  };

  // Each killed writer removed the copy of the one before; its own stays behind.
  for (int round = 0; round < 3; ++round) {
    int stopped[2];
    ASSERT_EQ(::pipe(stopped), 0);
    pid_t child = spawn([&] {
      ::close(stopped[0]);
      // Stop for good halfway through writing the temporary file.
      auto system = std::make_shared<testing::HookedSystem>();
      system->on_write = [&](const StoreSystem& real, int fd, const void* data, std::size_t size) {
        const ssize_t n = real.write(fd, data, size / 2);
        if (::write(stopped[1], "w", 1) == 1) ::pause();
        return n;
      };
      auto store = PermissionStore::open(path, system);
      if (!store) return 10;
      auto request = request_for(round, 0);
      store->put(approve(request), request);
      return 11;
    });
    ASSERT_GT(child, 0);
    ::close(stopped[1]);
    char byte;
    ASSERT_EQ(::read(stopped[0], &byte, 1), 1);
    ::kill(child, SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(wait_for(child)));
    ::close(stopped[0]);
    const auto left = leftovers();
    ASSERT_EQ(left.size(), 1u) << "round " << round;
    EXPECT_TRUE(left.begin()->starts_with(std::to_string(child) + "."));
  }
  // Leftovers of processes long gone, whatever their numbers, in the temporary directory
  // and beside the store.
  for (const std::string& name :
       {temporary + "/1.0", temporary + "/4194304.18446744073709551615",
        dir / "grants.json.tmp.1.0", dir / "grants.json.tmp.4194304.18446744073709551615"}) {
    testing::write_file(name, "x");
  }
  ASSERT_EQ(leftovers().size(), 5u);

  auto store = PermissionStore::open(path);
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(store->revoke(kept.grant_id()).has_value());
  std::set<std::string> expected = unrelated;
  expected.insert({"grants.json", "grants.json.lock", "grants.json.tmp"});
  EXPECT_EQ(dir.entries(), expected);
  EXPECT_EQ(leftovers(), std::set<std::string>{});
  EXPECT_TRUE(read_document(path)->grants.empty());
}

TEST(StoreConcurrency, ALockedOperationWaitsForTheLockHolder) {
  TempDir dir;
  const std::string path = dir / "grants.json";
  std::optional<FileLock> lock;
  {
    auto acquired = acquire_file_lock(path);
    ASSERT_TRUE(acquired.has_value());
    lock.emplace(std::move(*acquired));
  }
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = spawn([&] {
    ::close(done[0]);
    auto store = PermissionStore::open(path);
    auto request = make_request("waiting");
    if (!store || !store->put(approve(request), request)) return 10;
    return ::write(done[1], "d", 1) == 1 ? 0 : 11;
  });
  ASSERT_GT(child, 0);
  ::close(done[1]);
  EXPECT_FALSE(readable_within(done[0], 300)) << "the put did not wait for the lock";
  lock.reset();
  EXPECT_TRUE(readable_within(done[0], 10000)) << "the put never finished";
  int status = wait_for(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  ::close(done[0]);
  EXPECT_EQ(read_document(path).value().grants.size(), 1u);
}

// While the timer is armed, SIGALRM arrives every 20 ms and its handler returns, without
// SA_RESTART (as an interpreter's handlers do): each blocking call that it lands in
// fails with EINTR.
class RepeatedAlarm {
 public:
  RepeatedAlarm() {
    struct sigaction action = {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, &previous_);
    const itimerval every{{0, 20000}, {0, 20000}};
    ::setitimer(ITIMER_REAL, &every, nullptr);
  }
  ~RepeatedAlarm() {
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &previous_, nullptr);
  }
  RepeatedAlarm(const RepeatedAlarm&) = delete;
  RepeatedAlarm& operator=(const RepeatedAlarm&) = delete;

 private:
  struct sigaction previous_ = {};
};

TEST(StoreConcurrency, ASignalEndsTheWaitForAnotherProcesssLockAndChangesNothing) {
  TempDir dir;
  const std::string path = dir / "grants.json";
  const auto kept = make_request("kept");
  auto store = PermissionStore::open(path);
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(store->put(approve(kept), kept).has_value());
  const std::string before = testing::read_file(path);

  const pid_t holder = spawn_lock_holder(path);
  ASSERT_GT(holder, 0);

  // Each call's failure message, or "succeeded".
  auto failure = [](const auto& result) {
    return result.has_value() ? std::string("succeeded") : result.error().message();
  };
  const auto added = make_request("added");
  const auto page = GrantPageRequest::create(10).value();
  const std::pair<const char*, std::function<std::string()>> calls[] = {
      {"get", [&] { return failure(store->get(kept)); }},
      {"put", [&] { return failure(store->put(approve(added), added)); }},
      {"revoke", [&] { return failure(store->revoke(kept.grant_id())); }},
      {"revoke_all", [&] { return failure(store->revoke_all()); }},
      {"list_page", [&] { return failure(store->list_page(page)); }},
  };
  {
    RepeatedAlarm alarm;
    for (const auto& [name, call] : calls) {
      SCOPED_TRACE(name);
      EXPECT_EQ(call(), "permission store lock failed: Interrupted system call (os error 4)");
    }
  }
  EXPECT_EQ(testing::read_file(path), before);
  EXPECT_EQ(dir.entries(),
            (std::set<std::string>{"grants.json", "grants.json.lock", "grants.json.tmp"}));

  ::kill(holder, SIGKILL);
  EXPECT_TRUE(WIFSIGNALED(wait_for(holder)));
  auto found = store->get(kept);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_TRUE(found->has_value());
}

// A launch makes a missing store under the store's lock, waiting for another holder no
// longer than its bound; once the holder lets go it makes the store.
TEST(StoreConcurrency, MakingTheStoreWaitsForAnotherProcesssLockWithinItsBound) {
  TempDir dir;
  const std::string path = dir / "grants.json";
  const pid_t holder = spawn_lock_holder(path);
  ASSERT_GT(holder, 0);

  const auto started = std::chrono::steady_clock::now();
  auto made = create_store_files(path, StoreSystem::real(), std::chrono::milliseconds(300));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind(), StoreError::Kind::LockFailed);
  EXPECT_EQ(made.error().message(), "permission store lock failed: timed out after 300 ms");
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ(dir.entries(), std::set<std::string>{"grants.json.lock"});

  ::kill(holder, SIGKILL);
  EXPECT_TRUE(WIFSIGNALED(wait_for(holder)));
  made = create_store_files(path, StoreSystem::real(), std::chrono::milliseconds(300));
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(dir.entries(),
            (std::set<std::string>{"grants.json", "grants.json.lock", "grants.json.tmp"}));
}

}  // namespace
}  // namespace burrowkit::permissions
