// The host's device nodes and kernel entries in a root host's sandbox: which of them the
// launch covers, and how. Launches show the covered view (launch_sandbox_test.cpp).
#include "burrowkit/linux_backend/host_nodes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "burrowkit/base/unique_fd.hpp"

namespace burrowkit::linux_backend {
namespace {

TEST(CoverSteps, CoverTheNodesThenEachEntry) {
  using Kind = CoverStep::Kind;
  const GlobalProcEntry entries[] = {
      {"meminfo", false},   // an ordinary table: read-only
      {"sys", true},        // a directory: its whole tree
      {"slabinfo", false},  // root-only: a mask no one may open
      {"keys", true},       // a root-only name that is a directory: an empty one
  };
  EXPECT_EQ(cover_steps(entries), (std::vector<CoverStep>{
                                      {Kind::ReadOnly, "/dev/null"},
                                      {Kind::ReadOnly, "/dev/zero"},
                                      {Kind::ReadOnly, "/dev/full"},
                                      {Kind::ReadOnly, "/dev/random"},
                                      {Kind::ReadOnly, "/dev/urandom"},
                                      {Kind::ReadOnly, "/dev/tty"},
                                      {Kind::ReadOnly, "/dev/console"},
                                      {Kind::BindReadOnly, "/proc/meminfo"},
                                      {Kind::BindReadOnly, "/proc/sys"},
                                      {Kind::MaskFile, "/proc/slabinfo"},
                                      {Kind::MaskDirectory, "/proc/keys"},
                                  }));
}

TEST(GlobalProcEntries, AreEveryEntryOfTheKernelAndNoProcess) {
  // The listing stops at the first process; a full one must find nothing more.
  std::vector<GlobalProcEntry> listed;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); }) ||
        entry.is_symlink()) {
      continue;
    }
    listed.push_back({name, entry.is_directory()});
  }
  std::sort(listed.begin(), listed.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  const std::vector<GlobalProcEntry> entries = global_proc_entries();
  EXPECT_EQ(entries, listed);
  EXPECT_NE(std::find(entries.begin(), entries.end(), GlobalProcEntry{"meminfo", false}),
            entries.end());
  EXPECT_NE(std::find(entries.begin(), entries.end(), GlobalProcEntry{"sys", true}), entries.end());
}

TEST(CoverHostFiles, RefusesOurOwnNamespace) {
  // Covering our own namespace would cover the host's files for the host. No steps, so a
  // broken check changes nothing here either.
  base::UniqueFd ours(::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(ours);
  const std::string prefix = "failed to make the host's own files read-only in the Linux sandbox: ";
  auto refused = cover_host_files(ours.get(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), LinuxBackendError::Kind::HostFilesCoverFailed);
  EXPECT_EQ(refused.error().message(),
            prefix +
                "cannot cover files in the host's own mount namespace: Invalid argument (os "
                "error 22)");
  auto closed = cover_host_files(-1, {});
  ASSERT_FALSE(closed);
  EXPECT_EQ(
      closed.error().message(),
      prefix + "cannot inspect the sandbox's mount namespace: Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace burrowkit::linux_backend
