// The mounts the host makes inside a sandbox's view (view steps) over what a workspace
// may hold: empty files over denied ones, read-only places with mounts below them, and
// read-only host mounts inside a writable workspace, each through the real Bubblewrap.
#include "burrowkit/linux_backend/view_steps.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "burrowkit/base/quote.hpp"
#include "filesystem_view_support.hpp"

namespace burrowkit::linux_backend {
namespace {

using policy::AccessMode;
using policy::FilesystemPolicy;
using testing::exists;
using testing::ok;
using testing::rule;
using testing::Sides;
using testing::TempTree;
using testing::ViewFixture;

struct Probe {
  const char* name;
  std::string command;
  bool succeeds;
};

// Runs every probe in one view; `name` tells the cases of a table apart.
void expect_probes(const std::string& name, const FilesystemPlan& plan,
                   const std::vector<Probe>& probes, const std::string& directory) {
  std::string script;
  for (const Probe& probe : probes) {
    script += "if ( " + probe.command + " ) >/dev/null 2>&1; then echo '" + probe.name +
              " yes'; else echo '" + probe.name + " no'; fi\n";
  }
  const auto run = testing::run_in_view(plan, script, directory);
  ASSERT_FALSE(run.steps_failed) << name << ": " << run.steps_failed->message();
  ASSERT_EQ(run.status, 0) << name << ": " << run.output;
  std::string expected;
  for (const Probe& probe : probes) {
    expected += std::string(probe.name) + (probe.succeeds ? " yes\n" : " no\n");
  }
  EXPECT_EQ(run.output, expected) << name;
}

std::vector<policy::FilesystemRule> system_rules() {
  std::vector<policy::FilesystemRule> rules;
  for (const char* path : {"/usr", "/bin", "/lib", "/lib64"}) {
    rules.push_back(rule(path, AccessMode::Read));
  }
  return rules;
}

// A writable workspace `w` with `more` rules, no ".git" rule.
Sides workspace(const std::string& w, std::vector<policy::FilesystemRule> more) {
  std::vector<policy::FilesystemRule> rules = system_rules();
  for (policy::FilesystemRule& extra : more) rules.push_back(std::move(extra));
  Sides sides;
  sides.requested = FilesystemPolicy::restricted(std::move(rules)).dangerously_allow_git_write();
  sides.workspace_roots = {w};
  return sides;
}

policy::FilesystemRule writable_with_read_only(const std::string& w, const std::string& subpath) {
  return ok(rule(w, AccessMode::Write)
                .with_read_only_subpath(ok(policy::PathSelector::absolute(w + "/" + subpath))));
}

std::string text_of(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Runs `body` in a child process with a mount namespace of its own, whose mounts
// propagate nowhere, so that it can mount what a host may hold. Without privilege the
// child makes a user namespace for it first (its own user id mapped): its mounts are then
// locked in the sandbox's user namespace below it, as a root host's are. The child's
// failures are its own; it reports them by its status, within a minute.
void in_private_mounts(const std::function<void()>& body) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto write_file = [](const char* path, const std::string& text) {
      const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
      const bool written =
          fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return written;
    };
    if (uid != 0) {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
          !write_file("/proc/self/setgroups", "deny") ||
          !write_file("/proc/self/uid_map",
                      std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
          !write_file("/proc/self/gid_map",
                      std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
        ::_exit(3);
      }
    } else if (::unshare(CLONE_NEWNS) != 0) {
      ::_exit(3);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(3);
    body();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "the child in its own mount namespace did not end in time";
    }
    ::usleep(10000);
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_NE(WEXITSTATUS(status), 3) << "cannot make a private mount namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are above";
}

void must(bool done, const char* what) {
  if (!done) {
    ADD_FAILURE() << what << ": " << std::strerror(errno);
    ::_exit(1);
  }
}

TEST(ViewSteps, FileMasksHideFilesAndLeaveNothingBehind) {
  // Denied files and missing read-only paths in a writable workspace are masked by empty
  // files, cloned from a tmpfs the steps put in the sandbox only while they need it.
  TempTree tree;
  const std::string w = tree.dir("w");
  tree.file("w/k.pem", "secret");
  tree.file("w/sub/deep/x.pem", "secret");
  tree.file("w/secret.txt", "secret");
  // A read-only path that a rule denies is masked as denied, missing or not.
  const ViewFixture view(
      workspace(
          w, {ok(writable_with_read_only(w, "a/b/c")
                     .with_read_only_subpath(ok(policy::PathSelector::absolute(w + "/x/y/z.key")))),
              rule(w + "/secret.txt", AccessMode::Deny),
              rule(w + "/x/y/z.key", AccessMode::Deny)
                  .with_missing_path(policy::MissingPathBehavior::Skip),
              testing::deny_glob("**/*.pem", false)}),
      w);
  const FilesystemPlan plan = ok(view.lower());
  const std::vector<std::string> shape = testing::shape(plan);
  for (const char* step : {"[file 0000]", "[new-file 0500]", "[new-file 0000]"}) {
    EXPECT_NE(std::find(shape.begin(), shape.end(), step), shape.end()) << step;
  }
  const auto mode_is = [](const std::string& path, const char* mode) {
    return "test \"$(stat -c %a " + path + ")\" = " + mode + " && test ! -s " + path;
  };
  expect_probes("file masks", plan,
                {
                    {"read a match", "cat k.pem", false},
                    {"read a deep match", "cat sub/deep/x.pem", false},
                    {"read a denied file", "cat secret.txt", false},
                    {"write a denied file", "echo x > secret.txt", false},
                    {"a match is empty, mode 0000", mode_is("k.pem", "0"), true},
                    {"a missing read-only path is empty, mode 0500", mode_is("a/b/c", "500"), true},
                    {"write a missing read-only path", "echo x > a/b/c", false},
                    {"a missing denied file is empty, mode 0000", mode_is("x/y/z.key", "0"), true},
                    {"write beside them", "echo x > sub/deep/new", true},
                    {"nothing mounted on the runtime directory",
                     "! grep -q ' /dev/.burrowkit-runtime ' /proc/self/mountinfo", true},
                    {"the runtime directory holds its own",
                     "test \"$(ls -A /dev/.burrowkit-runtime)\" = helper", true},
                },
                w);
  EXPECT_EQ(text_of(w + "/k.pem"), "secret");
  EXPECT_EQ(text_of(w + "/secret.txt"), "secret");
}

TEST(ViewSteps, AReadOnlyPlaceCoversTheMountsBelowIt) {
  // A mount below a read-only path of a writable workspace is read-only too, however the
  // path is made read-only; a writable path below it stays writable.
  struct Case {
    const char* name;
    std::function<std::vector<policy::FilesystemRule>(const std::string& w)> rules;
    // Whether w is a workspace; where it is not, only the binds of the view hold lib/out.
    bool in_workspace = true;
  };
  const Case cases[] = {
      {"read-only subpath",
       [](const std::string& w) {
         return std::vector{writable_with_read_only(w, "lib"),
                            rule(w + "/lib/out", AccessMode::Write)};
       }},
      {"read rule",
       [](const std::string& w) {
         return std::vector{rule(w, AccessMode::Write), rule(w + "/lib", AccessMode::Read),
                            rule(w + "/lib/out", AccessMode::Write)};
       }},
  };
  for (const Case& c : cases) {
    TempTree tree;
    const std::string w = tree.dir("w");
    const std::string m = tree.dir("w/lib/m");
    tree.dir("w/lib/out");
    in_private_mounts([&] {
      must(::mount("tmpfs", m.c_str(), "tmpfs", 0, "size=64k") == 0, "mount a tmpfs");
      std::ofstream(m + "/f") << "host";
      {
        const ViewFixture view(workspace(w, c.rules(w)), w);
        const FilesystemPlan plan = ok(view.lower());
        expect_probes(c.name, plan,
                      {
                          {"read the mount", "grep -q host lib/m/f", true},
                          {"append to the mount", "echo x >> lib/m/f", false},
                          {"create in the mount", "touch lib/m/new", false},
                          {"write the read-only path", "touch lib/new", false},
                          {"write a writable path below it", "touch lib/out/new", true},
                          {"write the workspace", "touch new", true},
                      },
                      w);
      }
      EXPECT_EQ(text_of(m + "/f"), "host") << c.name;
      EXPECT_FALSE(exists(m + "/new")) << c.name;
    });
  }
}

TEST(ViewSteps, AReadOnlyHostMountInAWritableWorkspaceStaysAsItIs) {
  // data/ is a read-only bind mount, as a container's read-only volume: the places pinned
  // above a mask there, a writable rule on it, and masks made in it launch, and it stays
  // read-only.
  struct Case {
    const char* name;
    std::function<std::vector<policy::FilesystemRule>(const std::string& w)> rules;
    std::vector<Probe> probes;
  };
  const Probe read_only{"write the mount", "touch data/new", false};
  const Probe workspace_writable{"write the workspace", "touch new", true};
  const Case cases[] = {
      {"a deny glob below it",
       [](const std::string&) { return std::vector{testing::deny_glob("**/*.pem", false)}; },
       {{"read a match", "cat data/k.pem", false},
        {"read beside it", "grep -q notes data/notes", true},
        read_only,
        workspace_writable}},
      {"a read-only file below it",
       [](const std::string& w) { return std::vector{writable_with_read_only(w, "data/notes")}; },
       {{"read it", "grep -q notes data/notes", true},
        {"write it", "echo x >> data/notes", false},
        read_only,
        workspace_writable}},
      {"a missing read-only path below it",
       [](const std::string& w) { return std::vector{writable_with_read_only(w, "data/a/b")}; },
       {{"make it", "mkdir -p data/a/b", false}, read_only, workspace_writable}},
      {"a writable path below a read-only path on it",
       [](const std::string& w) {
         return std::vector{writable_with_read_only(w, "data"),
                            rule(w + "/data/sub", AccessMode::Write)};
       },
       {{"read it", "grep -q notes data/notes", true},
        {"write the writable path", "touch data/sub/new", false},
        read_only,
        workspace_writable}},
  };
  for (const Case& c : cases) {
    TempTree tree;
    const std::string w = tree.dir("w");
    const std::string data = tree.dir("w/data");
    const std::string volume = tree.dir("volume");
    tree.file("volume/k.pem", "secret");
    tree.file("volume/notes", "notes");
    tree.dir("volume/sub");
    in_private_mounts([&] {
      must(::mount(volume.c_str(), data.c_str(), nullptr, MS_BIND, nullptr) == 0, "bind");
      must(::mount(nullptr, data.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0,
           "make the bind read-only");
      std::vector<policy::FilesystemRule> rules = c.rules(w);
      rules.insert(rules.begin(), rule(w, AccessMode::Write));
      {
        const ViewFixture view(workspace(w, std::move(rules)), w);
        const FilesystemPlan plan = ok(view.lower());
        expect_probes(c.name, plan, c.probes, w);
      }
      EXPECT_FALSE(exists(volume + "/new")) << c.name;
      EXPECT_FALSE(exists(volume + "/a")) << c.name;
      EXPECT_FALSE(exists(volume + "/sub/new")) << c.name;
    });
  }
}

TEST(ViewSteps, MountsBelowAWritablePathInAReadOnlyOneKeepTheHostsState) {
  // lib/out is writable inside a read-only lib, and the host has mounts below it: a
  // writable tmpfs (cache, with a writable tmpfs of its own below), a read-only one (ro),
  // and a writable one a rule of the view makes read-only (kept). Each is as the host
  // keeps it, unless the view says otherwise, however lib is made read-only.
  struct Case {
    const char* name;
    std::function<std::vector<policy::FilesystemRule>(const std::string& w)> rules;
    // Whether w is a workspace; where it is not, only the binds of the view hold lib/out.
    bool in_workspace = true;
  };
  const auto below = [](const std::string& w) {
    return std::vector{rule(w + "/lib/out", AccessMode::Write),
                       rule(w + "/lib/out/kept", AccessMode::Read)};
  };
  const Case cases[] = {
      {"read-only subpath",
       [&](const std::string& w) {
         std::vector rules{writable_with_read_only(w, "lib")};
         for (policy::FilesystemRule& more : below(w)) rules.push_back(std::move(more));
         return rules;
       }},
      {"read rule",
       [&](const std::string& w) {
         std::vector rules{rule(w, AccessMode::Write), rule(w + "/lib", AccessMode::Read)};
         for (policy::FilesystemRule& more : below(w)) rules.push_back(std::move(more));
         return rules;
       }},
      {"read rule, no workspace",
       [&](const std::string& w) {
         std::vector rules{rule(w + "/lib", AccessMode::Read)};
         for (policy::FilesystemRule& more : below(w)) rules.push_back(std::move(more));
         return rules;
       },
       false},
  };
  for (const Case& c : cases) {
    TempTree tree;
    const std::string w = tree.dir("w");
    for (const char* place : {"w/lib/out/cache", "w/lib/out/ro", "w/lib/out/kept"}) {
      tree.dir(place);
    }
    in_private_mounts([&] {
      for (const char* place : {"cache", "ro", "kept", "cache/deep"}) {
        const std::string at = w + "/lib/out/" + place;
        ::mkdir(at.c_str(), 0755);
        must(::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64k") == 0, "mount a tmpfs");
      }
      std::ofstream(w + "/lib/out/ro/f") << "host";
      must(::mount(nullptr, (w + "/lib/out/ro").c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                   nullptr) == 0,
           "make the tmpfs read-only");
      {
        Sides sides = workspace(w, c.rules(w));
        if (!c.in_workspace) sides.workspace_roots.clear();
        const ViewFixture view(sides, c.in_workspace ? w : "/usr");
        const FilesystemPlan plan = ok(view.lower());
        expect_probes(
            c.name, plan,
            {
                {"write the writable path", "touch lib/out/y", true},
                {"write a writable host mount below it", "touch lib/out/cache/y", true},
                {"write a writable host mount below that", "touch lib/out/cache/deep/y", true},
                {"write a read-only host mount below it", "touch lib/out/ro/y", false},
                {"read it", "grep -q host lib/out/ro/f", true},
                {"write a host mount a rule makes read-only", "touch lib/out/kept/y", false},
                {"write the read-only path", "touch lib/y", false},
            },
            w);
      }
      EXPECT_TRUE(exists(w + "/lib/out/cache/y")) << c.name;
      EXPECT_TRUE(exists(w + "/lib/out/cache/deep/y")) << c.name;
      EXPECT_FALSE(exists(w + "/lib/out/kept/y")) << c.name;
    });
  }
}

TEST(ViewSteps, APlaceGoneWhileTheLaunchLooksIsLookedAtAgain) {
  // A readable directory of the workspace is removed between the look at the rules and the
  // open of its source (by the host's own hook here, as by a build): the lowering looks
  // again and finds it gone for good, so it is left out as a rule of a missing path is.
  TempTree tree;
  const std::string w = tree.dir("w");
  const std::string generated = tree.file("w/gen/file", "x");
  const std::string profile = w + "/burrowkit.toml";
  int looks = 0;
  const HostTrustedFile trusted{.path = profile,
                                .create = [&]() -> std::expected<void, base::ErrorPtr> {
                                  ++looks;
                                  std::filesystem::remove_all(tree.path("w/gen"));
                                  tree.file("w/burrowkit.toml", "profile");
                                  return {};
                                }};
  const ViewFixture view(workspace(w, {rule(w, AccessMode::Write),
                                       rule(w + "/gen", AccessMode::Read)
                                           .with_missing_path(policy::MissingPathBehavior::Skip)}),
                         w);
  const FilesystemPlan plan = ok(view.lower_keeping({trusted}));
  EXPECT_EQ(looks, 1);
  for (const ViewStep& step : plan.view_steps) EXPECT_NE(step.path, tree.path("w/gen"));
}

TEST(ViewSteps, ARefusedEntryIsNamed) {
  // The host's own mount namespace is never entered: the failure names that stage, not a
  // mount.
  TempTree tree;
  const std::string w = tree.dir("w");
  ViewStep step;
  step.path = w + "/k.pem";
  step.named = w;
  step.below = {"k.pem"};
  const base::UniqueFd ours(::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC));
  const auto made = make_view_steps(ours.get(), std::vector{step});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(),
            "filesystem lowering failed for " + base::quoted(step.path) +
                ": cannot finish the view in the host's own mount namespace: Invalid argument "
                "(os error 22)");
  EXPECT_FALSE(changed_during_setup(made.error()));
}

}  // namespace
}  // namespace burrowkit::linux_backend
