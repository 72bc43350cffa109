// The per-user setup lock and the registry of temporary mount targets, on a private
// state root per test (the real one is shared with every sandbox of this user).
#include "burrowkit/linux_backend/mount_target.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "filesystem_test_support.hpp"

namespace burrowkit::linux_backend {
namespace {

using testing::ok;
using testing::TempTree;
using Kind = LinuxBackendError::Kind;

std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& item : std::filesystem::directory_iterator(directory, ignored)) {
    names.push_back(item.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

struct Registry {
  TempTree tree;
  std::string state = tree.path("state");

  SetupLock lock() const { return ok(SetupLock::acquire_in(state)); }
  std::string entry(const std::string& path) const {
    return state + "/mount-targets/" + mount_target_entry_name(path);
  }
};

TEST(MountTarget, EntryNameIsFnv1aOfThePathBytes) {
  EXPECT_EQ(mount_target_entry_name(""), "cbf29ce484222325");
  EXPECT_EQ(mount_target_entry_name("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(mount_target_entry_name("/w/.git").size(), 16u);
}

TEST(MountTarget, IdentityTextDecoding) {
  struct Case {
    const char* text;
    std::optional<FileIdentity> expected;
  };
  const Case cases[] = {
      {"1:2", FileIdentity{1, 2}},
      {"  +64769:18446744073709551615\n", FileIdentity{64769, 18446744073709551615ULL}},
      {"1:2:3", std::nullopt},
      {"-1:2", std::nullopt},
      {"1:", std::nullopt},
      {"12", std::nullopt},
      {"1 :2", std::nullopt},
      {"1:18446744073709551616", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(FileIdentity::decode(c.text), c.expected) << c.text;
}

TEST(MountTarget, ProcessStartTimeIsField22) {
  const std::string stat = [] {
    std::ifstream in("/proc/self/stat");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  auto start = process_start_time(::getpid());
  ASSERT_TRUE(start);
  EXPECT_EQ(*start, std::stoull(field));
  EXPECT_EQ(process_start_time(0x7ffffff0).error(), ENOENT);
}

TEST(MountTarget, TwoSandboxesShareOneTargetAndTheLastRemovesIt) {
  Registry registry;
  const std::string path = registry.tree.path(".git");
  const std::string entry = registry.entry(path);
  std::optional<SyntheticMountTarget> first;
  std::optional<SyntheticMountTarget> second;
  {
    const SetupLock lock = registry.lock();
    first.emplace(ok(SyntheticMountTarget::create(path, lock)));
  }
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  auto names = names_in(entry);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "identity");
  EXPECT_TRUE(names[1].starts_with("owner-" + std::to_string(::getpid()) + "-"));
  EXPECT_EQ(names[2], "path");
  {
    std::ifstream identity(entry + "/identity");
    std::string text((std::istreambuf_iterator<char>(identity)), {});
    EXPECT_EQ(text, std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino));
    std::ifstream recorded(entry + "/path");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(recorded)), {}), path);
  }
  {
    const SetupLock lock = registry.lock();
    auto joined = ok(SyntheticMountTarget::join(path, lock));
    ASSERT_TRUE(joined);
    second.emplace(std::move(*joined));
  }
  EXPECT_EQ(names_in(entry).size(), 4u);

  ASSERT_TRUE(first->cleanup());
  EXPECT_FALSE(first->active());
  EXPECT_TRUE(exists(path));
  EXPECT_EQ(names_in(entry).size(), 3u);

  ASSERT_TRUE(second->cleanup());
  EXPECT_FALSE(exists(path));
  EXPECT_FALSE(exists(entry));
  // The registry itself stays for the next sandbox.
  EXPECT_TRUE(names_in(registry.state + "/mount-targets").empty());
}

TEST(MountTarget, DroppingAnActiveShareCleansUp) {
  Registry registry;
  const std::string path = registry.tree.path("gone");
  {
    std::optional<SyntheticMountTarget> target;
    {
      const SetupLock lock = registry.lock();
      target.emplace(ok(SyntheticMountTarget::create(path, lock)));
    }
    ASSERT_TRUE(exists(path));
  }
  EXPECT_FALSE(exists(path));
  EXPECT_FALSE(exists(registry.entry(path)));
}

TEST(MountTarget, OwnersThatDiedAreDropped) {
  Registry registry;
  const std::string path = registry.tree.path("target");
  // A process that takes a share and is gone without cleaning up.
  const pid_t child = ::fork();
  if (child == 0) {
    auto lock = SetupLock::acquire_in(registry.state);
    if (!lock) ::_exit(1);
    auto target = SyntheticMountTarget::create(path, *lock);
    ::_exit(target ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(exists(path));
  // An owner whose process id is alive but started at another time is stale too.
  registry.tree.file(registry.entry(path).substr(registry.tree.root().size() + 1) + "/owner-" +
                         std::to_string(::getpid()) + "-999999",
                     std::to_string(::getpid()) + ":1");
  std::optional<SyntheticMountTarget> fresh;
  {
    const SetupLock lock = registry.lock();
    EXPECT_FALSE(ok(SyntheticMountTarget::join(path, lock)));
    EXPECT_EQ(names_in(registry.entry(path)), (std::vector<std::string>{"identity", "path"}));
    // `create` then removes the stale directory and makes a fresh one.
    fresh.emplace(ok(SyntheticMountTarget::create(path, lock)));
  }
  EXPECT_TRUE(exists(path));
  EXPECT_EQ(names_in(registry.entry(path)).size(), 3u);
}

TEST(MountTarget, WrittenTargetIsChangedAndLeftInPlace) {
  Registry registry;
  const std::string path = registry.tree.path("target");
  auto target = [&] {
    const SetupLock lock = registry.lock();
    return ok(SyntheticMountTarget::create(path, lock));
  }();
  registry.tree.file("target/dropped");
  auto failed = target.cleanup();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Kind::SyntheticMountTargetChanged);
  EXPECT_EQ(failed.error().message(),
            "temporary Bubblewrap mount target changed before cleanup: \"" + path + "\"");
  EXPECT_TRUE(target.active());
  EXPECT_TRUE(exists(path + "/dropped"));
  EXPECT_TRUE(exists(registry.entry(path) + "/identity"));
  // Once emptied, a retry succeeds.
  ::unlink((path + "/dropped").c_str());
  EXPECT_TRUE(target.cleanup());
  EXPECT_FALSE(exists(path));
}

TEST(MountTarget, EntryNamingAnotherPathIsChanged) {
  // What a hash collision looks like: the entry's "path" file names someone else.
  Registry registry;
  const std::string path = registry.tree.path("target");
  for (const std::string& dir :
       {registry.state, registry.state + "/mount-targets", registry.entry(path)}) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  }
  std::ofstream(registry.entry(path) + "/path") << "/elsewhere";
  const SetupLock lock = registry.lock();
  auto created = SyntheticMountTarget::create(path, lock);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), Kind::SyntheticMountTargetChanged);
  auto joined = SyntheticMountTarget::join(path, lock);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind(), Kind::SyntheticMountTargetChanged);
  EXPECT_FALSE(exists(path));
}

TEST(MountTarget, ExistingPathCannotBeCreated) {
  Registry registry;
  const std::string path = registry.tree.dir("already");
  const SetupLock lock = registry.lock();
  auto created = SyntheticMountTarget::create(path, lock);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "temporary Bubblewrap mount target failed at \"" + path +
                                           "\": File exists (os error 17)");
  EXPECT_FALSE(exists(registry.entry(path)));
}

TEST(MountTarget, CreatedPathsAreRemovedWhileStillEmpty) {
  Registry registry;
  const std::string dir = registry.tree.path("made");
  const std::string file = registry.tree.path("made/secret");
  std::vector<SyntheticMountTarget> first;
  {
    const SetupLock lock = registry.lock();
    first.push_back(
        ok(SyntheticMountTarget::register_created(dir, MountTargetKind::CreatedDirectory, lock)));
    first.push_back(
        ok(SyntheticMountTarget::register_created(file, MountTargetKind::CreatedFile, lock)));
  }
  // What Bubblewrap does at launch.
  registry.tree.file("made/secret");
  // A second sandbox finds the file and shares it and the directory above it.
  std::vector<SyntheticMountTarget> second;
  {
    const SetupLock lock = registry.lock();
    for (const std::string& path : {file, dir}) {
      auto joined = ok(SyntheticMountTarget::join(path, lock));
      ASSERT_TRUE(joined) << path;
      second.push_back(std::move(*joined));
    }
    EXPECT_EQ(second[0].kind(), MountTargetKind::CreatedFile);
    EXPECT_EQ(second[1].kind(), MountTargetKind::CreatedDirectory);
  }
  // The first sandbox ends, last created first: both stay for the second one.
  for (auto it = first.rbegin(); it != first.rend(); ++it) EXPECT_TRUE(it->cleanup());
  EXPECT_TRUE(exists(file));
  for (SyntheticMountTarget& share : second) EXPECT_TRUE(share.cleanup());
  EXPECT_FALSE(exists(dir));
  EXPECT_TRUE(names_in(registry.state + "/mount-targets").empty());
}

TEST(MountTarget, CreatedPathThatHoldsSomethingStays) {
  Registry registry;
  const std::string dir = registry.tree.path("made");
  const std::string file = registry.tree.path("secret");
  std::vector<SyntheticMountTarget> shares;
  {
    const SetupLock lock = registry.lock();
    shares.push_back(
        ok(SyntheticMountTarget::register_created(dir, MountTargetKind::CreatedDirectory, lock)));
    shares.push_back(
        ok(SyntheticMountTarget::register_created(file, MountTargetKind::CreatedFile, lock)));
  }
  // Written to after Bubblewrap made them: no longer only what it made.
  registry.tree.file("made/user-data", "kept");
  registry.tree.file("secret", "not empty");
  for (auto it = shares.rbegin(); it != shares.rend(); ++it) EXPECT_TRUE(it->cleanup());
  EXPECT_TRUE(exists(dir + "/user-data"));
  EXPECT_TRUE(exists(file));
  EXPECT_TRUE(names_in(registry.state + "/mount-targets").empty());
}

TEST(MountTarget, CreatedPathThatWasNeverMade) {
  // Bubblewrap never got there (a launch that failed early): nothing to remove.
  Registry registry;
  const std::string file = registry.tree.path("secret");
  auto share = [&] {
    const SetupLock lock = registry.lock();
    return ok(SyntheticMountTarget::register_created(file, MountTargetKind::CreatedFile, lock));
  }();
  EXPECT_TRUE(share.cleanup());
  EXPECT_FALSE(exists(file));
  EXPECT_FALSE(exists(registry.entry(file)));
}

TEST(SetupLock, TimesOutWhileAnotherHolderKeepsIt) {
  Registry registry;
  const SetupLock held = registry.lock();
  // flock belongs to the open file, so a second open in this process contends.
  auto second = SetupLock::acquire_in(registry.state, std::chrono::milliseconds(50));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), Kind::SetupLockTimeout);
  EXPECT_EQ(second.error().message(), "timed out acquiring Linux sandbox setup lock \"" +
                                          registry.state + "/setup.lock\" after 50 ms");
  EXPECT_EQ(kSetupLockTimeout.count(), 15000);
}

TEST(SetupLock, UnsafeStateRootsAndLockFiles) {
  TempTree tree;
  const std::string open_root = tree.dir("open");
  ::chmod(open_root.c_str(), 0755);
  const std::string link_root = tree.link("link", tree.dir("real"));
  const std::string bad_lock_root = tree.dir("bad-lock");
  ::chmod(bad_lock_root.c_str(), 0700);
  tree.file("bad-lock/setup.lock");
  ::chmod((bad_lock_root + "/setup.lock").c_str(), 0640);
  const std::string dir_lock_root = tree.dir("dir-lock");
  ::chmod(dir_lock_root.c_str(), 0700);
  tree.dir("dir-lock/setup.lock");
  // Another user's private directory: /root when we are not root, a directory given
  // away when we are.
  std::string foreign = "/root";
  if (::geteuid() == 0) {
    foreign = tree.dir("foreign");
    ::chmod(foreign.c_str(), 0700);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  const std::pair<std::string, std::string> cases[] = {
      {open_root, open_root},
      {link_root, link_root},
      {foreign, foreign},
      {bad_lock_root, bad_lock_root + "/setup.lock"},
  };
  for (const auto& [root, named] : cases) {
    auto lock = SetupLock::acquire_in(root);
    ASSERT_FALSE(lock) << root;
    EXPECT_EQ(lock.error().message(), "Linux sandbox setup lock is unsafe: \"" + named + "\"");
  }
  auto directory_lock = SetupLock::acquire_in(dir_lock_root);
  ASSERT_FALSE(directory_lock);
  EXPECT_EQ(directory_lock.error().kind(), Kind::SetupLockFailed);
}

TEST(SetupLock, DefaultStateRootIsUnderSlashTmp) {
  EXPECT_EQ(default_state_root(), "/tmp/.burrowkit-linux-" + std::to_string(::geteuid()));
  auto lock = ok(SetupLock::acquire());
  struct stat info {};
  ASSERT_EQ(::lstat(default_state_root().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace burrowkit::linux_backend
