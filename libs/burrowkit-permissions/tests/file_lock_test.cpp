#include "burrowkit/permissions/file_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "store_test_support.hpp"

namespace burrowkit::permissions {
namespace {

using testing::file_mode;
using testing::HookedSystem;
using testing::read_file;
using testing::TempDir;

// Whether another descriptor could take the lock right now.
bool lock_is_free(const std::string& lock_path) {
  base::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  ::flock(fd.get(), LOCK_UN);
  return true;
}

TEST(FileLock, CreatesAnOwnerOnlyLockFileBesideTheStoreAndReleasesOnDestruction) {
  TempDir dir;
  const std::string store = dir / "nested/grants.json";
  const std::string lock_path = dir / "nested/grants.json.lock";
  {
    auto lock = acquire_file_lock(store);
    ASSERT_TRUE(lock.has_value()) << lock.error().message();
    EXPECT_EQ(file_mode(lock_path), 0600);
    // Another descriptor of this very process is excluded, as another process would be.
    EXPECT_FALSE(lock_is_free(lock_path));
  }
  EXPECT_TRUE(lock_is_free(lock_path));
  EXPECT_EQ(read_file(lock_path), "");

  // A lock file that someone opened up is made owner-only again.
  ASSERT_EQ(::chmod(lock_path.c_str(), 0644), 0);
  ASSERT_TRUE(acquire_file_lock(store).has_value());
  EXPECT_EQ(file_mode(lock_path), 0600);
}

TEST(FileLock, RefusesASymbolicLinkAtTheLockPath) {
  TempDir dir;
  const std::string target = dir / "elsewhere";
  testing::write_file(target, "keep", 0644);
  ASSERT_EQ(::symlink(target.c_str(), (dir / "grants.json.lock").c_str()), 0);
  auto lock = acquire_file_lock(dir / "grants.json");
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().message(),
            "cannot write permission store: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(file_mode(target), 0644);
  EXPECT_EQ(read_file(target), "keep");
}

// A failed wait, also one a signal cut short, is tried once and reported: retrying would
// leave no way out while another process holds the lock for good.
TEST(FileLock, AFailedWaitIsReportedAtOnce) {
  const struct {
    int error;
    const char* message;
  } cases[] = {
      {EINTR, "permission store lock failed: Interrupted system call (os error 4)"},
      {ENOLCK, "permission store lock failed: No locks available (os error 37)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    HookedSystem system;
    int waits = 0;
    // Only the first wait fails: a second attempt would take the lock.
    system.on_flock = [&](const StoreSystem& real, int fd, int operation) {
      if (operation != LOCK_EX || waits++ > 0) return real.flock(fd, operation);
      return -c.error;
    };
    auto lock = acquire_file_lock(dir / "grants.json", system);
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().kind(), StoreError::Kind::LockFailed);
    EXPECT_EQ(lock.error().message(), c.message);
    EXPECT_EQ(waits, 1);
  }
}

TEST(FileLock, ReleasesByUnlockingThenClosing) {
  TempDir dir;
  HookedSystem system;
  {
    auto lock = acquire_file_lock(dir / "grants.json", system);
    ASSERT_TRUE(lock.has_value()) << lock.error().message();
    EXPECT_FALSE(lock_is_free(dir / "grants.json.lock"));
  }
  EXPECT_TRUE(lock_is_free(dir / "grants.json.lock"));
  auto calls = system.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().substr(calls.back().rfind(' ') + 1), std::to_string(LOCK_UN));
}

// The lock belongs to the open file, which a process forked while it was held shares:
// releasing must free it while that process still lives.
TEST(FileLock, AForkedCopyOfTheDescriptorDoesNotKeepItHeld) {
  TempDir dir;
  int gate[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  pid_t child = -1;
  {
    auto lock = acquire_file_lock(dir / "grants.json");
    ASSERT_TRUE(lock.has_value()) << lock.error().message();
    child = ::fork();
    if (child == 0) {
      // Holds its copies until the gate closes.
      ::close(gate[1]);
      char byte;
      while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(gate[0]);
  }
  const bool free_while_the_child_lives = lock_is_free(dir / "grants.json.lock");
  ::close(gate[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(free_while_the_child_lives);
}

}  // namespace
}  // namespace burrowkit::permissions
