// Every test of this binary must leave nothing behind in the test process: no open
// descriptor and no process (running or unreaped). The test process adopts orphaned
// descendants, so a grandchild left running is seen here too.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <sstream>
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

// A process may end between listing /proc and reading its stat file; such a read gives
// an empty text rather than an error.
std::string read_stat(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[512];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return text;
}

// Our children by process id, zombies included, read from /proc without reaping any.
std::set<std::string> child_processes() {
  std::set<std::string> found;
  const std::string self = std::to_string(::getpid());
  DIR* listing = ::opendir("/proc");
  if (listing == nullptr) return found;
  while (const struct dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = read_stat("/proc/" + name + "/stat");
    const std::size_t paren = text.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(text.substr(paren + 1));
    std::string state;
    std::string parent;
    fields >> state >> parent;
    if (parent == self) found.insert(name);
  }
  ::closedir(listing);
  return found;
}

class LeftoverCheck : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    before_ = open_descriptors();
    children_before_ = child_processes();
  }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    EXPECT_EQ(open_descriptors(), before_) << info.name() << " left descriptors open";
    if (!kProcessChecked.contains(info.test_suite_name())) return;
    // A sandbox's inner processes end just after Bubblewrap, and as the adopter of
    // orphans this process reaps them: give them a moment.
    std::set<std::string> left;
    for (int attempt = 0; attempt < 200; ++attempt) {
      left.clear();
      for (const std::string& pid : child_processes()) {
        if (children_before_.contains(pid)) continue;
        if (::waitpid(std::stoi(pid), nullptr, WNOHANG) <= 0) left.insert(pid);
      }
      if (left.empty()) break;
      ::usleep(10000);
    }
    EXPECT_TRUE(left.empty()) << info.name() << " left " << left.size() << " process(es) behind";
  }
  // The suites that start sandboxes, commands or monitors.
  inline static const std::set<std::string> kProcessChecked = {
      "DenyGlob",         "MountTarget",  "SetupLock",  "FilesystemPlan",         "FilesystemView",
      "ProtectedMonitor", "ProcessSpawn", "LinuxChild", "LaunchBeforeBubblewrap", "Launch"};
  std::set<std::string> before_;
  std::set<std::string> children_before_;
};

const bool registered = [] {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::testing::UnitTest::GetInstance()->listeners().Append(new LeftoverCheck);
  return true;
}();

}  // namespace
