// The view's watch: reading a mount table, choosing the paths to guard, and a real mount
// namespace whose mounts the host detaches.
#include "burrowkit/linux_backend/view_watch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "burrowkit/linux_backend/name_watch.hpp"
#include "filesystem_test_support.hpp"

namespace burrowkit::linux_backend {
namespace {

using testing::TempTree;
using Kind = LinuxBackendError::Kind;
using Table = std::optional<std::vector<MountEntry>>;

// Each case pairs a mount-table text with the table parse_mount_table must return: one MountEntry
// per line, holding the first field as the mount ID and the fifth, unescaped, as the mount point.
// A single malformed line turns the whole result into std::nullopt rather than a shorter list. In
// root_line, "shared:1" is an optional field that ends at the "-" separator, so the fields after
// "-" are never taken as the mount point.
TEST(ViewWatch, ReadsMountTables) {
  const std::string root_line = "21 1 0:19 / / rw,relatime shared:1 - tmpfs tmpfs rw\n";
  const struct {
    const char* name;
    std::string text;
    Table table;
  } cases[] = {
      {"empty", "", std::vector<MountEntry>{}},
      {"optional fields, and none", root_line + "22 21 8:1 /ws /ws rw - ext4 /dev/sda1 rw\n",
       std::vector<MountEntry>{{21, "/"}, {22, "/ws"}}},
      {"no final newline", "7 1 8:1 / /a ro - ext4 /dev/sda1 ro",
       std::vector<MountEntry>{{7, "/a"}}},
      // The kernel escapes space, tab, newline and backslash in a mount point.
      {"escapes", "30 21 8:1 /x /w/a\\040b\\011c\\012d\\134e rw - ext4 /dev/sda1 rw\n",
       std::vector<MountEntry>{{30, "/w/a b\tc\nd\\e"}}},
      {"IDs past 32 bits", "4294967296 21 8:1 / /big rw - ext4 /dev/sda1 rw\n",
       std::vector<MountEntry>{{4294967296u, "/big"}}},
      // Anything else is no table at all, never one that lacks a mount.
      {"too few fields", root_line + "22 21 8:1 /ws\n", std::nullopt},
      {"an ID that is no number", "x 1 0:19 / / rw - tmpfs tmpfs rw\n", std::nullopt},
      {"a parent that is no number", "21 -1 0:19 / / rw - tmpfs tmpfs rw\n", std::nullopt},
      {"a relative mount point", "21 1 0:19 / ws rw - tmpfs tmpfs rw\n", std::nullopt},
      {"a cut escape", "21 1 0:19 / /a\\04 rw - tmpfs tmpfs rw\n", std::nullopt},
      {"an escape that is not octal", "21 1 0:19 / /a\\089 rw - tmpfs tmpfs rw\n", std::nullopt},
      {"a blank line", root_line + "\n" + root_line, std::nullopt},
  };
  // The case name is streamed so a failure says which text was misread.
  for (const auto& c : cases) EXPECT_EQ(parse_mount_table(c.text), c.table) << c.name;
}

// A live table from the running kernel, which must parse whole and list at least the root.
TEST(ViewWatch, ReadsItsOwnMountTable) {
  std::FILE* file = std::fopen("/proc/self/mountinfo", "r");
  ASSERT_NE(file, nullptr);
  std::string text;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, file)) text.append(buffer, got);
  std::fclose(file);
  const auto table = parse_mount_table(text);
  ASSERT_TRUE(table);
  EXPECT_FALSE(table->empty());
}

// Builds a ViewStep for the cases below; may_vanish defaults to false, so a step's path must exist
// unless the step says otherwise.
ViewStep step(std::string path, bool may_vanish = false) {
  ViewStep made;
  made.path = std::move(path);
  made.may_vanish = may_vanish;
  return made;
}

// guarded_paths reads Bubblewrap arguments plus the view's steps and must pick only mounts that
// sit inside a bind of a host directory. Destinations on Bubblewrap's own tmpfs or dev trees, and
// -try binds, are left out. In the expected lists, paths from arguments come first and steps
// follow, each path once. A path the arguments mark as able to vanish (true) turns false once any
// step requires it, as /ws/k.pem does in the last case.
TEST(ViewWatch, GuardsTheMountsTheHostCanDetach) {
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<ViewStep> steps;
    std::vector<GuardedPath> guarded;
  } cases[] = {
      {"mounts inside a bound host directory, and not the binds on Bubblewrap's own root",
       {"--ro-bind-fd",
        "3",
        "/usr",
        "--bind-fd",
        "4",
        "/ws",
        "--perms",
        "000",
        "--ro-bind-data",
        "5",
        "/ws/k.pem",
        "--ro-bind-fd",
        "6",
        "/ws/ro.txt",
        "--size",
        "65536",
        "--tmpfs",
        "/ws/secrets",
        "--bind",
        "/ws/out",
        "/ws/out"},
       {},
       {{"/ws/k.pem", true}, {"/ws/ro.txt", true}, {"/ws/secrets", true}, {"/ws/out", true}}},
      {"a mask on Bubblewrap's own directories, and a bind whose source may be missing",
       {"--dir", "/run/x", "--tmpfs", "/run/x", "--ro-bind-data", "3", "/run/x/helper", "--dev",
        "/dev", "--bind-try", "/dev/shm", "/dev/shm", "--ro-bind", "/opt", "/opt", "--ro-bind-try",
        "/opt/a", "/opt/a/maybe"},
       {},
       {}},
      {"Bubblewrap's /dev below a bind of the host's root: what it mounts there is its own",
       {"--ro-bind", "/", "/", "--dev", "/dev", "--bind", "/dev/shm", "/dev/shm", "--tmpfs", "/run",
        "--ro-bind", "/etc/hosts", "/run/hosts", "--bind", "/ws", "/ws"},
       {},
       {{"/run", true}, {"/ws", true}}},
      // An operand is never read as an option, nor an option's operand as a destination.
      {"operands",
       {"--ro-bind", "/", "/", "--symlink", "--tmpfs", "/a", "--chmod", "0500", "/b"},
       {},
       {}},
      {"steps, each path once; one that must exist must",
       {"--bind-fd", "3", "/ws", "--ro-bind-data", "4", "/ws/k.pem"},
       {step("/ws/lib"), step("/ws/m.pem", true), step("/ws/k.pem"), step("/ws/m.pem", true)},
       {{"/ws/k.pem", false}, {"/ws/lib", false}, {"/ws/m.pem", true}}},
  };
  // Each case is checked on its own, so one failure does not hide the rest.
  for (const auto& c : cases) {
    EXPECT_EQ(guarded_paths(c.arguments, c.steps), c.guarded) << c.name;
  }
}

// first_detached compares each GuardedMount's ID and mount point with the current table. A mount
// is held only if an entry has both the same ID and the same mount point. The guarded path
// /ws/link/k.pem differs from its mount point /ws/real/k.pem, so the match uses the mount point,
// not the path. Extra or missing unguarded mounts do not count. When several are lost, the first
// in `mounts` order is returned: with an empty table that is /ws/ro.txt.
TEST(ViewWatch, FindsTheFirstDetachedMount) {
  const std::vector<GuardedMount> mounts = {{"/ws/ro.txt", 40, "/ws/ro.txt"},
                                            {"/ws/link/k.pem", 41, "/ws/real/k.pem"}};
  const std::vector<MountEntry> held = {
      {21, "/"}, {30, "/ws"}, {40, "/ws/ro.txt"}, {41, "/ws/real/k.pem"}};
  const struct {
    const char* name;
    std::vector<MountEntry> table;
    const char* detached;  // the guarded path, or null
  } cases[] = {
      {"all held", held, nullptr},
      {"the host mounts more, propagated in",
       {{21, "/"}, {30, "/ws"}, {40, "/ws/ro.txt"}, {41, "/ws/real/k.pem"}, {50, "/ws/cache"}},
       nullptr},
      {"the host unmounts something else",
       {{21, "/"}, {40, "/ws/ro.txt"}, {41, "/ws/real/k.pem"}},
       nullptr},
      {"a file renamed over", {{21, "/"}, {30, "/ws"}, {41, "/ws/real/k.pem"}}, "/ws/ro.txt"},
      {"its ID given to a new mount elsewhere",
       {{21, "/"}, {30, "/ws"}, {40, "/ws/cache"}, {41, "/ws/real/k.pem"}},
       "/ws/ro.txt"},
      {"a directory above it renamed on the host",
       {{21, "/"}, {30, "/ws"}, {40, "/ws/ro.txt"}, {41, "/ws/moved/k.pem"}},
       "/ws/link/k.pem"},
      {"everything gone", {}, "/ws/ro.txt"},
  };
  for (const auto& c : cases) {
    // lost points into `mounts` or is null.
    const GuardedMount* lost = first_detached(mounts, c.table);
    if (c.detached == nullptr) {
      // lost->path is only streamed when the expectation fails, which here means lost is non-null.
      EXPECT_EQ(lost, nullptr) << c.name << ": " << lost->path;
    } else {
      ASSERT_NE(lost, nullptr) << c.name;
      EXPECT_EQ(lost->path, c.detached) << c.name;
    }
  }
}

// A process in a mount namespace of its own (and a user namespace, so that it needs no
// privilege) that binds each of `covered` over itself, as a view's steps do, then waits to
// be killed. Only system calls after the fork.
struct Sandboxed {
  // -1 once moved from or reaped; reap and the destructor then do nothing.
  pid_t pid = -1;
  // A pidfd for the child. It turns readable when the child ends, and it is what ended_within
  // polls.
  base::UniqueFd descriptor;

  // Returns std::nullopt if the child could not unshare, bind every path, or report back. In that
  // case the local Sandboxed's destructor kills and reaps the child.
  static std::optional<Sandboxed> start(const std::vector<std::string>& covered) {
    // The child writes one byte here only after every bind succeeded. If it exits early, the
    // parent's read sees end of file instead, because the parent has closed its own write end.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return std::nullopt;
    // The IDs and map strings are built before fork, because the child of a threaded test process
    // may only make system calls. Each map "id id 1" maps the caller's own ID to itself, a range
    // of one.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    const std::string uid_map = std::to_string(uid) + " " + std::to_string(uid) + " 1";
    const std::string gid_map = std::to_string(gid) + " " + std::to_string(gid) + " 1";
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
      ::close(ready[0]);
      const auto put = [](const char* path, const std::string& text) {
        const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
        return fd >= 0 &&
               ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
               ::close(fd) == 0;
      };
      // The kernel requires setgroups to be set to "deny" before an unprivileged process may write
      // gid_map. Exit codes 2, 3 and 4 tell the failing stage apart in the raw status.
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !put("/proc/self/setgroups", "deny") ||
          !put("/proc/self/uid_map", uid_map) || !put("/proc/self/gid_map", gid_map)) {
        ::_exit(2);
      }
      for (const std::string& path : covered) {
        // Binding a path over itself makes it the root of a mount of its own in the child's
        // namespace. That is what the watch later finds detached when the host renames or replaces
        // the name.
        if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(3);
      }
      if (::write(ready[1], "r", 1) != 1) ::_exit(4);
      // pause returns after any caught signal, so the loop keeps the child waiting until SIGKILL.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    const bool started = ::read(ready[0], &answer, 1) == 1;
    ::close(ready[0]);
    // syscall returns -1 on failure, which leaves the UniqueFd empty, so the check below rejects
    // it.
    Sandboxed sandboxed{pid, base::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))};
    if (!started || !sandboxed.descriptor) return std::nullopt;
    return sandboxed;
  }

  // Opens the child's mount table and root directory through /proc/<pid>, so the watch reads the
  // mount namespace the child made rather than the test's own. The pid and pidfd are each passed
  // in two positions of ViewWatch::Sandbox.
  ViewWatch::Sandbox sandbox() const {
    const std::string proc = "/proc/" + std::to_string(pid);
    return {base::UniqueFd(::open((proc + "/mountinfo").c_str(), O_RDONLY | O_CLOEXEC)),
            base::UniqueFd(::open((proc + "/root").c_str(), O_PATH | O_CLOEXEC)),
            pid,
            descriptor.get(),
            descriptor.get(),
            pid};
  }

  bool ended_within(std::chrono::milliseconds limit) const {
    struct pollfd ended {
      descriptor.get(), POLLIN, 0
    };
    // poll returns 1 once the pidfd is readable, that is, once the child has ended. A limit of
    // zero makes this a check that does not wait.
    return ::poll(&ended, 1, static_cast<int>(limit.count())) == 1;
  }

  // The raw status, killing it first where it still runs.
  int reap() {
    // Guards against a second reap, from the destructor or after a move.
    if (pid <= 0) return -1;
    (void)::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  ~Sandboxed() { reap(); }
  Sandboxed(pid_t number, base::UniqueFd fd) : pid(number), descriptor(std::move(fd)) {}
  // Taking other's pid and leaving -1 behind means only one object ever kills and reaps the child.
  Sandboxed(Sandboxed&& other) noexcept
      : pid(std::exchange(other.pid, -1)), descriptor(std::move(other.descriptor)) {}
};

bool readable_within(int descriptor, std::chrono::milliseconds limit) {
  struct pollfd ready {
    descriptor, POLLIN, 0
  };
  // 1 means readable; 0 is a timeout and -1 an error, both read as not readable.
  return ::poll(&ready, 1, static_cast<int>(limit.count())) == 1;
}

void exchange(const std::string& path, const std::string& with) {
  // RENAME_EXCHANGE swaps the two names in one step, so neither name is ever missing. An ASSERT
  // failure returns only from this helper, not from the calling test.
  ASSERT_EQ(::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, with.c_str(), RENAME_EXCHANGE), 0)
      << std::strerror(errno);
}

// Writes a sibling named path + ".new" and renames it over path. rename only replaces a directory
// that is empty, which ws/rop is.
void replace(const std::string& path, bool directory) {
  const std::string fresh = path + ".new";
  if (directory) {
    std::filesystem::create_directory(fresh);
  } else {
    std::ofstream(fresh) << "from the host";
  }
  std::filesystem::rename(fresh, path);
}

// What the host does to a guarded path while the sandbox runs, and which guarded path the
// watch then names; none where the sandbox must go on.
TEST(ViewWatch, KillsTheSandboxOnceTheHostDetachesAMount) {
  // detached is relative to the tree, and nullptr means the sandbox must keep running.
  const struct {
    const char* name;
    std::function<void(const TempTree&)> change;
    const char* detached;
  } cases[] = {
      {"a file saved as editors save it",
       [](const TempTree& tree) { replace(tree.path("ws/ro.txt"), false); }, "ws/ro.txt"},
      {"a file removed",
       [](const TempTree& tree) { std::filesystem::remove(tree.path("ws/k.pem")); }, "ws/k.pem"},
      {"a directory moved into its place",
       [](const TempTree& tree) { replace(tree.path("ws/rop"), true); }, "ws/rop"},
      // A rename takes the mount along to the new name: only the name it left is uncovered.
      {"a file renamed aside and a new one made in its place (a backup-by-rename save)",
       [](const TempTree& tree) {
         // The old inode and its mount move to ro.txt~, and the new file takes the uncovered name.
         std::filesystem::rename(tree.path("ws/ro.txt"), tree.path("ws/ro.txt~"));
         tree.file("ws/ro.txt", "from the host");
       },
       "ws/ro.txt"},
      {"a file exchanged with a new sibling",
       [](const TempTree& tree) {
         // tree.file returns the new file's path, which is swapped with k.pem.
         exchange(tree.file("ws/k.pem.new", "from the host"), tree.path("ws/k.pem"));
       },
       "ws/k.pem"},
      {"a directory renamed aside",
       [](const TempTree& tree) {
         std::filesystem::rename(tree.path("ws/rop"), tree.path("ws/rop.old"));
       },
       "ws/rop"},
      {"the directory above a covered file renamed, and a new one made in its place",
       [](const TempTree& tree) {
         // The covered file's parent moves, so the name ws/sub/x.pem now leads to a fresh file
         // with no mount over it.
         std::filesystem::rename(tree.path("ws/sub"), tree.path("ws/sub.old"));
         tree.file("ws/sub/x.pem", "from the host");
       },
       "ws/sub/x.pem"},
      {"the workspace itself renamed",
       [](const TempTree& tree) { std::filesystem::rename(tree.path("ws"), tree.path("ws.old")); },
       "ws/ro.txt"},
      {"files made and removed beside them",
       [](const TempTree& tree) {
         // Twenty create-and-remove pairs beside the guarded files, none of them touching a
         // covered name.
         for (int i = 0; i < 20; ++i) {
           tree.file("ws/other" + std::to_string(i), "x");
           std::filesystem::remove(tree.path("ws/other" + std::to_string(i)));
         }
         std::filesystem::rename(tree.file("ws/notes.tmp", "y"), tree.path("ws/notes.txt"));
         // Names beside the covered ones, their own and their directories' alike, move.
         std::filesystem::rename(tree.path("ws/notes.txt"), tree.path("ws/ro.txt.bak"));
         // Swaps two unguarded names, one of them inside ws/sub, the directory of a covered file.
         exchange(tree.path("ws/ro.txt.bak"), tree.path("ws/sub/y.pem"));
         // A directory moved into and out of ws/sub, again without touching x.pem itself.
         std::filesystem::rename(tree.dir("ws/other"), tree.path("ws/sub/other"));
         std::filesystem::rename(tree.path("ws/sub/other"), tree.path("ws/other2"));
       },
       nullptr},
  };
  // Every case gets a fresh tree and sandbox, because a detaching case ends its sandbox.
  for (const auto& c : cases) {
    TempTree tree;
    // Unguarded files that the last case renames and exchanges.
    tree.file("ws/notes.txt", "notes");
    tree.file("ws/sub/y.pem", "beside");
    const std::vector<std::string> covered = {tree.file("ws/ro.txt", "read only"),
                                              tree.file("ws/k.pem", "key"), tree.dir("ws/rop"),
                                              tree.file("ws/sub/x.pem", "key")};
    // Without unprivileged user namespaces the whole test is skipped rather than failed.
    auto sandboxed = Sandboxed::start(covered);
    if (!sandboxed) GTEST_SKIP() << "no user and mount namespace for this user";
    std::vector<GuardedPath> paths;
    // false: every covered path must exist and be a mount root when the watch starts.
    for (const std::string& path : covered) paths.push_back({path, false});
    auto watch = ViewWatch::start(sandboxed->sandbox(), paths);
    ASSERT_TRUE(watch) << c.name << ": " << watch.error().message();

    const auto changed = std::chrono::steady_clock::now();
    c.change(tree);
    // For a harmless change, the watch must stay quiet for 300 ms, report health, and leave the
    // child running.
    if (c.detached == nullptr) {
      EXPECT_FALSE(readable_within(watch->event_descriptor(), std::chrono::milliseconds(300)))
          << c.name;
      EXPECT_TRUE(watch->check_health()) << c.name;
      EXPECT_FALSE(sandboxed->ended_within(std::chrono::milliseconds(0))) << c.name;
      continue;
    }
    // The watch kills by itself: nobody asks it anything meanwhile.
    ASSERT_TRUE(sandboxed->ended_within(std::chrono::seconds(5))) << c.name;
    // The printed latency runs from the start of the change to the moment the pidfd turned
    // readable.
    const auto killed = std::chrono::steady_clock::now();
    std::printf("[ view watch ] %s: killed %.2f ms after the change\n", c.name,
                std::chrono::duration<double, std::milli>(killed - changed).count());
    // The event descriptor must also signal, so that a caller polling it learns of the kill.
    ASSERT_TRUE(readable_within(watch->event_descriptor(), std::chrono::seconds(5))) << c.name;
    // The error names the guarded path, joined to the tree's root, that was found detached.
    auto health = watch->check_health();
    ASSERT_FALSE(health) << c.name;
    EXPECT_EQ(health.error().kind(), Kind::ViewMountDetached) << c.name;
    EXPECT_EQ(health.error().path(), tree.path(c.detached)) << c.name;
    // Reported once.
    EXPECT_TRUE(watch->check_health()) << c.name;
    const int status = sandboxed->reap();
    // The status must show SIGKILL, which proves the watch killed the child, not the reap in this
    // test.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.name;
  }
}

// Once the view is complete every guarded path must be the root of its mount; only one
// that may be missing and is, is left out. Any other changed while the view was made.
TEST(ViewWatch, StartsOnlyOverACompleteView) {
  TempTree tree;
  const std::string covered = tree.file("ws/ro.txt", "read only");
  const std::string plain = tree.file("ws/plain.txt", "no mount over it");
  // A single sandbox with only ws/ro.txt bound over itself serves every case below.
  auto sandboxed = Sandboxed::start({covered});
  if (!sandboxed) GTEST_SKIP() << "no user and mount namespace for this user";
  const struct {
    const char* name;
    std::vector<GuardedPath> paths;
    std::optional<std::string> detached;
  } cases[] = {
      {"covered, and a gone glob match",
       {{covered, false}, {tree.path("ws/gone.pem"), true}},
       std::nullopt},
      {"no mount over it", {{covered, false}, {plain, false}}, plain},
      {"no mount over it, though it might have been gone", {{plain, true}}, plain},
      {"missing", {{tree.path("ws/gone.pem"), false}}, tree.path("ws/gone.pem")},
  };
  // Each case starts its own watch on the same sandbox. A refused start must not kill it, which
  // the check after the loop confirms.
  for (const auto& c : cases) {
    auto watch = ViewWatch::start(sandboxed->sandbox(), c.paths);
    if (!c.detached) {
      EXPECT_TRUE(watch) << c.name << ": " << watch.error().message();
      continue;
    }
    ASSERT_FALSE(watch) << c.name;
    // Every refusal is reported as a change during setup, with the offending path quoted. For
    // plain the message reads: filesystem lowering failed for "<plain>": it changed while the
    // sandbox was set up.
    EXPECT_TRUE(changed_during_setup(watch.error())) << c.name;
    EXPECT_EQ(watch.error().message(), "filesystem lowering failed for \"" + *c.detached +
                                           "\": it changed while the sandbox was set up")
        << c.name;
  }
  // Nothing killed it.
  EXPECT_FALSE(sandboxed->ended_within(std::chrono::milliseconds(0)));
}

// Sandboxes that follow the same directories share the host's watches on them: one that
// ends leaves the others watched, and the last one gives every watch up.
TEST(ViewWatch, SandboxesShareTheWatchesOnTheirNames) {
  TempTree tree;
  const std::vector<std::string> covered = {tree.file("ws/ro.txt", "read only"),
                                            tree.file("ws/sub/k.pem", "key")};
  auto first = Sandboxed::start(covered);
  auto second = Sandboxed::start(covered);
  if (!first || !second) GTEST_SKIP() << "no user and mount namespace for this user";
  std::vector<GuardedPath> paths;
  for (const std::string& path : covered) paths.push_back({path, false});
  // followed_directory_count is shared across watches. The baseline lets the test prove the last
  // watch gives back exactly what was added.
  const std::size_t before = followed_directory_count();
  auto started = ViewWatch::start(first->sandbox(), paths);
  ASSERT_TRUE(started) << started.error().message();
  std::optional<ViewWatch> ending(std::move(*started));
  const std::size_t followed = followed_directory_count();
  started = ViewWatch::start(second->sandbox(), paths);
  ASSERT_TRUE(started) << started.error().message();
  std::optional<ViewWatch> staying(std::move(*started));
  // The second watch on the same directories must add no followed directories.
  EXPECT_EQ(followed_directory_count(), followed);
  ending.reset();
  // Dropping the first watch must keep the count, since the second still uses every directory.
  EXPECT_EQ(followed_directory_count(), followed);

  // The rename detaches ws/sub/k.pem in both sandboxes, but only `second` is still watched, so
  // only it is killed.
  std::filesystem::rename(tree.path("ws/sub"), tree.path("ws/sub.old"));
  ASSERT_TRUE(second->ended_within(std::chrono::seconds(5)));
  ASSERT_TRUE(readable_within(staying->event_descriptor(), std::chrono::seconds(5)));
  auto health = staying->check_health();
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().path(), tree.path("ws/sub/k.pem"));
  staying.reset();
  EXPECT_EQ(followed_directory_count(), before);
  // first lost its watch earlier, so the same rename left it running.
  EXPECT_FALSE(first->ended_within(std::chrono::milliseconds(0)));
}

// A host that cannot follow every directory refuses the watch, naming its limit: the
// command would otherwise run unwatched. The limit is lowered in a user namespace of the
// test's own, which the machine's own setting does not see.
TEST(ViewWatch, AHostOutOfInotifyWatchesNamesTheLimit) {
  TempTree tree;
  // Eight directories to follow against a limit of four, so the limit is met partway through.
  for (int i = 0; i < 8; ++i) tree.dir("d/" + std::to_string(i));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string uid_map =
        std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1";
    // Exit code 77 tells the parent to skip rather than fail.
    if (::unshare(CLONE_NEWUSER) != 0) ::_exit(77);
    std::ofstream("/proc/self/uid_map") << uid_map;
    // max_inotify_watches under /proc/sys/user belongs to the user namespace just made, so
    // lowering it here leaves the machine's setting alone.
    std::ofstream("/proc/sys/user/max_inotify_watches") << 4;
    std::vector<WatchedDirectory> directories;
    for (int i = 0; i < 8; ++i) {
      const std::string path = tree.path("d/" + std::to_string(i));
      // Each WatchedDirectory holds an O_PATH descriptor, its path, and the names to follow in it;
      // here that is one name, "x".
      directories.push_back(
          {base::UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), path, {"x"}});
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC);
    auto watch = NameWatch::start(wake, directories);
    // The message must quote the limit as set in this namespace: 4.
    const bool named =
        !watch && watch.error().kind() == Kind::ViewWatchUnavailable &&
        watch.error().message() ==
            "this host cannot watch the Linux sandbox's view: the limit of inotify watches per "
            "user (fs.inotify.max_user_watches: 4) is reached";
    // The message is printed only to help diagnose a failure; the exit code alone decides the
    // result.
    if (!watch) std::fprintf(stderr, "%s\n", watch.error().message().c_str());
    // What was followed before the limit was met is given up again.
    ::_exit(named && followed_directory_count() == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // 77 is the child's signal that it had no user namespace.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user namespace for this user";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace burrowkit::linux_backend
