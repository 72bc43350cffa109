// The protected-path monitor against real directories on the host.
#include "burrowkit/linux_backend/protected_monitor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "filesystem_test_support.hpp"

namespace burrowkit::linux_backend {
namespace {

using testing::exists;
using testing::ok;
using testing::TempTree;
using Kind = LinuxBackendError::Kind;
using namespace std::chrono_literals;

// Polls the monitor the way a running child does, for at most 2 s.
std::expected<void, LinuxBackendError> first_report(ProtectedCreateMonitor& monitor) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto health = monitor.check_health(); !health) return health;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

TEST(ProtectedMonitor, CreatedDirectoryIsRemovedWithItsContents) {
  TempTree tree;
  const std::string git = tree.dir("ws") + "/.git";
  auto monitor = ok(ProtectedCreateMonitor::start({git}));
  // The thread carries its name, cut to the 15 bytes Linux keeps.
  bool named = false;
  for (int attempt = 0; attempt < 200 && !named; ++attempt) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      named = named || name == "burrowkit-prote";
    }
    if (!named) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(named);
  // A filled directory appears at once (the monitor is quick enough to remove one
  // that is filled step by step between the steps).
  tree.file("staging/objects/aa/blob", "data");
  ASSERT_EQ(::rename(tree.path("staging").c_str(), git.c_str()), 0);
  auto report = first_report(monitor);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind(), Kind::ProtectedPathCreated);
  EXPECT_EQ(report.error().message(), "sandboxed command created protected path \"" + git + "\"");
  monitor.request_stop();
  EXPECT_TRUE(monitor.finish());
  EXPECT_FALSE(exists(git));
  // Nothing is left under a temporary name either.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tree.path("ws")), {}), 0);
}

TEST(ProtectedMonitor, CreatedLinkIsRemovedAndItsTargetKept) {
  TempTree tree;
  const std::string target = tree.file("elsewhere/file", "keep");
  const std::string git = tree.dir("ws") + "/.git";
  auto monitor = ok(ProtectedCreateMonitor::start({git}));
  std::filesystem::create_directory_symlink(tree.path("elsewhere"), git);
  auto report = first_report(monitor);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind(), Kind::ProtectedPathCreated);
  monitor.request_stop();
  EXPECT_TRUE(monitor.finish());
  EXPECT_FALSE(exists(git));
  EXPECT_TRUE(exists(target));
}

TEST(ProtectedMonitor, RemovalNeverFollowsALinkPutInWhileItRuns) {
  // The command may still write while its directory is removed: a directory swapped for a
  // link to the host's files meanwhile is removed as the link.
  TempTree tree;
  const std::string outside = tree.file("outside/keep", "host");
  const std::string ws = tree.dir("ws");
  const std::string git = ws + "/.git";
  constexpr int kDirectories = 300;
  for (int i = 0; i < kDirectories; ++i) {
    tree.file("staging/d" + std::to_string(i) + "/f", "x");
    std::filesystem::create_directory_symlink(tree.path("outside"),
                                              tree.path("staging/l" + std::to_string(i)));
  }
  auto monitor = ok(ProtectedCreateMonitor::start({git}));
  std::atomic<bool> done = false;
  // Swaps each directory with its link wherever the tree lies now, for as long as it runs.
  std::thread swapper([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      for (const auto& entry : std::filesystem::directory_iterator(ws)) {
        const std::string place = entry.path();
        for (int i = 0; i < kDirectories; ++i) {
          const std::string index = std::to_string(i);
          (void)::renameat2(AT_FDCWD, (place + "/d" + index).c_str(), AT_FDCWD,
                            (place + "/l" + index).c_str(), RENAME_EXCHANGE);
        }
      }
    }
  });
  ASSERT_EQ(::rename(tree.path("staging").c_str(), git.c_str()), 0);
  (void)first_report(monitor);
  monitor.request_stop();
  (void)monitor.finish();
  done = true;
  swapper.join();
  EXPECT_TRUE(exists(outside));
}

TEST(ProtectedMonitor, PathPresentAtLaunchStartsNothing) {
  TempTree tree;
  const std::string git = tree.dir("ws/.git");
  auto monitor = ProtectedCreateMonitor::start({git});
  ASSERT_FALSE(monitor);
  EXPECT_EQ(monitor.error().message(),
            "protected path appeared before Linux sandbox launch: \"" + git + "\"");
  EXPECT_TRUE(exists(git));
}

// Waits, for at most 2 s, until `path` is gone.
bool removed_soon(const std::string& path) {
  for (int attempt = 0; attempt < 400 && exists(path); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !exists(path);
}

TEST(ProtectedMonitor, FailedScanIsReportedAndTheWatchGoesOn) {
  TempTree tree;
  const std::string git = tree.path("gone/.git");
  auto monitor = ok(ProtectedCreateMonitor::start({git}));
  auto report = first_report(monitor);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "protected-path monitor failed at \"" + git +
                                          "\": No such file or directory (os error 2)");
  // Once the parent is there, a path created in it is removed as before.
  tree.dir("gone/.git");
  EXPECT_TRUE(removed_soon(git));
  monitor.request_stop();
  (void)monitor.finish();
}

// A command that swaps two directories under the protected name makes a scan find a
// different directory there than the one it opened; that must not end the watch, or
// the directory in place when the swapping stops would stay.
TEST(ProtectedMonitor, SwappingUnderTheNameDoesNotEndTheWatch) {
  TempTree tree;
  const std::string git = tree.dir("ws") + "/.git";
  const std::string other = tree.path("ws/other");
  auto monitor = ok(ProtectedCreateMonitor::start({git}));
  const auto until = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < until) {
    if (::renameat2(AT_FDCWD, other.c_str(), AT_FDCWD, git.c_str(), RENAME_EXCHANGE) != 0) {
      // The watch took one of them away.
      ::mkdir(git.c_str(), 0700);
      ::mkdir(other.c_str(), 0700);
    }
  }
  ::mkdir(git.c_str(), 0700);
  EXPECT_TRUE(removed_soon(git));
  auto report = monitor.check_health();
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().kind() == Kind::ProtectedPathCreated ||
              report.error().kind() == Kind::ProtectedPathChanged)
      << report.error().message();
  monitor.request_stop();
  (void)monitor.finish();
}

// Contents the watch may not remove (a directory without write access, for a host that
// is not root) leave the created path reported as created, not as a failed removal, and
// the watch going on.
TEST(ProtectedMonitor, ContentsThatCannotBeRemovedStillReportTheCreation) {
  TempTree tree;
  const std::string ws = tree.dir("ws");
  const std::string git = ws + "/.git";
  const std::string locked = tree.dir("staging/locked");
  tree.file("staging/locked/file", "kept");
  ::chmod(locked.c_str(), 0555);
  testing::without_capabilities([&] {
    auto monitor = ok(ProtectedCreateMonitor::start({git}));
    ASSERT_EQ(::rename(tree.path("staging").c_str(), git.c_str()), 0);
    auto report = first_report(monitor);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().kind(), Kind::ProtectedPathCreated);
    ASSERT_EQ(::mkdir(git.c_str(), 0700), 0);
    EXPECT_TRUE(removed_soon(git));
    monitor.request_stop();
    (void)monitor.finish();
  });
}

bool readable(int fd, std::chrono::milliseconds within) {
  pollfd event{fd, POLLIN, 0};
  return ::poll(&event, 1, static_cast<int>(within.count())) == 1;
}

// Every report turns the descriptor readable, before any check has asked for it; the
// control: nothing to report leaves it quiet.
TEST(ProtectedMonitor, ReportsAreSignalledOnTheEventDescriptor) {
  struct Case {
    const char* name;
    bool create;          // the protected path is created once the monitor runs
    bool missing_parent;  // its parent does not exist: the first scan fails
    std::optional<Kind> report;
  };
  const Case cases[] = {
      {"nothing happens", false, false, std::nullopt},
      {"path created", true, false, Kind::ProtectedPathCreated},
      {"scan failed", false, true, Kind::ProtectedPathMonitorFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const std::string parent = c.missing_parent ? tree.path("gone") : tree.dir("ws");
    const std::string git = parent + "/.git";
    auto monitor = ok(ProtectedCreateMonitor::start({git}));
    const int event = monitor.event_descriptor();
    ASSERT_GE(event, 0);
    if (c.create) {
      EXPECT_FALSE(readable(event, 50ms));
      ASSERT_EQ(::mkdir(git.c_str(), 0700), 0);
    }
    if (!c.report) {
      EXPECT_FALSE(readable(event, 150ms));
      EXPECT_TRUE(monitor.check_health());
      continue;
    }
    ASSERT_TRUE(readable(event, 2000ms));
    auto health = monitor.check_health();
    ASSERT_FALSE(health);
    EXPECT_EQ(health.error().kind(), *c.report);
  }
}

TEST(ProtectedMonitor, WorksWithoutInotify) {
  // A parent we may not list cannot be watched, so the monitor falls back to looking
  // every millisecond; removal needs no listing of the parent.
  TempTree tree;
  const std::string ws = tree.dir("ws");
  const std::string git = ws + "/.git";
  ::chmod(ws.c_str(), 0333);
  testing::without_capabilities([&] {
    auto monitor = ok(ProtectedCreateMonitor::start({git}));
    ASSERT_EQ(::mkdir(git.c_str(), 0700), 0);
    auto report = first_report(monitor);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().kind(), Kind::ProtectedPathCreated);
  });
  EXPECT_FALSE(exists(git));
}

TEST(ProtectedMonitor, StopMakesOneLastScan) {
  TempTree tree;
  const std::string git = tree.dir("ws") + "/.git";
  auto monitor = ok(ProtectedCreateMonitor::start({git}));
  monitor.request_stop();
  // Whatever the thread sees last is still removed and reported, or it was gone.
  ::mkdir(git.c_str(), 0700);
  auto finished = monitor.finish();
  if (!finished) {
    EXPECT_EQ(finished.error().kind(), Kind::ProtectedPathCreated);
  }
  EXPECT_EQ(exists(git), finished.has_value());
  ::rmdir(git.c_str());
}

TEST(ProtectedMonitor, RemovalRefusesMalformedPaths) {
  struct Case {
    const char* path;
    const char* reason;
  };
  const Case cases[] = {
      {"/", "protected path has no parent directory"},
      {"relative/.git", "protected path parent must be absolute"},
      {"/tmp/..", "protected path has no final component"},
      {"/tmp/../tmp/.git", "protected path parent is not normalized"},
  };
  for (const Case& c : cases) {
    auto removed = remove_if_created(c.path);
    ASSERT_FALSE(removed) << c.path;
    EXPECT_EQ(removed.error().message(),
              "protected-path monitor failed at \"" + std::string(c.path) + "\": " + c.reason);
  }
  // A parent reached through a link is refused, not followed.
  TempTree tree;
  tree.dir("real/.git");
  tree.link("link", tree.path("real"));
  auto through_link = remove_if_created(tree.path("link/.git"));
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().kind(), Kind::ProtectedPathMonitorFailed);
  EXPECT_TRUE(exists(tree.path("real/.git")));
}

}  // namespace
}  // namespace burrowkit::linux_backend
