// The per-user setup lock and the registry of temporary mount targets, on a private
// state root per test (the real one is shared with every sandbox of this user).
#include "burrowkit/linux_backend/mount_target.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "filesystem_test_support.hpp"

namespace burrowkit::linux_backend {
namespace {

using testing::exists;
using testing::ok;
using testing::TempTree;
using testing::without_capabilities;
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

// What must stay as it was: kind, mode, owner, and a link's target, a file's bytes or a
// directory's names.
std::string describe(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "missing";
  std::string text = std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + ":" +
                     std::to_string(info.st_gid) + " ";
  if (S_ISLNK(info.st_mode)) {
    text += std::filesystem::read_symlink(path).string();
  } else if (S_ISREG(info.st_mode)) {
    std::ifstream in(path);
    text += std::string(std::istreambuf_iterator<char>(in), {});
  } else if (S_ISDIR(info.st_mode)) {
    for (const std::string& name : names_in(path)) text += name + "/";
  }
  return text;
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
  // The owner names this process's mark, which it keeps locked while it owns anything.
  ASSERT_TRUE(names[1].starts_with("owner-"));
  const std::string mark = names[1].substr(6, 16);
  EXPECT_EQ(names[1].substr(22, 1), "-");
  EXPECT_EQ(names_in(registry.state + "/owners"), std::vector<std::string>{mark});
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
  // The registry itself stays for the next sandbox; the mark goes with the last share.
  EXPECT_TRUE(names_in(registry.state + "/mount-targets").empty());
  EXPECT_TRUE(names_in(registry.state + "/owners").empty());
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

TEST(MountTarget, ATeardownGivesUpItsSharesTogether) {
  Registry registry;
  const std::vector<std::string> paths = {registry.tree.path("a"), registry.tree.path("b"),
                                          registry.tree.path("c")};
  std::vector<SyntheticMountTarget> targets;
  std::optional<SyntheticMountTarget> other;
  {
    const SetupLock lock = registry.lock();
    for (const std::string& path : paths) {
      targets.push_back(ok(SyntheticMountTarget::create(path, lock)));
    }
    // Another sandbox shares the last one.
    auto joined = ok(SyntheticMountTarget::join(paths[2], lock));
    ASSERT_TRUE(joined);
    other.emplace(std::move(*joined));
  }
  // The host wrote into the middle one: it is the host's now.
  std::ofstream(paths[1] + "/kept") << "host";

  // No lock to be had: every share stays, in its order, for a retry.
  ASSERT_EQ(::chmod(registry.state.c_str(), 0755), 0);
  auto refused = SyntheticMountTarget::cleanup_all(targets);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Linux sandbox setup lock is unsafe: \"" + registry.state + "\"");
  ASSERT_EQ(targets.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(targets[i].path(), paths[i]);
    EXPECT_TRUE(targets[i].active());
    EXPECT_TRUE(exists(paths[i]));
  }

  ASSERT_EQ(::chmod(registry.state.c_str(), 0700), 0);
  ASSERT_TRUE(SyntheticMountTarget::cleanup_all(targets));
  EXPECT_TRUE(targets.empty());
  EXPECT_FALSE(exists(paths[0]));
  EXPECT_FALSE(exists(registry.entry(paths[0])));
  EXPECT_TRUE(exists(paths[1] + "/kept"));
  EXPECT_FALSE(exists(registry.entry(paths[1])));
  // The other sandbox's share keeps the last one until it ends too.
  EXPECT_TRUE(exists(paths[2]));
  ASSERT_TRUE(other->cleanup());
  EXPECT_FALSE(exists(paths[2]));
  EXPECT_TRUE(names_in(registry.state + "/mount-targets").empty());
}

// Runs `take` in a child process that then ends without cleaning up, as a host killed
// while its command ran; returns once the child is reaped (a zombie still counts as alive).
void in_a_process_that_dies(const std::function<bool(std::vector<SyntheticMountTarget>&)>& take) {
  const pid_t child = ::fork();
  if (child == 0) {
    std::vector<SyntheticMountTarget> held;
    ::_exit(take(held) ? 0 : 1);  // `held` still active
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
}

TEST(MountTarget, TargetsWhoseOwnersDiedGoWhenTheLockIsNextTaken) {
  Registry registry;
  // Placeholders a launch leaves: a directory it made, and a mask file Bubblewrap made
  // below a directory it also made.
  const std::string git = registry.tree.path("w/.git");
  const std::string made = registry.tree.path("w/made");
  const std::string mask = registry.tree.path("w/made/secret");
  // Left by a dead owner but changed since: they stay on the host.
  const std::string written = registry.tree.path("w/written");
  const std::string replaced = registry.tree.path("w/replaced");
  const std::string reused = registry.tree.path("w/reused");
  registry.tree.dir("w");
  in_a_process_that_dies([&](std::vector<SyntheticMountTarget>& held) {
    auto lock = SetupLock::acquire_in(registry.state);
    if (!lock) return false;
    for (const std::string& path : {git, written, replaced, reused}) {
      auto target = SyntheticMountTarget::create(path, *lock);
      if (!target) return false;
      held.push_back(std::move(*target));
    }
    for (const auto& [path, kind] : {std::pair{made, MountTargetKind::CreatedDirectory},
                                     std::pair{mask, MountTargetKind::CreatedFile}}) {
      auto target = SyntheticMountTarget::register_created(path, kind, *lock);
      if (!target) return false;
      held.push_back(std::move(*target));
    }
    // What Bubblewrap makes, seen by the launch before its command runs.
    registry.tree.file("w/made/secret");
    record_made_placeholders(held);
    return true;
  });
  registry.tree.file("w/written/HEAD", "ref: refs/heads/main\n");
  // Another directory in its place (made first, so its inode differs).
  registry.tree.dir("w/replacement");
  ASSERT_EQ(::rmdir(replaced.c_str()), 0);
  ASSERT_EQ(::rename(registry.tree.path("w/replacement").c_str(), replaced.c_str()), 0);
  // Owned by an earlier build's record (a process id and start time) written before the
  // system started: whatever that id names now, its writer has ended.
  const std::string reused_entry = registry.entry(reused);
  for (const std::string& name : names_in(reused_entry)) {
    if (name.starts_with("owner-")) ::unlink((reused_entry + "/" + name).c_str());
  }
  const std::string earlier =
      registry.tree.file(reused_entry.substr(registry.tree.root().size() + 1) + "/owner-" +
                             std::to_string(::getpid()) + "-999999",
                         std::to_string(::getpid()) + ":1");
  const struct timespec long_ago[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, earlier.c_str(), long_ago, 0), 0);
  for (const std::string& path : {git, made, mask, reused}) {
    ASSERT_TRUE(exists(path)) << path;
    ASSERT_TRUE(exists(registry.entry(path))) << path;
  }

  (void)registry.lock();
  for (const std::string& path : {git, made, mask, reused}) {
    EXPECT_FALSE(exists(path)) << path;
    EXPECT_FALSE(exists(registry.entry(path))) << path;
  }
  // Changed since: they stay, and nothing records them any more.
  EXPECT_TRUE(exists(written + "/HEAD"));
  EXPECT_TRUE(exists(replaced));
  EXPECT_TRUE(names_in(registry.state + "/mount-targets").empty());
  // So did the dead process's mark.
  EXPECT_TRUE(names_in(registry.state + "/owners").empty());
  // A later launch that needs the path again makes it afresh.
  auto fresh = [&] {
    const SetupLock lock = registry.lock();
    return ok(SyntheticMountTarget::create(git, lock));
  }();
  EXPECT_EQ(names_in(registry.entry(git)).size(), 3u);
  EXPECT_TRUE(fresh.cleanup());
  EXPECT_FALSE(exists(git));
}

TEST(MountTarget, TargetsOfLiveOwnersStay) {
  Registry registry;
  const std::string shared = registry.tree.path("shared");
  const std::string created = registry.tree.path("created");
  std::vector<SyntheticMountTarget> ours;
  {
    const SetupLock lock = registry.lock();
    ours.push_back(ok(SyntheticMountTarget::create(shared, lock)));
    ours.push_back(
        ok(SyntheticMountTarget::register_created(created, MountTargetKind::CreatedFile, lock)));
  }
  registry.tree.file("created");
  record_made_placeholders(ours);
  // A share whose owner then died does not take the target from its live owner.
  in_a_process_that_dies([&](std::vector<SyntheticMountTarget>& held) {
    auto lock = SetupLock::acquire_in(registry.state);
    if (!lock) return false;
    auto joined = SyntheticMountTarget::join(shared, *lock);
    if (!joined || !*joined) return false;
    held.push_back(std::move(**joined));
    return true;
  });
  EXPECT_EQ(names_in(registry.entry(shared)).size(), 4u);
  {
    const SetupLock lock = registry.lock();
    EXPECT_TRUE(exists(shared));
    EXPECT_TRUE(exists(created));
    EXPECT_EQ(names_in(registry.entry(shared)).size(), 3u);
    // Its path, kind, identity and owner.
    EXPECT_EQ(names_in(registry.entry(created)).size(), 4u);
  }
  for (SyntheticMountTarget& share : ours) EXPECT_TRUE(share.cleanup());
  EXPECT_FALSE(exists(shared));
  EXPECT_FALSE(exists(created));
  EXPECT_TRUE(names_in(registry.state + "/mount-targets").empty());
}

// A sweep that saw a mask file's owner alive and the directory above it abandoned (the
// owner died between the two looks) leaves the directory and its record for the next
// sweep, which removes both once the file is gone.
TEST(MountTarget, DirectoryAboveAPathStillOwnedWaitsForTheNextSweep) {
  Registry registry;
  const std::string made = registry.tree.path("w/conf");
  const std::string mask = registry.tree.path("w/conf/token");
  registry.tree.dir("w");
  std::vector<SyntheticMountTarget> live;
  {
    const SetupLock lock = registry.lock();
    live.push_back(
        ok(SyntheticMountTarget::register_created(mask, MountTargetKind::CreatedFile, lock)));
  }
  in_a_process_that_dies([&](std::vector<SyntheticMountTarget>& held) {
    auto lock = SetupLock::acquire_in(registry.state);
    if (!lock) return false;
    auto target =
        SyntheticMountTarget::register_created(made, MountTargetKind::CreatedDirectory, *lock);
    if (!target) return false;
    held.push_back(std::move(*target));
    registry.tree.dir("w/conf");
    record_made_placeholders(held);
    return true;
  });
  registry.tree.file("w/conf/token");
  record_made_placeholders(live);
  {
    const SetupLock lock = registry.lock();
    for (const std::string& path : {made, mask}) {
      EXPECT_TRUE(exists(path)) << path;
      EXPECT_TRUE(exists(registry.entry(path))) << path;
    }
  }
  ASSERT_TRUE(live.front().cleanup());
  EXPECT_FALSE(exists(mask));
  (void)registry.lock();
  EXPECT_FALSE(exists(made));
  EXPECT_TRUE(names_in(registry.state + "/mount-targets").empty());
}

// A placeholder lies where the host works: a person or a tool may write into it, move a
// directory of theirs over it (as a checkout or an editor's save does), put a file there or
// remove it while sandboxes use it. What the host changed is its own: it stays as the host
// left it, no share's cleanup fails over it, the registry forgets it, and a later launch
// over the same path neither trips on it nor is refused.
TEST(MountTarget, PlaceholderTheHostChangedIsLeftToIt) {
  struct Case {
    const char* name;
    std::function<void(const TempTree&, const std::string&)> change;
    bool left;  // something stays at the path
  };
  const Case cases[] = {
      {"written into",
       [](const TempTree& tree, const std::string&) { tree.file("w/rop/f", "host\n"); }, true},
      {"a directory moved over it",
       [](const TempTree& tree, const std::string& path) {
         tree.file("rop.real/f", "host\n");
         ASSERT_EQ(::rename(tree.path("rop.real").c_str(), path.c_str()), 0);
       },
       true},
      {"a file in its place",
       [](const TempTree& tree, const std::string& path) {
         ASSERT_EQ(::rmdir(path.c_str()), 0);
         tree.file("w/rop", "host\n");
       },
       true},
      {"removed", [](const TempTree&, const std::string& path) { ::rmdir(path.c_str()); }, false},
  };
  for (const Case& c : cases) {
    for (const bool shared : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (shared ? ", shared" : ""));
      Registry registry;
      registry.tree.dir("w");
      const std::string path = registry.tree.path("w/rop");
      std::vector<SyntheticMountTarget> shares;
      {
        const SetupLock lock = registry.lock();
        shares.push_back(ok(SyntheticMountTarget::create(path, lock)));
        if (shared) shares.push_back(std::move(*ok(SyntheticMountTarget::join(path, lock))));
      }
      c.change(registry.tree, path);
      const std::string before = describe(path);
      // A launch meanwhile: it shares what is still the placeholder, finds the host's own
      // where the placeholder was, and makes a new one where there is none.
      std::optional<SyntheticMountTarget> later;
      {
        const SetupLock lock = registry.lock();
        if (exists(path)) {
          auto joined = ok(SyntheticMountTarget::join(path, lock));
          if (joined) later.emplace(std::move(*joined));
          EXPECT_EQ(joined.has_value(), std::string(c.name) == "written into");
        } else {
          later.emplace(ok(SyntheticMountTarget::create(path, lock)));
        }
      }
      for (SyntheticMountTarget& share : shares) {
        auto cleaned = share.cleanup();
        EXPECT_TRUE(cleaned) << cleaned.error().message();
        EXPECT_FALSE(share.active());
      }
      if (c.left) {
        EXPECT_EQ(describe(path), before);
      }
      if (later) {
        EXPECT_TRUE(later->cleanup());
      }
      // The host's stays; a placeholder made for the later launch goes with it.
      EXPECT_EQ(exists(path), c.left);
      if (c.left) {
        EXPECT_EQ(describe(path), before);
      }
      EXPECT_TRUE(names_in(registry.state + "/mount-targets").empty());
      EXPECT_TRUE(names_in(registry.state + "/owners").empty());
    }
  }
}

// A placeholder the host removed while its owner lives is made anew for a later launch;
// the new one is the entry's, and whichever share is given up last removes it.
TEST(MountTarget, NewPlaceholderForARemovedOneGoesWithTheLastShare) {
  for (const bool earlier_last : {false, true}) {
    SCOPED_TRACE(earlier_last ? "the earlier share last" : "the later share last");
    Registry registry;
    const std::string path = registry.tree.path("rop");
    auto earlier = [&] {
      const SetupLock lock = registry.lock();
      return ok(SyntheticMountTarget::create(path, lock));
    }();
    ASSERT_EQ(::rmdir(path.c_str()), 0);
    auto later = [&] {
      const SetupLock lock = registry.lock();
      return ok(SyntheticMountTarget::create(path, lock));
    }();
    ASSERT_TRUE(exists(path));
    SyntheticMountTarget& first = earlier_last ? later : earlier;
    SyntheticMountTarget& last = earlier_last ? earlier : later;
    EXPECT_TRUE(first.cleanup());
    EXPECT_TRUE(exists(path));
    EXPECT_TRUE(last.cleanup());
    EXPECT_FALSE(exists(path));
    EXPECT_TRUE(names_in(registry.state + "/mount-targets").empty());
  }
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

// An owner record of another process, as this build writes it: the record names a mark
// (in "<state>/owners"), which a child process keeps locked until `end`.
class ForeignOwner {
 public:
  static constexpr const char* kMark = "0123456789abcdef";

  ForeignOwner(const std::string& state, const std::string& entry) {
    const std::string owners = state + "/owners";
    ::mkdir(owners.c_str(), 0700);
    const std::string mark = owners + "/" + kMark;
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(mark.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      struct flock whole {};
      whole.l_type = F_WRLCK;
      whole.l_whence = SEEK_SET;
      if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &whole) != 0) ::_exit(1);
      (void)::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte;
    if (::read(ready[0], &byte, 1) != 1) std::abort();
    ::close(ready[0]);
    std::ofstream(entry + "/owner-" + kMark + "-1") << kMark;
  }
  ~ForeignOwner() { end(); }
  ForeignOwner(const ForeignOwner&) = delete;
  ForeignOwner& operator=(const ForeignOwner&) = delete;

  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// An entry whose owner died after the lock was taken, left with a "location" but no
// identity (a record cut short): the directory made anew at its path is found there, not
// at the old location.
TEST(MountTarget, NewDirectoryIsNotLookedForWhereAnOldOneWas) {
  Registry registry;
  registry.tree.dir("w");
  const std::string path = registry.tree.path("w/.git");
  const std::string elsewhere = registry.tree.dir("elsewhere/.git");
  const std::string entry = registry.entry(path);
  for (const std::string& dir : {registry.state, registry.state + "/mount-targets", entry}) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  }
  std::ofstream(entry + "/path") << path;
  std::ofstream(entry + "/location") << elsewhere;
  ForeignOwner owner(registry.state, entry);
  auto target = [&] {
    const SetupLock lock = registry.lock();  // the owner still lives: the entry stays
    owner.end();
    return ok(SyntheticMountTarget::create(path, lock));
  }();
  EXPECT_TRUE(target.cleanup());
  EXPECT_FALSE(exists(path));
  EXPECT_TRUE(exists(elsewhere));
  EXPECT_TRUE(names_in(registry.state + "/mount-targets").empty());
}

// Which owner records keep a target: a record of this build by whether anybody holds its
// process's mark (the process number it may hold means nothing to a sweeper in another
// PID namespace), an earlier build's record of a process id and start time only where it
// is sure. Each entry here has no placeholder on record, so a sweep that takes its owner
// for dead removes the entry and nothing else.
TEST(MountTarget, OwnersAreJudgedByTheirMarks) {
  using Setup = std::function<std::unique_ptr<ForeignOwner>(const std::string& state,
                                                            const std::string& entry)>;
  const auto record = [](const std::string& entry, const std::string& name, const std::string& text,
                         bool before_boot = false) {
    const std::string file = entry + "/" + name;
    std::ofstream(file) << text;
    const struct timespec long_ago[2] = {{1, 0}, {1, 0}};
    if (before_boot) {
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), long_ago, 0), 0);
    }
  };
  const std::string self = std::to_string(::getpid());
  const std::string self_start = std::to_string(ok(process_start_time(::getpid())));
  const std::string gone_pid = std::to_string(0x7ffffff0);
  struct Case {
    const char* name;
    Setup setup;
    bool kept;
  };
  const Case cases[] = {
      {"a mark another process holds",
       [](const std::string& state, const std::string& entry) {
         return std::make_unique<ForeignOwner>(state, entry);
       },
       true},
      {"a mark nobody holds",
       [&](const std::string& state, const std::string& entry) {
         ::mkdir((state + "/owners").c_str(), 0700);
         std::ofstream(state + "/owners/" + ForeignOwner::kMark);
         record(entry, std::string("owner-") + ForeignOwner::kMark + "-1", ForeignOwner::kMark);
         return nullptr;
       },
       false},
      {"a mark that is gone",
       [&](const std::string&, const std::string& entry) {
         record(entry, std::string("owner-") + ForeignOwner::kMark + "-1", ForeignOwner::kMark);
         return nullptr;
       },
       false},
      {"a mark that cannot be looked at",
       [&](const std::string& state, const std::string& entry) {
         ::mkdir((state + "/owners").c_str(), 0700);
         ::mkdir((state + "/owners/" + ForeignOwner::kMark).c_str(), 0700);
         record(entry, std::string("owner-") + ForeignOwner::kMark + "-1", ForeignOwner::kMark);
         return nullptr;
       },
       true},
      {"an earlier build's record of a live process",
       [&](const std::string&, const std::string& entry) {
         record(entry, "owner-" + self + "-1", self + ":" + self_start);
         return nullptr;
       },
       true},
      {"an earlier build's record of a process not seen here",
       [&](const std::string&, const std::string& entry) {
         record(entry, "owner-" + gone_pid + "-1", gone_pid + ":1");
         return nullptr;
       },
       true},
      {"an earlier build's record from before the system started",
       [&](const std::string&, const std::string& entry) {
         record(entry, "owner-" + gone_pid + "-1", gone_pid + ":1", true);
         return nullptr;
       },
       false},
      {"an earlier build's record naming another process than its name",
       [&](const std::string&, const std::string& entry) {
         record(entry, "owner-" + gone_pid + "-1", self + ":1", true);
         return nullptr;
       },
       true},
      {"a record of no build",
       [&](const std::string&, const std::string& entry) {
         record(entry, "owner-x", "", true);
         return nullptr;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry registry;
    const std::string path = registry.tree.path("rop");
    const std::string entry = registry.entry(path);
    for (const std::string& dir : {registry.state, registry.state + "/mount-targets", entry}) {
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    }
    std::ofstream(entry + "/path") << path;
    const auto owner = c.setup(registry.state, entry);
    (void)registry.lock();
    EXPECT_EQ(exists(entry), c.kept);
    // A mark is removed once it is known to be dead, and only then.
    const std::string mark = registry.state + "/owners/" + ForeignOwner::kMark;
    if (!c.kept) {
      EXPECT_FALSE(exists(mark));
    }
    if (owner) {
      EXPECT_TRUE(exists(mark));
      owner.get()->end();
      (void)registry.lock();
      EXPECT_FALSE(exists(entry));
      EXPECT_FALSE(exists(mark));
    }
  }
}

// Someone removed this process's mark (a /tmp cleaner): the next sweep takes the process
// for ended and clears what only it owned. Its teardown then finds those shares gone,
// which is no failure, and still removes what is its own (a share made after the sweep).
TEST(MountTarget, ATeardownAfterASweepTookItsProcessForEnded) {
  Registry registry;
  const std::string swept = registry.tree.path("swept");
  const std::string later = registry.tree.path("later");
  std::vector<SyntheticMountTarget> targets;
  {
    const SetupLock lock = registry.lock();
    targets.push_back(ok(SyntheticMountTarget::create(swept, lock)));
  }
  const std::vector<std::string> marks = names_in(registry.state + "/owners");
  ASSERT_EQ(marks.size(), 1u);
  ASSERT_EQ(::unlink((registry.state + "/owners/" + marks[0]).c_str()), 0);
  {
    const SetupLock lock = registry.lock();
    ASSERT_FALSE(exists(swept));
    ASSERT_FALSE(exists(registry.entry(swept)));
    targets.push_back(ok(SyntheticMountTarget::create(later, lock)));
  }
  {
    // A share made since is recorded under a new mark, which a later sweep finds held.
    const SetupLock lock = registry.lock();
    EXPECT_TRUE(exists(later));
  }
  const auto given_up = SyntheticMountTarget::cleanup_all(targets);
  EXPECT_TRUE(given_up) << given_up.error().message();
  EXPECT_TRUE(targets.empty());
  EXPECT_FALSE(exists(later));
  EXPECT_TRUE(names_in(registry.state + "/mount-targets").empty());
}

// Every file below `directory`, by its path there, as `describe` sees it; links are not
// followed.
std::map<std::string, std::string> describe_tree(const std::string& directory) {
  std::map<std::string, std::string> files;
  for (const auto& item : std::filesystem::recursive_directory_iterator(directory)) {
    files[item.path().lexically_relative(directory).string()] = describe(item.path().string());
  }
  return files;
}

// A directory of the state root replaced by a link to another directory of this user laid
// out as a state root is: a mark nobody holds, and an abandoned entry whose placeholder is
// an empty directory of the host. A sweep that followed the link would remove all three;
// none does, and a launch that would use the directory refuses it.
TEST(MountTarget, TheSweepFollowsNoLinkInTheStateRoot) {
  for (const std::string_view linked : {"owners", "mount-targets", "mount-targets/entry"}) {
    SCOPED_TRACE(linked);
    Registry registry;
    const std::string host = registry.tree.dir("host/empty");
    const std::string name = mount_target_entry_name(host);
    const std::string elsewhere = registry.tree.dir("elsewhere");
    const std::string entry = registry.tree.dir("elsewhere/mount-targets/" + name);
    struct stat info {};
    ASSERT_EQ(::lstat(host.c_str(), &info), 0);
    std::ofstream(entry + "/path") << host;
    std::ofstream(entry + "/identity") << info.st_dev << ":" << info.st_ino;
    std::ofstream(entry + "/owner-" + std::string(ForeignOwner::kMark) + "-1")
        << ForeignOwner::kMark;
    registry.tree.file("elsewhere/owners/" + std::string(ForeignOwner::kMark));
    for (const std::string& dir : {registry.state, registry.state + "/mount-targets", elsewhere,
                                   elsewhere + "/owners", elsewhere + "/mount-targets", entry}) {
      ::mkdir(dir.c_str(), 0700);
      ASSERT_EQ(::chmod(dir.c_str(), 0700), 0) << dir;
    }
    // (The entry is a link by its own name, in a registry of the state root's own.)
    std::string link = registry.state + "/" + std::string(linked);
    std::string target = elsewhere + "/" + std::string(linked);
    if (linked == "mount-targets/entry") {
      link = registry.state + "/mount-targets/" + name;
      target = entry;
    } else if (linked == "mount-targets") {
      ASSERT_EQ(::rmdir(link.c_str()), 0);
    }
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const auto before = describe_tree(elsewhere);

    {
      const SetupLock lock = registry.lock();
      auto made = SyntheticMountTarget::register_created(
          linked == "owners" ? registry.tree.path("rop") : host, MountTargetKind::CreatedDirectory,
          lock);
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().message(), "Linux sandbox setup lock is unsafe: \"" + link + "\"");
    }
    EXPECT_EQ(describe_tree(elsewhere), before);
    EXPECT_TRUE(exists(host));
  }
}

// A host that forks (a worker pool, a pre-forking server) keeps its shares alive while
// the child lives, and the child keeps nothing of them: once the host ends, its shares
// are taken for dead although the child still runs.
TEST(MountTarget, AForkOfTheHostDoesNotKeepItsSharesAlive) {
  Registry registry;
  const std::string path = registry.tree.path("rop");
  {
    auto target = [&] {
      const SetupLock lock = registry.lock();
      return ok(SyntheticMountTarget::create(path, lock));
    }();
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    (void)registry.lock();
    EXPECT_TRUE(exists(path));
  }
  EXPECT_FALSE(exists(path));

  int gate[2];
  int told[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
  in_a_process_that_dies([&](std::vector<SyntheticMountTarget>& held) {
    auto lock = SetupLock::acquire_in(registry.state);
    if (!lock) return false;
    auto target = SyntheticMountTarget::create(path, *lock);
    if (!target) return false;
    held.push_back(std::move(*target));
    if (::fork() == 0) {
      ::close(gate[1]);
      const pid_t self = ::getpid();
      (void)::write(told[1], &self, sizeof self);
      char byte;
      while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    return true;
  });
  ::close(told[1]);
  pid_t forked = -1;
  ASSERT_EQ(::read(told[0], &forked, sizeof forked), static_cast<ssize_t>(sizeof forked));
  ::close(told[0]);
  EXPECT_EQ(::kill(forked, 0), 0);
  ASSERT_TRUE(exists(path));
  (void)registry.lock();
  EXPECT_FALSE(exists(path));
  EXPECT_TRUE(names_in(registry.state + "/mount-targets").empty());
  EXPECT_TRUE(names_in(registry.state + "/owners").empty());
  ::close(gate[1]);
  ::close(gate[0]);
}

TEST(MountTarget, ExistingPathCannotBeCreated) {
  Registry registry;
  const std::string path = registry.tree.dir("already");
  const SetupLock lock = registry.lock();
  auto created = SyntheticMountTarget::create(path, lock);
  ASSERT_FALSE(created);
  // The launch found nothing there: it looks again.
  EXPECT_EQ(created.error().message(), "filesystem lowering failed for \"" + path +
                                           "\": it changed while the sandbox was set up");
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
  // What Bubblewrap does at launch, and what the launch sees of it.
  registry.tree.file("made/secret");
  record_made_placeholders(first);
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

TEST(MountTarget, ACreatedPathIsLookedForOnlyWhereTheLaunchSawItWouldLie) {
  // A sandbox that writes the workspace swaps "sub" for a link to the host's directory
  // between the launch's look and the registration: what lies at "sub/deep" then is the
  // host's, which is never recorded nor removed.
  Registry registry;
  const std::string sub = registry.tree.dir("ws/sub");
  const std::string host_deep = registry.tree.dir("host/deep");
  const std::string made = sub + "/deep";
  std::filesystem::rename(sub, registry.tree.path("ws/sub.real"));
  std::filesystem::create_directory_symlink(registry.tree.path("host"), sub);
  std::vector<SyntheticMountTarget> shares;
  {
    const SetupLock lock = registry.lock();
    shares.push_back(ok(SyntheticMountTarget::register_created(
        made, MountTargetKind::CreatedDirectory, lock, made)));
  }
  record_made_placeholders(shares);
  for (SyntheticMountTarget& share : shares) EXPECT_TRUE(share.cleanup());
  EXPECT_TRUE(exists(host_deep));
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
  registry.tree.file("secret");
  record_made_placeholders(shares);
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

// The launch that registered a path first ended before its Bubblewrap made it; a second
// sandbox's Bubblewrap made it since, so the second one records it and its removal.
TEST(MountTarget, PathMadeForALaterShareIsRecordedByIt) {
  Registry registry;
  const std::string file = registry.tree.path("secret");
  const auto share = [&] {
    const SetupLock lock = registry.lock();
    return ok(SyntheticMountTarget::register_created(file, MountTargetKind::CreatedFile, lock));
  };
  SyntheticMountTarget first = share();
  first.record_made_identity();  // nothing there yet
  SyntheticMountTarget second = share();
  registry.tree.file("secret");
  second.record_made_identity();
  EXPECT_TRUE(first.cleanup());
  EXPECT_TRUE(exists(file));
  EXPECT_TRUE(second.cleanup());
  EXPECT_FALSE(exists(file));
  EXPECT_FALSE(exists(registry.entry(file)));
}

// Puts a new `kind` of ours at `path`, made beside it first so that it cannot take over
// the inode of what it replaces.
void replace_with_new(const std::string& path, bool directory) {
  const std::string made = path + ".new";
  if (directory) {
    ASSERT_EQ(::mkdir(made.c_str(), 0755), 0) << made;
  } else {
    std::ofstream{made};
  }
  ASSERT_EQ(::rename(made.c_str(), path.c_str()), 0) << path;
}

// What Bubblewrap made for a mask (the directory "conf" and the empty file "conf/token")
// is removed, by the sweep after its host was killed or by its host's cleanup, only while
// it is still what the launch saw before its command ran. Anything else at its name,
// even an empty look-alike of ours, stays, and only the record goes.
TEST(MountTarget, MadePathsGoOnlyWhileTheyAreWhatTheLaunchSaw) {
  struct Case {
    const char* name;
    bool seen;  // the launch looked before its command ran
    std::function<void(const std::string& conf, const std::string& token)> change;
    bool conf_stays;
    bool token_stays;
  };
  const Case cases[] = {
      {"as made", true, [](const std::string&, const std::string&) {}, false, false},
      {"the file replaced by an empty one of ours", true,
       [](const std::string&, const std::string& token) { replace_with_new(token, false); }, true,
       true},
      {"the directory replaced by an empty one of ours", true,
       [](const std::string& conf, const std::string& token) {
         ASSERT_EQ(::unlink(token.c_str()), 0);
         replace_with_new(conf, true);
       },
       true, false},
      // The launch ended before it looked, or the entry predates the records.
      {"never seen", false, [](const std::string&, const std::string&) {}, true, true},
  };
  for (const Case& c : cases) {
    for (const bool killed : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (killed ? ", swept after a kill" : ", cleaned up"));
      Registry registry;
      const std::string conf = registry.tree.path("w/conf");
      const std::string token = registry.tree.path("w/conf/token");
      registry.tree.dir("w");
      const auto take = [&](std::vector<SyntheticMountTarget>& held) {
        auto lock = SetupLock::acquire_in(registry.state);
        if (!lock) return false;
        for (const auto& [path, kind] : {std::pair{conf, MountTargetKind::CreatedDirectory},
                                         std::pair{token, MountTargetKind::CreatedFile}}) {
          auto created = SyntheticMountTarget::register_created(path, kind, *lock);
          if (!created) return false;
          held.push_back(std::move(*created));
        }
        // What Bubblewrap does at launch.
        registry.tree.file("w/conf/token");
        if (c.seen) record_made_placeholders(held);
        return true;
      };
      std::vector<SyntheticMountTarget> held;
      if (killed) {
        in_a_process_that_dies(take);
      } else {
        ASSERT_TRUE(take(held));
      }
      c.change(conf, token);
      if (killed) {
        (void)registry.lock();
      } else {
        for (auto it = held.rbegin(); it != held.rend(); ++it) EXPECT_TRUE(it->cleanup());
      }
      EXPECT_EQ(exists(conf), c.conf_stays);
      EXPECT_EQ(exists(token), c.token_stays);
      EXPECT_TRUE(names_in(registry.state + "/mount-targets").empty());
    }
  }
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

TEST(SetupLock, AForkedCopyOfTheDescriptorDoesNotKeepItHeld) {
  Registry registry;
  int gate[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  pid_t child = -1;
  {
    const SetupLock held = registry.lock();
    // A process forked while the lock is held: it holds a copy of the descriptor until it
    // ends, which here is when the gate closes.
    child = ::fork();
    if (child == 0) {
      ::close(gate[1]);
      char byte;
      while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(gate[0]);
  }
  auto again = SetupLock::acquire_in(registry.state, std::chrono::milliseconds(200));
  ::close(gate[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(again) << again.error().message();
  // Moving a lock moves the hold; the moved-from value releases nothing.
  SetupLock moved = std::move(*again);
  auto contended = SetupLock::acquire_in(registry.state, std::chrono::milliseconds(20));
  ASSERT_FALSE(contended);
  EXPECT_EQ(contended.error().kind(), Kind::SetupLockTimeout);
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

// A private stand-in for /tmp (sticky and open to all, as /tmp is), so that taking the
// state root's name disturbs no other test.
struct StateBase {
  TempTree tree;
  std::string base = tree.dir("base");
  std::string fixed = base + "/.burrowkit-linux-" + std::to_string(::geteuid());
  // Where a squatter's link points: nothing may ever appear there.
  std::string watched = tree.dir("watched");

  StateBase() {
    ::chmod(base.c_str(), 01777);
    ::chmod(watched.c_str(), 0777);
  }
};

// The other user who takes names first; a bare id with no account.
constexpr uid_t kSquatter = 54321;

bool is_root() { return ::geteuid() == 0; }

std::map<std::string, std::string> describe_entries(const std::string& directory) {
  std::map<std::string, std::string> entries;
  for (const std::string& name : names_in(directory)) {
    entries[name] = describe(directory + "/" + name);
  }
  return entries;
}

void expect_private_directory(const std::string& path) {
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
  EXPECT_TRUE(S_ISDIR(info.st_mode)) << path;
  EXPECT_EQ(info.st_uid, ::geteuid()) << path;
  EXPECT_EQ(info.st_mode & 07777, 0700u) << path;
}

TEST(StateRoot, TakenNameFallsBackToAPrivateDirectory) {
  struct Case {
    const char* name;
    std::function<void(const StateBase&)> take;
    // Only another user's directory is taken by its owner alone.
    bool needs_other_user;
  };
  const Case cases[] = {
      {"another user's directory, open to all",
       [](const StateBase& s) {
         ASSERT_EQ(::mkdir(s.fixed.c_str(), 0777), 0);
         ::chmod(s.fixed.c_str(), 0777);
       },
       true},
      {"a link to a writable directory",
       [](const StateBase& s) { ASSERT_EQ(::symlink(s.watched.c_str(), s.fixed.c_str()), 0); },
       false},
      {"a regular file",
       [](const StateBase& s) {
         std::ofstream(s.fixed) << "squatted";
         ::chmod(s.fixed.c_str(), 0666);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_other_user && !is_root()) continue;
    const StateBase s;
    c.take(s);
    if (is_root()) {
      ASSERT_EQ(::lchown(s.fixed.c_str(), kSquatter, kSquatter), 0);
    }
    const std::string before = describe(s.fixed);

    const std::string root = ok(resolve_state_root_in(s.base));
    EXPECT_TRUE(root.starts_with(s.fixed + "-")) << root;
    expect_private_directory(root);
    {
      const SetupLock lock = ok(SetupLock::acquire_in(root));
      EXPECT_EQ(lock.state_root(), root);
      EXPECT_TRUE(exists(root + "/setup.lock"));
    }
    // Later launches meet at the same root.
    EXPECT_EQ(ok(resolve_state_root_in(s.base)), root);
    EXPECT_EQ(describe(s.fixed), before);
    EXPECT_TRUE(names_in(s.watched).empty());
    EXPECT_EQ(names_in(s.base).size(), 2u);

    // Freeing the name must not split our setups over two locks: a process may still
    // hold the fallback's.
    std::filesystem::remove(s.fixed);
    EXPECT_EQ(ok(resolve_state_root_in(s.base)), root);
    EXPECT_FALSE(exists(s.fixed));
  }
}

TEST(StateRoot, WhichDirectoryIsUsed) {
  // What the resolution settles on; it leaves every entry it found as it was.
  enum class Outcome { Fixed, NewFallback, Named };
  struct Case {
    const char* name;
    std::function<void(const StateBase&)> prepare;
    Outcome outcome;
    const char* named = "";  // for Named: the suffix after the fixed name
    bool needs_other_user = false;
  };
  const auto make = [](const std::string& path, mode_t mode) {
    ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
    ::chmod(path.c_str(), mode);
  };
  const auto take_with_file = [](const StateBase& s) { std::ofstream(s.fixed) << "squatted"; };
  const Case cases[] = {
      {"a free name is created", [](const StateBase&) {}, Outcome::Fixed},
      {"our private directory", [&](const StateBase& s) { make(s.fixed, 0700); }, Outcome::Fixed},
      {"our directory wins over a fallback",
       [&](const StateBase& s) {
         make(s.fixed, 0700);
         make(s.fixed + "-A00000", 0700);
       },
       Outcome::Fixed},
      {"another user's fallback is ignored",
       [&](const StateBase& s) {
         take_with_file(s);
         make(s.fixed + "-A00000", 0700);
         ASSERT_EQ(::chown((s.fixed + "-A00000").c_str(), kSquatter, kSquatter), 0);
       },
       Outcome::NewFallback, "", true},
      {"an open fallback is ignored",
       [&](const StateBase& s) {
         take_with_file(s);
         make(s.fixed + "-A00000", 0755);
       },
       Outcome::NewFallback},
      {"a link to a private directory is ignored",
       [&](const StateBase& s) {
         take_with_file(s);
         make(s.tree.path("elsewhere"), 0700);
         ASSERT_EQ(::symlink(s.tree.path("elsewhere").c_str(), (s.fixed + "-A00000").c_str()), 0);
       },
       Outcome::NewFallback},
      {"the smallest fallback by bytes",
       [&](const StateBase& s) {
         take_with_file(s);
         for (const char* suffix : {"-m00000", "-z00000", "-Z00000", "-b00000", "-a00000"}) {
           make(s.fixed + suffix, 0700);
         }
       },
       Outcome::Named, "-Z00000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_other_user && !is_root()) continue;
    const StateBase s;
    c.prepare(s);
    const auto before = describe_entries(s.base);

    const std::string root = ok(resolve_state_root_in(s.base));
    switch (c.outcome) {
      case Outcome::Fixed:
        EXPECT_EQ(root, s.fixed);
        break;
      case Outcome::NewFallback:
        EXPECT_TRUE(root.starts_with(s.fixed + "-")) << root;
        EXPECT_FALSE(before.contains(root.substr(s.base.size() + 1))) << root;
        break;
      case Outcome::Named:
        EXPECT_EQ(root, s.fixed + c.named);
        break;
    }
    for (const auto& [name, description] : before) {
      EXPECT_EQ(describe(s.base + "/" + name), description) << name;
    }
    expect_private_directory(root);
  }
}

TEST(StateRoot, OurOpenDirectoryIsNotTakenButRefused) {
  // Nobody else took the name: it is ours to fix, and the lock refuses it as before.
  const StateBase s;
  ASSERT_EQ(::mkdir(s.fixed.c_str(), 0700), 0);
  ::chmod(s.fixed.c_str(), 0755);
  const std::string root = ok(resolve_state_root_in(s.base));
  ASSERT_EQ(root, s.fixed);
  auto lock = SetupLock::acquire_in(root);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), "Linux sandbox setup lock is unsafe: \"" + s.fixed + "\"");
}

TEST(StateRoot, FallbackThatCannotBeMade) {
  const StateBase s;
  std::ofstream(s.fixed) << "squatted";
  ::chmod(s.base.c_str(), 0555);
  without_capabilities([&] {
    auto root = resolve_state_root_in(s.base);
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().kind(), Kind::SetupLockFailed);
    EXPECT_EQ(root.error().message(), "failed to acquire Linux sandbox setup lock \"" + s.fixed +
                                          "-XXXXXX\": Permission denied (os error 13)");
  });
  EXPECT_EQ(names_in(s.base).size(), 1u);
}

TEST(SetupLock, DefaultStateRootIsUnderSlashTmp) {
  EXPECT_EQ(default_state_root(), "/tmp/.burrowkit-linux-" + std::to_string(::geteuid()));
  auto lock = ok(SetupLock::acquire());
  struct stat info {};
  ASSERT_EQ(::lstat(default_state_root().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// Placeholders of one launch in workspace "w": a directory it made below an existing
// "sub", and a mask file Bubblewrap made below a directory it also made. Another sandbox
// of this user may write "w"; "outside" is out of every sandbox's reach and holds
// look-alikes of the placeholders, which nothing may ever remove.
struct SwappedWorkspace {
  Registry registry;
  const TempTree& tree = registry.tree;
  std::string git = tree.path("w/sub/.git");
  std::string made = tree.path("w/conf");
  std::string mask = tree.path("w/conf/token");
  std::string outside = tree.dir("outside");

  SwappedWorkspace() {
    tree.dir("w/sub");
    tree.dir("outside/.git");
    tree.file("outside/token");
  }

  // What a launch registers and makes; `held` keeps the shares. `before_look` runs once
  // Bubblewrap has made the paths and before the launch looks at them.
  bool take(std::vector<SyntheticMountTarget>& held,
            const std::function<void()>& before_look = {}) const {
    auto lock = SetupLock::acquire_in(registry.state);
    if (!lock) return false;
    auto target = SyntheticMountTarget::create(git, *lock);
    if (!target) return false;
    held.push_back(std::move(*target));
    for (const auto& [path, kind] : {std::pair{made, MountTargetKind::CreatedDirectory},
                                     std::pair{mask, MountTargetKind::CreatedFile}}) {
      auto created = SyntheticMountTarget::register_created(path, kind, *lock);
      if (!created) return false;
      held.push_back(std::move(*created));
    }
    // What Bubblewrap does at launch, and what the launch sees of it.
    std::filesystem::create_directory(made);
    std::ofstream{mask};
    if (before_look) before_look();
    record_made_placeholders(held);
    return true;
  }

  // Everything under "outside", as it must stay.
  std::map<std::string, std::string> bait() const {
    std::map<std::string, std::string> found;
    for (const char* name : {"", "/.git", "/token"}) found[name] = describe(outside + name);
    return found;
  }
};

// Replaces `path` with a link to `target` (a directory is moved aside first, so the
// placeholder itself is not removed by the test).
void swap_for_link(const std::string& path, const std::string& target) {
  ASSERT_EQ(::rename(path.c_str(), (path + ".moved").c_str()), 0) << path;
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

// Whatever another sandbox puts in the way, removing the placeholders (the sweep after
// their host was killed, or their host's own cleanup) reaches nothing but them: a
// directory on the way that became a link, a link at a placeholder's own name, or a
// look-alike in a placeholder's place all stay as they are, and so does what they lead
// to.
TEST(MountTarget, RemovalReachesNothingBeyondWhatWasMade) {
  struct Case {
    const char* name;
    std::function<void(const SwappedWorkspace&)> swap;
    bool needs_root = false;
    bool before_look = false;  // swapped before the launch looked at what was made
  };
  const auto directories_on_the_way = [](const SwappedWorkspace& w) {
    swap_for_link(w.made, w.outside);
    swap_for_link(w.tree.path("w/sub"), w.outside);
  };
  const Case cases[] = {
      {"a directory on the way is now a link", directories_on_the_way},
      // The launch would find "outside/token" at the mask's name through the link.
      {"a directory on the way was a link when the launch looked", directories_on_the_way, false,
       true},
      {"each placeholder is now a link",
       [](const SwappedWorkspace& w) {
         swap_for_link(w.mask, w.outside + "/token");
         swap_for_link(w.git, w.outside + "/.git");
       }},
      {"another user's look-alikes in their places",
       [](const SwappedWorkspace& w) {
         for (const std::string& path : {w.mask, w.made, w.git}) {
           std::filesystem::rename(path, path + ".moved");
         }
         w.tree.file("w/conf.new/token");
         std::filesystem::create_directory(w.git);
         for (const std::string& path :
              {w.tree.path("w/conf.new/token"), w.tree.path("w/conf.new"), w.git}) {
           ASSERT_EQ(::lchown(path.c_str(), kSquatter, kSquatter), 0) << path;
         }
         std::filesystem::rename(w.tree.path("w/conf.new"), w.made);
       },
       true},
  };
  for (const Case& c : cases) {
    if (c.needs_root && !is_root()) continue;
    for (const bool killed : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (killed ? ", swept after a kill" : ", cleaned up"));
      const SwappedWorkspace w;
      std::vector<SyntheticMountTarget> held;
      const std::function<void()> swap = [&] { c.swap(w); };
      const std::function<void()> before_look = c.before_look ? swap : nullptr;
      if (killed) {
        in_a_process_that_dies(
            [&](std::vector<SyntheticMountTarget>& shares) { return w.take(shares, before_look); });
      } else {
        ASSERT_TRUE(w.take(held, before_look));
      }
      if (!c.before_look) swap();
      const auto bait = w.bait();
      const std::string in_w = describe(w.tree.path("w"));
      const std::string in_conf = describe(w.made);

      if (killed) {
        (void)w.registry.lock();
      } else {
        // Last made first, as a sandbox's teardown does: what was swapped in is the
        // host's now and stays, and the teardown is not failed by it.
        for (auto it = held.rbegin(); it != held.rend(); ++it) {
          auto cleaned = it->cleanup();
          EXPECT_TRUE(cleaned) << cleaned.error().message();
        }
      }
      EXPECT_EQ(w.bait(), bait);
      EXPECT_EQ(describe(w.tree.path("w")), in_w);
      EXPECT_EQ(describe(w.made), in_conf);
      EXPECT_TRUE(names_in(w.registry.state + "/mount-targets").empty());
    }
  }
}

// The directory made for a workspace reached through a link (a link above the writable
// area is the host's own and allowed) is still removed, by its cleanup and by the sweep
// after its host was killed: it is found where it was made, links resolved then.
TEST(MountTarget, DirectoryMadeBelowALinkIsStillRemoved) {
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "swept after a kill" : "cleaned up");
    Registry registry;
    registry.tree.dir("real/w");
    const std::string via = registry.tree.link("via", registry.tree.path("real"));
    const std::string git = via + "/w/.git";
    const auto take = [&](std::vector<SyntheticMountTarget>& held) {
      auto lock = SetupLock::acquire_in(registry.state);
      if (!lock) return false;
      auto target = SyntheticMountTarget::create(git, *lock);
      if (!target) return false;
      held.push_back(std::move(*target));
      return true;
    };
    std::vector<SyntheticMountTarget> held;
    if (killed) {
      in_a_process_that_dies(take);
      ASSERT_TRUE(exists(registry.tree.path("real/w/.git")));
      (void)registry.lock();
    } else {
      ASSERT_TRUE(take(held));
      ASSERT_TRUE(exists(registry.tree.path("real/w/.git")));
      EXPECT_TRUE(held[0].cleanup());
    }
    EXPECT_FALSE(exists(registry.tree.path("real/w/.git")));
    EXPECT_TRUE(names_in(registry.state + "/mount-targets").empty());
  }
}

// A workspace the host reaches through a link of its own: what Bubblewrap made there is
// recorded where it lies and removed there, never through the link.
TEST(MountTarget, PlaceholdersMadeBelowALinkAreStillRemoved) {
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "swept after a kill" : "cleaned up");
    Registry registry;
    registry.tree.dir("real/w");
    const std::string via = registry.tree.link("via", registry.tree.path("real"));
    const auto take = [&](std::vector<SyntheticMountTarget>& held) {
      auto lock = SetupLock::acquire_in(registry.state);
      if (!lock) return false;
      for (const auto& [path, kind] :
           {std::pair{via + "/w/conf", MountTargetKind::CreatedDirectory},
            std::pair{via + "/w/conf/token", MountTargetKind::CreatedFile}}) {
        auto created = SyntheticMountTarget::register_created(path, kind, *lock);
        if (!created) return false;
        held.push_back(std::move(*created));
      }
      registry.tree.file("real/w/conf/token");
      record_made_placeholders(held);
      return true;
    };
    std::vector<SyntheticMountTarget> held;
    if (killed) {
      in_a_process_that_dies(take);
      (void)registry.lock();
    } else {
      ASSERT_TRUE(take(held));
      for (auto it = held.rbegin(); it != held.rend(); ++it) EXPECT_TRUE(it->cleanup());
    }
    EXPECT_FALSE(exists(registry.tree.path("real/w/conf")));
    EXPECT_TRUE(exists(registry.tree.path("real/w")));
    EXPECT_TRUE(names_in(registry.state + "/mount-targets").empty());
  }
}

}  // namespace
}  // namespace burrowkit::linux_backend
