// Every test of this binary must leave nothing behind in the test process: no open
// descriptor and no child process (running or unreaped) that it did not start with.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <set>
#include <string>

namespace {

std::set<std::string> open_descriptors() {
  std::set<std::string> found;
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return found;
  const std::string own = std::to_string(::dirfd(listing));
  while (const struct dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && name != own) found.insert(name);
  }
  ::closedir(listing);
  return found;
}

class LeftoverCheck : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { before_ = open_descriptors(); }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    EXPECT_EQ(open_descriptors(), before_) << info.name() << " left descriptors open";
    errno = 0;
    const pid_t child = ::waitpid(-1, nullptr, WNOHANG);
    EXPECT_TRUE(child == -1 && errno == ECHILD) << info.name() << " left a child process";
  }
  std::set<std::string> before_;
};

const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new LeftoverCheck);
  return true;
}();

}  // namespace
