// A set shared with forked processes: what any of them adds, the others see.
#include "burrowkit/base/fork_shared_string_set.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "burrowkit/base/unique_fd.hpp"

namespace burrowkit::base {

class ForkSharedStringSetPeer {
 public:
  static bool lock(const ForkSharedStringSet& set) { return set.lock(); }
};

namespace {

using Values = std::vector<std::string>;

// Runs `body` in a forked child within five seconds; true when it returned true. A child
// stuck on the lock is ended by its alarm and counts as false.
bool in_child(const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::alarm(5);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) std::abort();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool contains(const ForkSharedStringSet& set, const std::string& value) {
  const Values values = set.snapshot();
  return std::find(values.begin(), values.end(), value) != values.end();
}

// A child forked before the others made their additions, waiting for a byte on a pipe;
// then it reports whether it sees `value`.
struct EarlierSibling {
  pid_t pid;
  UniqueFd go;

  bool sees() {
    char byte = 'g';
    if (::write(go.get(), &byte, 1) != 1) std::abort();
    go.reset();
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) std::abort();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
};

EarlierSibling fork_sibling(const ForkSharedStringSet& set, const std::string& value) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    write_end.reset();
    ::alarm(5);
    char byte;
    if (::read(read_end.get(), &byte, 1) != 1) ::_exit(2);
    ::_exit(contains(set, value) ? 0 : 1);
  }
  return {pid, std::move(write_end)};
}

// Additions by a child and by a grandchild reach the parent and a sibling forked before
// either was made; a repeated value is held once, and an addition of the parent's own
// reaches the sibling too.
TEST(ForkSharedStringSet, ForkedProcessesSeeEachOthersValues) {
  ForkSharedStringSet set;
  set.insert("/parent");
  EarlierSibling sibling = fork_sibling(set, "/grandchild");
  ASSERT_TRUE(in_child([&set] {
    set.insert("/child");
    set.insert("/parent");
    return in_child([&set] {
      set.insert("/grandchild");
      return true;
    });
  }));
  EXPECT_EQ(set.snapshot(), (Values{"/child", "/grandchild", "/parent"}));
  EXPECT_TRUE(sibling.sees());
  EXPECT_TRUE(in_child([&set] { return contains(set, "/child"); }));
}

// A process killed while it holds the lock leaves the set usable by the others, with what
// was added before.
TEST(ForkSharedStringSet, HolderKilledWithTheLockDoesNotWedgeTheSet) {
  ForkSharedStringSet set;
  set.insert("/before");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    read_end.reset();
    const char held = ForkSharedStringSetPeer::lock(set) ? 'y' : 'n';
    if (::write(write_end.get(), &held, 1) != 1) ::_exit(2);
    ::pause();
    ::_exit(0);
  }
  write_end.reset();
  char held = 0;
  ASSERT_EQ(::read(read_end.get(), &held, 1), 1);
  ASSERT_EQ(held, 'y');
  ::kill(holder, SIGKILL);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);

  // Checked in a child first: one stuck on the lock is ended, where this process would hang.
  ASSERT_TRUE(in_child([&set] {
    set.insert("/after");
    return contains(set, "/before");
  }));
  EXPECT_EQ(set.snapshot(), (Values{"/after", "/before"}));
}

// A full region takes no more, yet each process keeps what it added itself.
TEST(ForkSharedStringSet, FullRegionKeepsTheAddersOwnValues) {
  ForkSharedStringSet set(8);  // "/a" and "/b" fit, with their ends; "/c" does not
  ASSERT_TRUE(in_child([&set] {
    for (const char* value : {"/a", "/b", "/c"}) set.insert(value);
    return set.snapshot() == Values{"/a", "/b", "/c"};
  }));
  set.insert("/parent");
  EXPECT_EQ(set.snapshot(), (Values{"/a", "/b", "/parent"}));
}

}  // namespace
}  // namespace burrowkit::base
