// The filesystem view: the exact arguments a policy lowers to, and what a command can
// read, write and see once the real Bubblewrap has built that view.
#include "burrowkit/linux_backend/filesystem_plan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "burrowkit/base/quote.hpp"
#include "burrowkit/path/lexical.hpp"
#include "filesystem_view_support.hpp"

namespace burrowkit::linux_backend {
namespace {

using policy::AccessMode;
using policy::FilesystemPolicy;
using testing::exists;
using testing::ok;
using testing::rule;
using testing::shape;
using testing::Sides;
using testing::TempTree;
using testing::ViewFixture;
using Args = std::vector<std::string>;
using Kind = LinuxBackendError::Kind;
using Made = std::expected<void, base::ErrorPtr>;

const Args kRuntimeTail = {"--dir",
                           "/dev/.burrowkit-runtime",
                           "--chmod",
                           "0500",
                           "/dev/.burrowkit-runtime",
                           "--perms",
                           "0500",
                           "--ro-bind-data",
                           "N",
                           "/dev/.burrowkit-runtime/helper"};

// How every restricted view begins: an empty root, then /dev with shared
// memory of its own, each a tmpfs of a fixed size.
const Args kViewHead = {"--size",  "65536", "--tmpfs", "/",         "--dev",   "/dev",
                        "--perms", "1777",  "--size",  "268435456", "--tmpfs", "/dev/shm"};

Args concat(std::initializer_list<Args> parts) {
  Args out;
  for (const Args& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// How every restricted view ends: the private runtime, then /dev made read-only.
const Args kViewTail = concat({kRuntimeTail, {"--remount-ro", "/dev"}});

// What `system_rules` lowers to on Debian, where /bin, /lib and /lib64 lead into /usr.
// Bound from descriptors opened where the host's links lead (/bin to /usr/bin).
const Args kSystemBinds = {"--ro-bind-fd", "N", "/bin",   "--ro-bind-fd", "N", "/lib",
                           "--ro-bind-fd", "N", "/lib64", "--ro-bind-fd", "N", "/usr"};

// Readable system directories, so that /bin/sh runs inside a restricted view.
std::vector<policy::FilesystemRule> system_rules() {
  std::vector<policy::FilesystemRule> rules;
  for (const char* path : {"/usr", "/bin", "/lib", "/lib64"}) {
    rules.push_back(rule(path, AccessMode::Read));
  }
  return rules;
}

Sides restricted(std::vector<policy::FilesystemRule> rules, std::vector<std::string> roots = {}) {
  Sides sides;
  sides.requested = FilesystemPolicy::restricted(std::move(rules));
  sides.workspace_roots = std::move(roots);
  return sides;
}

TEST(FilesystemInsertMount, KindsMerge) {
  using M = Mount;
  struct Case {
    M present;
    M inserted;
    M merged;
  };
  const Case cases[] = {
      {M::ReadWrite, M::Deny, M::Deny},
      {M::Deny, M::ReadWrite, M::Deny},
      {M::ReadWrite, M::ReadOnlyOverride, M::ReadOnlyOverride},
      {M::ReadOnlyOverride, M::ReadOnly, M::ReadOnlyOverride},
      {M::ReadWrite, M::ReadWrite, M::ReadWrite},
      {M::ReadWrite, M::ReadOnly, M::ReadOnly},
      {M::ReadOnly, M::ReadWrite, M::ReadOnly},
  };
  for (const Case& c : cases) {
    filesystem::MountTable table;
    filesystem::insert_mount(table, "/a/./b", c.present);
    filesystem::insert_mount(table, "/a/b/", c.inserted);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.begin()->first, "/a/b");
    EXPECT_EQ(table.begin()->second, c.merged) << int(c.present) << " then " << int(c.inserted);
  }
}

TEST(FilesystemPlan, UnrestrictedViewBindsTheHostRootAndHidesTheStateRoot) {
  TempTree tree;
  const ViewFixture view(Sides{.requested = FilesystemPolicy::unrestricted()}, tree.root());
  const FilesystemPlan plan = ok(view.lower());
  const std::string state = default_state_root();
  EXPECT_EQ(shape(plan),
            concat({{"--bind-fd", "N", "/", "--dev", "/dev", "--bind-try", "/dev/shm", "/dev/shm",
                     "--perms", "000", "--size", "65536", "--tmpfs", state, "--remount-ro", state},
                    kRuntimeTail}));
  EXPECT_EQ(plan.descriptors.size(), 2u);
  EXPECT_EQ(plan.arguments[1], std::to_string(plan.descriptors[0].get()));
  EXPECT_TRUE(plan.mount_targets.empty());
  EXPECT_TRUE(plan.protected_paths.empty());
  EXPECT_FALSE(plan.read_only_root);
}

TEST(FilesystemPlan, ModeComesFromBothPolicies) {
  TempTree tree;
  // Unrestricted under a restricted ceiling is restricted.
  Sides narrowed{.requested = FilesystemPolicy::unrestricted(),
                 .ceiling = FilesystemPolicy::restricted({rule(tree.root(), AccessMode::Read)})};
  const FilesystemPlan plan = ok(ViewFixture(narrowed, tree.root()).lower());
  EXPECT_EQ(shape(plan), concat({kViewHead, {"--ro-bind-fd", "N", tree.root()}, kViewTail}));
  EXPECT_TRUE(plan.read_only_root);

  // Two external policies cannot be enforced here. (Composition wants an owner proof for
  // external sides, so build the sandbox directly from the policies' lowering.)
  Sides external{.requested = FilesystemPolicy::external(),
                 .ceiling = FilesystemPolicy::external()};
  const policy::SandboxPolicy requested{external.requested, policy::NetworkPolicy::enabled()};
  const policy::SandboxPolicy ceiling{external.ceiling, policy::NetworkPolicy::enabled()};
  const command::EnvironmentSpec environment = command::EnvironmentSpec::inherit_core();
  const compose::ExternalOwner owner = compose::ExternalOwner::create();
  const compose::PolicyCeiling bound =
      compose::PolicyCeiling::create(ceiling, command::EnvironmentSpec::inherit_all())
          .with_external_owner(owner);
  const auto sandbox =
      ok(compose::compose(compose::CompositionRequest::create(requested, environment, bound)
                              .with_external_owner(owner)));
  testing::TestBackend backend;
  const command::CommandRequest request =
      command::CommandRequest::create(ok(command::CommandSpec::create("/bin/true")));
  // Preparation itself refuses nothing filesystem-related for this backend.
  auto prepared =
      backend::BackendRequest::create(request, sandbox).prepare_for(backend, external.runtime("/"));
  ASSERT_TRUE(prepared) << prepared.error().message();
  {
    auto failed =
        filesystem::lower({.backend = backend, .request = *prepared}, sandbox.filesystem());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Kind::UnsupportedCapability);
    EXPECT_EQ(failed.error().message(),
              "Linux backend cannot safely enforce " +
                  std::string(backend::phrase(backend::BackendCapability::FilesystemExternal)));
  }
}

TEST(FilesystemPlan, WorkedExample) {
  TempTree tree;
  const std::string usr = tree.dir("usr");
  const std::string w = tree.dir("w");
  tree.dir("w/.git");
  tree.dir("w/secret");
  const ViewFixture view(restricted({rule(usr, AccessMode::Read), rule(w, AccessMode::Write),
                                     rule(w + "/secret", AccessMode::Deny)}),
                         w);
  const FilesystemPlan plan = ok(view.lower());
  // What lies inside the writable workspace is mounted from inside the sandbox.
  EXPECT_EQ(shape(plan), concat({kViewHead,
                                 {"--ro-bind-fd", "N", usr, "--bind-fd", "N", w},
                                 kViewTail,
                                 {"[ro-bind]", w + "/.git", "[tmpfs 0000]", w + "/secret"}}));
  EXPECT_EQ(plan.descriptors.size(), 3u);
  EXPECT_TRUE(plan.mount_targets.empty());
  EXPECT_TRUE(plan.read_only_root);
}

TEST(FilesystemPlan, RemapDescriptorArguments) {
  const std::map<int, int> map{{7, 64}, {9, 65}};
  struct Case {
    Args arguments;
    std::optional<Args> remapped;  // nothing: fails
    std::int32_t reported = 0;
  };
  const Case cases[] = {
      {{"--bind-fd", "7", "/", "--ro-bind-data", "+9", "/h"},
       Args{"--bind-fd", "64", "/", "--ro-bind-data", "65", "/h"}},
      {{"--ro-bind-fd", "8", "/x"}, std::nullopt, 8},
      {{"--bind-fd", "/x", "/y"}, std::nullopt, -1},
      {{"--bind-fd", "99999999999", "/y"}, std::nullopt, -1},
      {{"--bind-fd", "-", "/y"}, std::nullopt, -1},
      {{"--bind-fd", "-2147483648", "/y"}, std::nullopt, -2147483648},
      {{"--bind", "7", "7"}, Args{"--bind", "7", "7"}},
      {{"--chdir", "/", "--bind-fd"}, Args{"--chdir", "/", "--bind-fd"}},
      {{"--bind-fd"}, Args{"--bind-fd"}},
  };
  for (const Case& c : cases) {
    Args arguments = c.arguments;
    auto done = FilesystemPlan::remap_descriptor_arguments(arguments, map);
    if (c.remapped) {
      ASSERT_TRUE(done) << c.arguments[1];
      EXPECT_EQ(arguments, *c.remapped);
    } else {
      ASSERT_FALSE(done) << c.arguments[1];
      EXPECT_EQ(done.error().message(),
                "filesystem lowering failed for \"/proc/self/fd\": Bubblewrap mount descriptor " +
                    std::to_string(c.reported) + " was not retained for launch");
    }
  }
}

TEST(FilesystemPlan, RuleKindsAndRedundantBinds) {
  TempTree tree;
  const std::string a = tree.dir("a");
  const std::string ab = tree.dir("a/b");
  const std::string w = tree.dir("w");
  const std::string wb = tree.dir("w/b");
  const std::string both = tree.dir("both");
  const std::string sub = tree.dir("w/sub");
  auto writable_with_subpath = ok(
      rule(w, AccessMode::Write).with_read_only_subpath(ok(policy::PathSelector::absolute(sub))));
  const ViewFixture view(restricted({rule(a, AccessMode::Read), rule(ab, AccessMode::Read),
                                     std::move(writable_with_subpath), rule(wb, AccessMode::Read),
                                     rule(both, AccessMode::Read), rule(both, AccessMode::Write)},
                                    {}),
                         w);
  const FilesystemPlan plan = ok(view.lower());
  // /a/b repeats its read-only parent and is left out; /w/b narrows its writable
  // parent and stays; /both is read-only because one of its rules is; the subpath is a
  // read-only view inside the writable /w.
  EXPECT_EQ(shape(plan),
            concat({kViewHead,
                    {"--ro-bind-fd", "N", a, "--ro-bind-fd", "N", both, "--bind-fd", "N", w},
                    kViewTail,
                    {"[ro-bind]", w + "/.git", "[ro-bind]", wb, "[ro-bind]", sub}}));
}

TEST(FilesystemPlan, WritableDirectoriesABindShowsAreMadeInsideTheSandbox) {
  // Inside the read-only /ro, Bubblewrap would read its whole mount table again for each
  // writable directory it binds; the view shows them already, so each is a step. /w has
  // no bind above it and stays Bubblewrap's.
  TempTree tree;
  const std::string ro = tree.dir("ro");
  const std::string a = tree.dir("ro/a");
  const std::string b = tree.dir("ro/b");
  const std::string w = tree.dir("w");
  for (const char* name : {"ro/a/.git", "ro/b/.git", "w/.git"}) {
    tree.file(std::string(name) + "/HEAD", "ref: x\n");
  }
  const ViewFixture view(restricted({rule(ro, AccessMode::Read), rule(a, AccessMode::Write),
                                     rule(b, AccessMode::Write), rule(w, AccessMode::Write)}),
                         w);
  const FilesystemPlan plan = ok(view.lower());
  EXPECT_EQ(shape(plan), concat({kViewHead,
                                 {"--ro-bind-fd", "N", ro, "--bind-fd", "N", w},
                                 kViewTail,
                                 {"[bind]", a, "[bind]", b, "[ro-bind]", w + "/.git", "[ro-bind]",
                                  a + "/.git", "[ro-bind]", b + "/.git"}}));
}

TEST(FilesystemPlan, DeniedFilesLinksAndNestedDenies) {
  TempTree tree;
  const std::string w = tree.dir("w");
  const std::string file = tree.file("w/token", "secret");
  const std::string target = tree.dir("w/real");
  const std::string link = tree.link("elsewhere", target);
  const std::string outer = tree.dir("w/outer");
  const std::string inner = tree.dir("w/outer/inner");
  const ViewFixture view(restricted({rule(w, AccessMode::Write), rule(file, AccessMode::Deny),
                                     rule(link, AccessMode::Deny), rule(outer, AccessMode::Deny),
                                     rule(inner, AccessMode::Deny)}),
                         w);
  const FilesystemPlan plan = ok(view.lower());
  // The link itself gets nothing; the directory it names is masked; the inner deny is
  // dropped inside the outer one. "w/.git" is missing outside any checkout, so it is
  // a temporary directory bound read-only.
  EXPECT_EQ(shape(plan), concat({kViewHead,
                                 {"--bind-fd", "N", w},
                                 kViewTail,
                                 {"[ro-bind]", w + "/.git", "[tmpfs 0000]", outer, "[tmpfs 0000]",
                                  target, "[file 0000]", file}}));
  ASSERT_EQ(plan.mount_targets.size(), 1u);
  EXPECT_EQ(plan.mount_targets[0].path(), w + "/.git");
}

// A writable rule whose read-only subpaths are `subpaths`.
policy::FilesystemRule writable_with(const std::string& path,
                                     const std::vector<std::string>& subpaths) {
  policy::FilesystemRule writable = rule(path, AccessMode::Write);
  for (const std::string& subpath : subpaths) {
    writable =
        ok(std::move(writable).with_read_only_subpath(ok(policy::PathSelector::absolute(subpath))));
  }
  return writable;
}

policy::FilesystemRule skipped_deny(const std::string& path) {
  return rule(path, AccessMode::Deny).with_missing_path(policy::MissingPathBehavior::Skip);
}

TEST(FilesystemPlan, MissingMasks) {
  // Denied paths that do not exist reach the table as read-only subpaths whose
  // effective access is denied.
  TempTree tree;
  const std::string w = tree.dir("w");
  tree.dir("w/.git");
  tree.file("w/.git/HEAD");
  const std::string direct = w + "/gone";
  const std::string deep1 = w + "/a/b/one";
  const std::string deep2 = w + "/a/b/two";
  // Made read-only by the ceiling, so nothing can be created below it.
  const std::string read_only = tree.dir("ro");
  const std::string outside = read_only + "/x";
  std::vector<policy::FilesystemRule> rules = system_rules();
  for (auto& added :
       {writable_with(w, {direct, deep1, deep2}), skipped_deny(direct), skipped_deny(deep1),
        skipped_deny(deep2), writable_with(read_only, {outside}), skipped_deny(outside)}) {
    rules.push_back(added);
  }
  Sides sides = restricted(rules);
  std::vector<policy::FilesystemRule> ceiling = system_rules();
  ceiling.push_back(rule(w, AccessMode::Write));
  ceiling.push_back(rule(read_only, AccessMode::Read));
  sides.ceiling = FilesystemPolicy::restricted(std::move(ceiling));
  std::optional<FilesystemPlan> plan;
  {
    const ViewFixture view(sides, w);
    plan.emplace(ok(view.lower()));
  }
  EXPECT_EQ(shape(*plan), concat({kViewHead,
                                  kSystemBinds,
                                  {"--ro-bind-fd", "N", read_only, "--bind-fd", "N", w},
                                  kViewTail,
                                  {"[ro-bind]", w + "/.git", "[tmpfs 0000]", direct,
                                   "[new-file 0000]", deep1, "[new-file 0000]", deep2}}));
  // The temporary directory first, then what the view steps will make, parents first.
  std::vector<std::pair<std::string, MountTargetKind>> targets;
  for (const auto& target : plan->mount_targets) targets.emplace_back(target.path(), target.kind());
  EXPECT_EQ(targets, (std::vector<std::pair<std::string, MountTargetKind>>{
                         {direct, MountTargetKind::Directory},
                         {w + "/a", MountTargetKind::CreatedDirectory},
                         {w + "/a/b", MountTargetKind::CreatedDirectory},
                         {deep1, MountTargetKind::CreatedFile},
                         {deep2, MountTargetKind::CreatedFile},
                     }));
  EXPECT_TRUE(exists(direct));

  // The view steps do make them on the host.
  const auto run = testing::run_in_view(*plan, "test -f " + deep1 + " && ! ls " + direct + "/x");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(exists(deep2));
  // Dropping the plan (as a launch that fails after starting Bubblewrap does, once it has
  // recorded what Bubblewrap made) removes them last first.
  record_made_placeholders(plan->mount_targets);
  plan.reset();
  EXPECT_FALSE(exists(direct));
  EXPECT_FALSE(exists(w + "/a"));
  EXPECT_FALSE(exists(outside));
}

TEST(FilesystemPlan, MissingReadOnlySubpathBelowMissingParent) {
  TempTree tree;
  const std::string w = tree.dir("w");
  const std::string subpath = w + "/gen/out";
  auto writable = ok(rule(w, AccessMode::Write)
                         .with_read_only_subpath(ok(policy::PathSelector::absolute(subpath))));
  FilesystemPolicy policy = FilesystemPolicy::restricted({std::move(writable)});
  policy.protected_relative_paths.clear();
  Sides sides;
  sides.requested = std::move(policy);
  const ViewFixture view(sides, w);
  const FilesystemPlan plan = ok(view.lower());
  EXPECT_EQ(shape(plan),
            concat({kViewHead, {"--bind-fd", "N", w}, kViewTail, {"[new-file 0500]", subpath}}));
}

TEST(FilesystemPlan, MaskWhereTheHostRefusesCreationIsDropped) {
  TempTree tree;
  const std::string locked = tree.dir("locked");
  const std::string missing = locked + "/x";
  Sides sides = restricted({writable_with(locked, {missing}), skipped_deny(missing)});
  sides.requested = std::move(sides.requested).dangerously_allow_git_write();
  const ViewFixture view(sides, locked);
  ::chmod(locked.c_str(), 0555);
  testing::without_capabilities([&] {
    const FilesystemPlan plan = ok(view.lower());
    EXPECT_EQ(shape(plan), concat({kViewHead, {"--bind-fd", "N", locked}, kViewTail}));
    EXPECT_TRUE(plan.mount_targets.empty());
  });
}

TEST(FilesystemPlan, GitInsideACheckoutIsMonitoredInstead) {
  struct Case {
    const char* name;
    void (*make_marker)(const TempTree&);
    bool enclosed;
  };
  const Case cases[] = {
      {"repository directory",
       [](const TempTree& tree) { tree.file("repo/.git/HEAD", "ref: refs/heads/main\n"); }, true},
      {"worktree file", [](const TempTree& tree) { tree.file("repo/.git", "  gitdir: /x/y\n"); },
       true},
      {".git without HEAD", [](const TempTree& tree) { tree.dir("repo/.git"); }, false},
      {"other file", [](const TempTree& tree) { tree.file("repo/.git", "nothing"); }, false},
  };
  for (const Case& c : cases) {
    TempTree tree;
    c.make_marker(tree);
    const std::string w = tree.dir("repo/ws");
    const ViewFixture view(restricted({rule(w, AccessMode::Write)}), w);
    const FilesystemPlan plan = ok(view.lower());
    if (c.enclosed) {
      EXPECT_EQ(plan.protected_paths, std::vector<std::string>{w + "/.git"}) << c.name;
      EXPECT_TRUE(plan.mount_targets.empty()) << c.name;
      EXPECT_FALSE(exists(w + "/.git")) << c.name;
    } else {
      EXPECT_TRUE(plan.protected_paths.empty()) << c.name;
      ASSERT_EQ(plan.mount_targets.size(), 1u) << c.name;
      EXPECT_EQ(plan.mount_targets[0].path(), w + "/.git") << c.name;
    }
  }
}

// A writable workspace without ".git" protection, so that only the host's files show.
Sides workspace_without_git(const std::string& w, std::vector<policy::FilesystemRule> more = {}) {
  more.push_back(rule(w, AccessMode::Write));
  Sides sides = restricted(std::move(more));
  sides.requested = std::move(sides.requested).dangerously_allow_git_write();
  return sides;
}

TEST(FilesystemPlan, HostTrustedFiles) {
  TempTree tree;
  const std::string w = tree.dir("w");
  const std::string profile = tree.file("w/burrowkit.toml");
  const std::string store = tree.file("w/state/app/grants.json");
  const std::string lock = tree.file("w/state/app/grants.json.lock");
  const std::string ro = tree.dir("ro");
  const std::string ro_lock = tree.file("ro/grants.json.lock");
  const std::string real = tree.file("w/real.toml");
  const ViewFixture view(workspace_without_git(w, {rule(ro, AccessMode::Read)}), w);
  const FilesystemPlan plan = ok(view.lower_keeping({
      {.path = profile},
      {.path = store},
      {.path = lock, .hidden = true},
      // Read-only already: nothing to add.
      {.path = tree.file("ro/profile.toml")},
      // A lock the command could still open for reading is hidden.
      {.path = ro_lock, .hidden = true},
      // Outside the view altogether.
      {.path = tree.file("out/profile.toml")},
      {.path = tree.file("out/grants.json.lock"), .hidden = true},
      // A link outside the workspace that leads into it: kept where it leads.
      {.path = tree.link("links/linked.toml", real)},
      // Below a directory that does not exist: nothing to keep yet.
      {.path = w + "/gone/grants.json"},
  }));
  // The directories between the store and the workspace are pinned, so that the
  // command cannot move them aside with the store in them.
  EXPECT_EQ(shape(plan),
            concat({kViewHead,
                    {"--ro-bind-fd", "N", ro, "--bind-fd", "N", w, "--perms", "000",
                     "--ro-bind-data", "N", ro_lock},
                    kViewTail,
                    {"[ro-bind]", profile, "[ro-bind]", real, "[bind]", w + "/state", "[bind]",
                     w + "/state/app", "[ro-bind]", store, "[file 0000]", lock}}));
  EXPECT_TRUE(plan.mount_targets.empty());
  EXPECT_FALSE(exists(w + "/gone"));
}

TEST(FilesystemPlan, MissingHostTrustedFiles) {
  TempTree tree;
  const std::string w = tree.dir("w");
  const std::string ro = tree.dir("ro");
  int store_calls = 0;
  int refused_calls = 0;
  int read_only_calls = 0;
  int deep_calls = 0;
  const std::string store = w + "/grants.json";
  const std::string refused = w + "/other.json";
  const std::string profile = w + "/burrowkit.toml";
  const ViewFixture view(workspace_without_git(w, {rule(ro, AccessMode::Read)}), w);
  std::optional<FilesystemPlan> plan;
  plan.emplace(ok(view.lower_keeping({
      // Made by its owner first, then kept as it is.
      {.path = store,
       .create =
           [&] {
             ++store_calls;
             tree.file("w/grants.json");
             return Made{};
           }},
      // An owner that says it made it but did not: a placeholder keeps it, and the owner
      // is asked once only.
      {.path = refused,
       .create =
           [&] {
             ++refused_calls;
             return Made{};
           }},
      // Only the host makes a profile: a placeholder keeps it.
      {.path = profile},
      // Nothing can be created in a read-only area: its owner is not asked.
      {.path = ro + "/grants.json.lock",
       .hidden = true,
       .create =
           [&] {
             ++read_only_calls;
             return Made{};
           }},
      // Below a directory that does not exist yet, the owner makes that too; without an
      // owner nothing is kept.
      {.path = w + "/state/grants.json",
       .create =
           [&] {
             ++deep_calls;
             tree.file("w/state/grants.json");
             return Made{};
           }},
      {.path = w + "/gone/burrowkit.toml"},
  })));
  EXPECT_EQ(std::vector<int>({store_calls, refused_calls, read_only_calls, deep_calls}),
            std::vector<int>({1, 1, 0, 1}));
  EXPECT_EQ(shape(*plan),
            concat({kViewHead,
                    {"--ro-bind-fd", "N", ro, "--bind-fd", "N", w},
                    kViewTail,
                    {"[ro-bind]", profile, "[ro-bind]", store, "[ro-bind]", refused, "[bind]",
                     w + "/state", "[ro-bind]", w + "/state/grants.json"}}));
  std::vector<std::string> targets;
  for (const auto& target : plan->mount_targets) targets.push_back(target.path());
  EXPECT_EQ(targets, (std::vector<std::string>{profile, refused}));
  const auto run = testing::run_in_view(*plan, "echo forged > " + profile);
  EXPECT_NE(run.status, 0) << run.output;
  // The placeholders go with the plan; the store its owner made stays.
  plan.reset();
  EXPECT_FALSE(exists(profile));
  EXPECT_FALSE(exists(refused));
  EXPECT_TRUE(exists(store));
  EXPECT_FALSE(exists(ro + "/grants.json.lock"));
  EXPECT_FALSE(exists(w + "/gone"));
}

TEST(FilesystemPlan, AHostFileItsOwnerCannotMakeFailsTheLowering) {
  TempTree tree;
  const std::string w = tree.dir("w");
  const std::string store = w + "/grants.json";
  const ViewFixture view(workspace_without_git(w), w);
  const base::OsError cause(ENOSPC);
  auto failed =
      view.lower_keeping({{.path = store, .create = [&] {
                             return Made(std::unexpected(std::make_shared<base::OsError>(cause)));
                           }}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "filesystem lowering failed for " + base::quoted(store) +
                ": cannot create a file the host keeps from the command: " + cause.message());
  EXPECT_FALSE(exists(store));
}

// The host's own code: a package and a virtual environment.
struct CodeTree {
  TempTree tree;
  std::string w = tree.dir("w");
  std::string venv = tree.dir("w/.venv/bin");
  std::string package = tree.file("w/.venv/lib/site-packages/burrowkit/__init__.py", "host");
  std::string helper = tree.file(
      "w/.venv/lib/site-packages/burrowkit/native/linux-x86_64/burrowkit-linux-helper", "host");
  std::string outside = tree.dir("env/bin");
  std::string site = tree.path("w/.venv/lib/site-packages");

  std::vector<HostTrustedFile> kept() const {
    return {{.path = tree.path("w/.venv"), .directory = true},
            {.path = tree.path("w/.venv/lib/site-packages/burrowkit"), .directory = true},
            {.path = tree.path("env"), .directory = true},
            {.path = tree.path("w/gone"), .directory = true}};
  }
};

TEST(FilesystemPlan, HostCodeDirectories) {
  CodeTree code;
  const std::string& w = code.w;
  // Inside the workspace, the environment is bound read-only (the package within it is
  // then no bind of its own); outside every writable area, and where missing, nothing
  // is added and nothing made.
  const ViewFixture view(workspace_without_git(w), w);
  EXPECT_EQ(shape(ok(view.lower_keeping(code.kept()))),
            concat({kViewHead, {"--bind-fd", "N", w}, kViewTail, {"[ro-bind]", w + "/.venv"}}));
  EXPECT_FALSE(exists(w + "/gone"));

  // A writable area that is the directory, or lies inside it, would let the command
  // change the host's code: refused, naming both.
  const std::string venv = code.tree.path("w/.venv");
  for (const std::string& area : {venv, venv + "/lib", code.tree.path("env/bin")}) {
    const ViewFixture inside(workspace_without_git(area), area);
    auto failed = inside.lower_keeping(code.kept());
    ASSERT_FALSE(failed) << area;
    const std::string directory = path::is_within(area, venv) ? venv : code.tree.path("env");
    EXPECT_EQ(failed.error().message(), "filesystem lowering failed for " + base::quoted(area) +
                                            ": writable area lies within " +
                                            base::quoted(directory) +
                                            ", the host's own code, which a launch keeps read-only")
        << area;
  }
}

TEST(FilesystemPlan, HostTrustedFileReachedThroughALinkInAWritableArea) {
  // The command could point the link elsewhere: nothing would keep the host's file.
  TempTree tree;
  const std::string w = tree.dir("w");
  const std::string elsewhere = tree.file("elsewhere/burrowkit.toml");
  const std::string final_link = tree.link("w/burrowkit.toml", elsewhere);
  tree.link("w/config", tree.path("elsewhere"));
  const ViewFixture view(workspace_without_git(w), w);
  for (const auto& [trusted, link] : {std::pair{final_link, final_link},
                                      std::pair{w + "/config/burrowkit.toml", w + "/config"}}) {
    auto failed = view.lower_keeping({{.path = trusted}});
    ASSERT_FALSE(failed) << trusted;
    EXPECT_EQ(failed.error().message(), "filesystem lowering failed for " + base::quoted(trusted) +
                                            ": protected path crosses writable symbolic link " +
                                            base::quoted(link));
  }
  // A missing file is not made there by its owner first.
  int calls = 0;
  const std::string missing = w + "/config/grants.json";
  auto failed = view.lower_keeping({{.path = missing, .create = [&] {
                                       ++calls;
                                       return Made{};
                                     }}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "filesystem lowering failed for " + base::quoted(missing) +
                                          ": protected path crosses writable symbolic link " +
                                          base::quoted(w + "/config"));
  EXPECT_EQ(calls, 0);
}

TEST(FilesystemPlan, MissingHostTrustedFileNamedThroughAHostLinkIsKeptWhereItLeads) {
  // The host names its file through a link of its own (outside every writable area),
  // and the workspace as it resolves: the command could make the file where the link
  // leads, so the view keeps it there as if it had been named that way, also where
  // directories above it are missing and its owner makes them.
  TempTree tree;
  const std::string w = tree.dir("real/w");
  const std::string home = tree.link("home", tree.path("real"));
  const ViewFixture view(workspace_without_git(w), w);
  for (const std::string name : {"grants.json", "state/app/grants.json"}) {
    SCOPED_TRACE(name);
    const bool owned = name.find('/') != std::string::npos;
    const auto keeping = [&](const std::string& path) {
      HostTrustedFile file{.path = path};
      if (owned) {
        file.create = [&tree, path] {
          tree.file(path.substr(tree.root().size() + 1));
          return Made{};
        };
      }
      // One after the other: each plan's placeholder goes with it, and the owner's file
      // is removed for the next.
      const Args args = shape(ok(view.lower_keeping({file})));
      std::filesystem::remove_all(w + "/state");
      return args;
    };
    const Args direct = keeping(w + "/" + name);
    EXPECT_NE(std::find(direct.begin(), direct.end(), w + "/" + name), direct.end());
    EXPECT_EQ(keeping(home + "/w/" + name), direct);
    EXPECT_FALSE(exists(w + "/grants.json"));
  }
}

TEST(FilesystemPlan, ReservedPaths) {
  TempTree tree;
  const std::string state = default_state_root();
  (void)ok(SetupLock::acquire());
  for (const std::string& path :
       {std::string("/proc/sys"), std::string("/dev"), state, state + "/mount-targets"}) {
    const ViewFixture view(
        restricted(
            {rule(tree.root(), AccessMode::Read),
             rule(path, AccessMode::Read).with_missing_path(policy::MissingPathBehavior::Skip)}),
        tree.root());
    auto failed = view.lower();
    ASSERT_FALSE(failed) << path;
    EXPECT_EQ(failed.error().message(),
              "filesystem lowering failed for " + base::quoted(path) +
                  ": the Linux backend reserves /proc and its private runtime/state mounts");
  }
  // A writable /tmp is fine, and the state root inside it is masked.
  const ViewFixture view(restricted({rule("/tmp", AccessMode::Write)}), tree.root());
  const FilesystemPlan plan = ok(view.lower());
  const Args args = shape(plan);
  const Args mask = {"[tmpfs 0000]", state};
  EXPECT_NE(std::search(args.begin(), args.end(), mask.begin(), mask.end()), args.end());
}

TEST(FilesystemPlan, SymbolicLinksInsideWritableAreas) {
  TempTree tree;
  tree.dir("real/u");
  const std::string link = tree.link("home", tree.path("real"));
  {
    const ViewFixture view(restricted({rule(link + "/u", AccessMode::Write)}), link + "/u");
    auto failed = view.lower();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "filesystem lowering failed for " + base::quoted(link + "/u") +
                  ": bind mount crosses writable symbolic link " + base::quoted(link));
  }
  {
    // A mask reached through a link inside the writable area.
    const std::string w = tree.dir("w");
    tree.link("w/to-real", tree.path("real"));
    const ViewFixture view(
        restricted({rule(w, AccessMode::Write), rule(w + "/to-real/u", AccessMode::Deny)}), w);
    auto failed = view.lower();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "filesystem lowering failed for " +
                                            base::quoted(w + "/to-real/u") +
                                            ": protected path crosses writable symbolic link " +
                                            base::quoted(w + "/to-real"));
  }
  {
    // With "/" writable the bind walk is off: a link to a readable directory is bound
    // where it leads.
    const ViewFixture view(restricted({rule("/", AccessMode::Write), rule(link, AccessMode::Read)}),
                           "/");
    const FilesystemPlan plan = ok(view.lower());
    const Args args = shape(plan);
    const Args bind = {"--ro-bind-fd", "N", link};
    EXPECT_NE(std::search(args.begin(), args.end(), bind.begin(), bind.end()), args.end());
  }
}

TEST(FilesystemPlan, MissingRulePaths) {
  TempTree tree;
  const std::string missing = tree.path("missing");
  {
    const ViewFixture view(
        restricted({rule(tree.root(), AccessMode::Read), rule(missing, AccessMode::Read)}),
        tree.root());
    auto failed = view.lower();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "filesystem lowering failed for " + base::quoted(missing) +
                  ": cannot inspect scope metadata: No such file or directory (os error 2)");
  }
  {
    const ViewFixture view(
        restricted(
            {rule(tree.root(), AccessMode::Read),
             rule(missing, AccessMode::Read).with_missing_path(policy::MissingPathBehavior::Skip)}),
        tree.root());
    EXPECT_EQ(shape(ok(view.lower())),
              concat({kViewHead, {"--ro-bind-fd", "N", tree.root()}, kViewTail}));
  }
  {
    // "skip" forgives only a missing path.
    tree.dir("closed/inner");
    ::chmod(tree.path("closed").c_str(), 0);
    const std::string unreadable = tree.path("closed/inner");
    const ViewFixture view(restricted({rule(tree.root(), AccessMode::Read),
                                       rule(unreadable, AccessMode::Read)
                                           .with_missing_path(policy::MissingPathBehavior::Skip)}),
                           tree.root());
    testing::without_capabilities([&] {
      auto failed = view.lower();
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().message(),
                "filesystem lowering failed for " + base::quoted(unreadable) +
                    ": cannot inspect scope metadata: Permission denied (os error 13)");
    });
  }
}

TEST(FilesystemPlan, GatewaySocketIsBoundLast) {
  TempTree tree;
  const base::UniqueFd socket(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const ViewFixture view(Sides{.requested = FilesystemPolicy::unrestricted()}, tree.root());
  const FilesystemPlan plan = ok(view.lower(nullptr, socket.get()));
  const Args args = shape(plan);
  const Args last(args.end() - 5, args.end());
  EXPECT_EQ(last, (Args{"--dir", "/dev/.burrowkit-runtime/network", "--ro-bind-fd", "N",
                        "/dev/.burrowkit-runtime/network/gateway.sock"}));
  EXPECT_EQ(plan.descriptors.size(), 3u);
  EXPECT_NE(plan.descriptors[2].get(), socket.get());
}

TEST(FilesystemPlan, RequestOfAnotherBackendIsRefused) {
  TempTree tree;
  const ViewFixture view(restricted({rule(tree.root(), AccessMode::Read)}), tree.root());
  const testing::TestBackend other;
  auto failed = view.lower(&other);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Kind::Contract);
  EXPECT_EQ(failed.error().message(),
            "backend preflight failed: prepared backend request belongs to a different backend "
            "instance");
}

// What a command can do inside the views, under the real Bubblewrap.
struct Probe {
  const char* name;
  std::string command;
  bool succeeds;
};

void expect_probes(const FilesystemPlan& plan, const std::vector<Probe>& probes,
                   const std::string& directory = "/") {
  std::string script;
  for (const Probe& probe : probes) {
    script += "if ( " + probe.command + " ) >/dev/null 2>&1; then echo '" + probe.name +
              " yes'; else echo '" + probe.name + " no'; fi\n";
  }
  const auto run = testing::run_in_view(plan, script, directory);
  ASSERT_EQ(run.status, 0) << run.output;
  std::string expected;
  for (const Probe& probe : probes) {
    expected += std::string(probe.name) + (probe.succeeds ? " yes\n" : " no\n");
  }
  EXPECT_EQ(run.output, expected);
}

TEST(FilesystemView, RestrictedView) {
  TempTree tree;
  tree.file("ro/readme", "readable");
  const std::string w = tree.dir("w");
  tree.file("w/.git/HEAD", "ref: x\n");
  tree.file("w/secret/file", "hidden");
  tree.file("w/keys/id.pem", "private");
  tree.file("w/docs/guide", "text");
  tree.file("outside/file", "unseen");
  tree.link("w/to-ro", tree.path("ro"));
  const std::string state = default_state_root();
  std::vector<policy::FilesystemRule> rules = system_rules();
  rules.push_back(rule(tree.path("ro"), AccessMode::Read));
  rules.push_back(ok(rule(w, AccessMode::Write)
                         .with_read_only_subpath(ok(policy::PathSelector::absolute(w + "/docs")))));
  rules.push_back(rule(w + "/secret", AccessMode::Deny));
  rules.push_back(testing::deny_glob(w + "/**/*.pem", true));
  std::optional<FilesystemPlan> plan;
  {
    const ViewFixture view(restricted(std::move(rules)), w);
    plan.emplace(ok(view.lower()));
  }
  expect_probes(*plan,
                {
                    {"read a readable file", "grep -q readable " + tree.path("ro/readme"), true},
                    {"write a readable directory", "touch " + tree.path("ro/new"), false},
                    {"write the workspace", "echo hi > " + w + "/made", true},
                    {"see an unnamed directory", "ls " + tree.path("outside"), false},
                    {"see /etc", "ls /etc", false},
                    {"read a denied directory", "cat " + w + "/secret/file", false},
                    {"list a denied directory", "test -n \"$(ls -A " + w + "/secret)\"", false},
                    {"write a denied directory", "touch " + w + "/secret/x", false},
                    {"read a deny-glob match", "grep -q private " + w + "/keys/id.pem", false},
                    {"write a deny-glob match", "echo x > " + w + "/keys/id.pem", false},
                    {"write a read-only subpath", "touch " + w + "/docs/x", false},
                    {"read a read-only subpath", "grep -q text " + w + "/docs/guide", true},
                    {"write .git", "touch " + w + "/.git/x", false},
                    {"read through a link", "grep -q readable " + w + "/to-ro/readme", true},
                    {"see the state root", "ls " + state, false},
                    {"write the root", "touch /new-top", false},
                    {"read /proc", "test -r /proc/self/status", true},
                },
                w);
  std::ifstream made(w + "/made");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(made)), {}), "hi\n");
}

TEST(FilesystemView, HostTrustedFilesStayAsTheHostLeftThem) {
  TempTree tree;
  const std::string w = tree.dir("w");
  const std::string profile = tree.file("w/burrowkit.toml", "original");
  const std::string store = tree.file("w/state/app/grants.json", "original");
  const std::string lock = tree.file("w/state/app/grants.json.lock", "host lock");
  const ViewFixture view(workspace_without_git(w, system_rules()), w);
  const FilesystemPlan plan =
      ok(view.lower_keeping({{.path = profile}, {.path = store}, {.path = lock, .hidden = true}}));
  expect_probes(plan,
                {
                    {"read the profile", "grep -q original burrowkit.toml", true},
                    {"append to the profile", "echo x >> burrowkit.toml", false},
                    {"remove the profile", "rm -f burrowkit.toml", false},
                    {"rename over the profile", "echo x > new && mv -f new burrowkit.toml", false},
                    {"link over the profile", "ln -sf /etc/passwd burrowkit.toml", false},
                    {"write the store", "echo x > state/app/grants.json", false},
                    {"move the store directory", "mv state/app state/moved", false},
                    {"move the directory above it", "mv state moved", false},
                    {"read the lock", "grep -q host state/app/grants.json.lock", false},
                    {"write beside the store", "echo x > state/app/notes", true},
                },
                w);
  std::ifstream kept(profile);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "original");
}

TEST(FilesystemView, HostCodeStaysAsTheHostLeftIt) {
  CodeTree code;
  const ViewFixture view(workspace_without_git(code.w, system_rules()), code.w);
  const FilesystemPlan plan = ok(view.lower_keeping(code.kept()));
  const std::string package = ".venv/lib/site-packages/burrowkit";
  expect_probes(plan,
                {
                    {"read the package", "grep -q host " + package + "/__init__.py", true},
                    {"append to the package", "echo x >> " + package + "/__init__.py", false},
                    {"replace the helper",
                     "cp /bin/true h && mv -f h " + package + "/native/linux-x86_64/" +
                         "burrowkit-linux-helper",
                     false},
                    {"add a program to the environment", "touch .venv/bin/bwrap", false},
                    {"add a .pth file", "echo import os > .venv/lib/site-packages/x.pth", false},
                    {"move the environment aside", "mv .venv moved", false},
                    {"write beside the environment", "echo x > notes", true},
                },
                code.w);
  std::ifstream kept(code.package);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "host");
}

TEST(FilesystemView, UnrestrictedView) {
  TempTree tree;
  const std::string file = tree.file("note", "plain");
  const ViewFixture view(Sides{.requested = FilesystemPolicy::unrestricted()}, tree.root());
  const FilesystemPlan plan = ok(view.lower());
  expect_probes(plan, {
                          {"read /etc", "test -r /etc/passwd", true},
                          {"read a host file", "grep -q plain " + file, true},
                          {"write a host file", "echo changed > " + file, true},
                          {"see the state root", "ls " + default_state_root(), false},
                          {"use /dev/null", "echo x > /dev/null", true},
                      });
  std::ifstream written(file);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(written)), {}), "changed\n");
}

TEST(FilesystemView, WritableRootStaysWritableInTheRestrictedMode) {
  // A restricted policy that grants write on "/" itself: remounting the root
  // read-only would take that write away from everything below it.
  TempTree tree;
  const std::string w = tree.dir("w");
  // (".git" is not protected here, or a temporary "/.git" would appear on the host.)
  Sides sides = restricted({rule("/", AccessMode::Write)});
  sides.requested = std::move(sides.requested).dangerously_allow_git_write();
  const ViewFixture view(sides, w);
  const FilesystemPlan plan = ok(view.lower());
  EXPECT_FALSE(plan.read_only_root);
  expect_probes(plan, {{"write the workspace", "touch " + w + "/made", true},
                       {"see the state root", "ls " + default_state_root(), false}});
  EXPECT_TRUE(exists(w + "/made"));

  // Read on "/" and write on the workspace: the root is remounted read-only, the
  // workspace stays writable.
  const ViewFixture narrower(restricted({rule("/", AccessMode::Read), rule(w, AccessMode::Write)}),
                             w);
  const FilesystemPlan read_only = ok(narrower.lower());
  EXPECT_TRUE(read_only.read_only_root);
  expect_probes(read_only, {{"write the workspace", "touch " + w + "/again", true},
                            {"write elsewhere", "touch " + tree.path("top"), false}});
}

// Whether any argument of `plan` names `path` or a path below it.
// Whether the plan mounts something at or below `path`, by an argument or a view step.
bool names(const FilesystemPlan& plan, const std::string& path) {
  const auto below = [&](const std::string& mounted) { return path::is_within(mounted, path); };
  return std::any_of(plan.arguments.begin(), plan.arguments.end(), below) ||
         std::any_of(plan.view_steps.begin(), plan.view_steps.end(),
                     [&](const ViewStep& step) { return below(step.path); });
}

TEST(FilesystemView, DenyGlobMatchesReachedThroughWorkspaceLinksAreMaskedWhereTheyLive) {
  TempTree tree;
  const std::string w = tree.dir("w");
  const std::string cert = tree.file("w/.venv/lib/py/site/cert.pem", "secret");
  tree.link("w/.venv/lib64", "lib");
  const std::string direct = tree.file("w/keys/id.pem", "secret");
  const std::string elsewhere = tree.file("outside/id.pem", "secret");
  tree.file("outside/readme", "plain");
  tree.link("w/key.pem", elsewhere);
  tree.link("w/certs", tree.path("outside"));
  for (const AccessMode access : {AccessMode::Write, AccessMode::Read}) {
    std::vector<policy::FilesystemRule> rules = system_rules();
    rules.push_back(rule(w, access));
    rules.push_back(rule(tree.path("outside"), AccessMode::Read));
    rules.push_back(testing::deny_glob("**/*.pem", false));
    Sides sides = restricted(std::move(rules), {w});
    sides.requested = std::move(sides.requested).dangerously_allow_git_write();
    std::optional<FilesystemPlan> plan;
    {
      const ViewFixture view(sides, w);
      plan.emplace(ok(view.lower()));
    }
    const std::string label = access == AccessMode::Write ? "writable" : "read-only";
    // No mount passes through a link in the workspace; the files are masked where they are.
    for (const std::string& through : {w + "/.venv/lib64", w + "/key.pem", w + "/certs"}) {
      EXPECT_FALSE(names(*plan, through)) << label << " " << through;
    }
    for (const std::string& mask : {cert, direct, elsewhere}) {
      EXPECT_TRUE(names(*plan, mask)) << label << " " << mask;
    }
    expect_probes(
        *plan,
        {
            {"read through the environment link", "cat .venv/lib64/py/site/cert.pem", false},
            {"read where it lives", "cat .venv/lib/py/site/cert.pem", false},
            {"read a direct match", "cat keys/id.pem", false},
            {"read a linked key", "cat key.pem", false},
            {"read a key through a linked directory", "cat certs/id.pem", false},
            {"read that key by its own name", "cat " + elsewhere, false},
            {"read beside it through the link", "grep -q plain certs/readme", true},
        },
        w);
    EXPECT_TRUE(std::filesystem::is_symlink(w + "/.venv/lib64")) << label;
  }
}

TEST(FilesystemPlan, DenyGlobMatchesThroughWorkspaceLinksThatCannotBeMaskedFail) {
  // Masking where these lead would hide what the policy grants: the workspace itself, a
  // bound directory, a directory holding one.
  struct Case {
    const char* name;
    std::string target;
  };
  TempTree tree;
  const std::string w = tree.dir("w");
  const std::string bound = tree.dir("bound");
  // (A link to the root itself would have the walk read the whole host first.)
  const Case cases[] = {
      {"workspace", w}, {"bound directory", bound}, {"above the workspace", tree.root()}};
  for (const Case& c : cases) {
    const std::string link = tree.link("w/link.pem", c.target);
    std::vector<policy::FilesystemRule> rules = system_rules();
    rules.push_back(rule(bound, AccessMode::Read));
    rules.push_back(rule(w, AccessMode::Write));
    rules.push_back(testing::deny_glob("*.pem", false));
    const ViewFixture view(restricted(std::move(rules), {w}), w);
    auto failed = view.lower();
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().message(), "filesystem lowering failed for " + base::quoted(link) +
                                            ": protected path crosses writable symbolic link " +
                                            base::quoted(link))
        << c.name;
    std::filesystem::remove(link);
  }
}

TEST(FilesystemView, DenyGlobMatchThroughALinkIsMaskedUnderEveryNameABindGivesIt) {
  // The workspace and a readable directory beside it are reached through a link on the
  // host, so the view shows each under that name, away from the canonical one.
  TempTree tree;
  tree.dir("real/ws");
  const std::string key = tree.file("real/secrets/k.pem", "secret");
  tree.link("real/ws/certs", "../secrets");
  const std::string home = tree.link("home", tree.path("real"));
  const std::string w = home + "/ws";
  std::vector<policy::FilesystemRule> rules = system_rules();
  rules.push_back(rule(w, AccessMode::Read));
  rules.push_back(rule(home + "/secrets", AccessMode::Read));
  rules.push_back(testing::deny_glob("**/*.pem", false));
  Sides sides = restricted(std::move(rules), {w});
  sides.requested = std::move(sides.requested).dangerously_allow_git_write();
  const ViewFixture view(sides, w);
  const FilesystemPlan plan = ok(view.lower());
  EXPECT_TRUE(names(plan, key));
  expect_probes(plan,
                {{"read through the workspace link", "cat certs/k.pem", false},
                 {"read by the bound name", "cat " + home + "/secrets/k.pem", false},
                 {"list the bound directory", "ls " + home + "/secrets", true}},
                w);
}

TEST(FilesystemView, DenyInsideABindInsideADenyStays) {
  // Denying a link hides the directory it leads to, which holds a readable directory
  // with a denied file: the bind puts the host's files back over the outer mask.
  TempTree tree;
  const std::string outer = tree.dir("outer");
  const std::string bound = tree.dir("outer/bound");
  const std::string secret = tree.file("outer/bound/secret", "secret");
  tree.file("outer/bound/plain", "plain");
  const std::string alias = tree.link("alias", outer);
  std::vector<policy::FilesystemRule> rules = system_rules();
  rules.push_back(rule(alias, AccessMode::Deny));
  rules.push_back(rule(bound, AccessMode::Read));
  rules.push_back(rule(secret, AccessMode::Deny));
  const ViewFixture view(restricted(std::move(rules)), bound);
  const FilesystemPlan plan = ok(view.lower());
  expect_probes(plan, {{"read the denied file", "cat " + secret, false},
                       {"read beside it", "grep -q plain " + bound + "/plain", true}});
}

TEST(CheckedPath, LinksAreFollowedOnlyOutsideWhereASandboxMayWrite) {
  TempTree tree;
  const std::string w = tree.dir("w");
  tree.dir("real/d");
  tree.file("real/d/f", "x");
  tree.link("host-link", tree.path("real"));
  tree.link("w/planted", tree.path("real"));
  tree.link("w/relative", "../real");
  tree.dir("w/sub");
  tree.link("loop", tree.path("loop"));
  const std::vector<std::string> areas = {w};
  struct Case {
    std::string path;
    bool follow_last;
    // Where it resolves, or the errno and link of the refusal.
    std::string resolved;
    int error = 0;
    std::string link = {};
  };
  const Case cases[] = {
      {w + "/sub", true, w + "/sub"},
      // The host's own link outside every area is followed, to where it leads.
      {tree.path("host-link/d/f"), true, tree.path("real/d/f")},
      {tree.path("w/sub/../../real/d"), true, tree.path("real/d")},
      // A link a sandbox could have left is never followed, absolute or relative.
      {w + "/planted/d", true, "", ELOOP, w + "/planted"},
      {w + "/relative/d", true, "", ELOOP, w + "/relative"},
      {w + "/planted", true, "", ELOOP, w + "/planted"},
      // Unless it is the last name and the link itself is asked for.
      {w + "/planted", false, w + "/planted"},
      {tree.path("loop"), true, "", ELOOP, ""},
      {w + "/sub/missing", true, "", ENOENT, ""},
      {tree.path("real/d/f/below"), true, "", ENOTDIR, ""},
  };
  for (const Case& c : cases) {
    auto opened = open_checked(c.path, areas, c.follow_last);
    if (c.error == 0) {
      ASSERT_TRUE(opened) << c.path << ": " << opened.error().error;
      EXPECT_EQ(opened->resolved, c.resolved) << c.path;
      struct stat info {};
      ASSERT_EQ(::lstat(c.resolved.c_str(), &info), 0);
      EXPECT_EQ(opened->info.st_ino, info.st_ino) << c.path;
    } else {
      ASSERT_FALSE(opened) << c.path;
      EXPECT_EQ(opened.error().error, c.error) << c.path;
      EXPECT_EQ(opened.error().link, c.link) << c.path;
    }
  }
}

TEST(FilesystemView, APlaceChangedSinceTheLookGetsNoMount) {
  // Between the look and the mounts another sandbox may change what the workspace holds.
  // The mounts there are made onto what was looked at, or not at all: nothing outside the
  // workspace is reached, and a launch can start again from a new look.
  struct Case {
    const char* name;
    // Changes the tree after the plan was made; `outside` must stay as it is.
    std::function<void(TempTree&, const std::string& w, const std::string& outside)> change;
    // The failure's text after the path, or nothing when the view is made; the path that
    // fails and the link it names, relative to the tree.
    std::optional<std::string> failure;
    std::string failing_path;
    std::string link = {};
  };
  const auto swap_for_link = [](const std::string& link, const std::string& target) {
    std::filesystem::rename(link, link + ".real");
    std::filesystem::create_directory_symlink(target, link);
  };
  const Case cases[] = {
      // Made before the old one went, so that it cannot get the old inode number back.
      {"a denied file replaced",
       [](TempTree& tree, auto&, auto&) {
         tree.file("w/keep/k.pem.new", "other");
         std::filesystem::rename(tree.path("w/keep/k.pem.new"), tree.path("w/keep/k.pem"));
       },
       "it changed while the sandbox was set up", "w/keep/k.pem"},
      {"a denied file removed",
       [](TempTree& tree, auto&, auto&) { std::filesystem::remove(tree.path("w/keep/k.pem")); },
       std::nullopt, ""},
      {"a directory above a mask swapped for an absolute link",
       [&](TempTree&, const std::string& w, const std::string& outside) {
         swap_for_link(w + "/keep", outside);
       },
       "bind mount crosses writable symbolic link", "w/keep", "w/keep"},
      {"a directory above a mask swapped for a relative link",
       [&](TempTree&, const std::string& w, auto&) { swap_for_link(w + "/keep", "../outside"); },
       "bind mount crosses writable symbolic link", "w/keep", "w/keep"},
      {"a missing read-only path's parent swapped for a link",
       [&](TempTree&, const std::string& w, const std::string& outside) {
         std::filesystem::create_directory_symlink(outside, w + "/gen");
       },
       "protected path crosses writable symbolic link", "w/gen/out", "w/gen"},
  };
  for (const Case& c : cases) {
    TempTree tree;
    const std::string w = tree.dir("w");
    tree.file("w/keep/k.pem", "secret");
    const std::string outside = tree.dir("outside");
    tree.file("outside/passwd", "host");
    std::vector<policy::FilesystemRule> rules = system_rules();
    rules.push_back(
        ok(rule(w, AccessMode::Write)
               .with_read_only_subpath(ok(policy::PathSelector::absolute(w + "/gen/out")))));
    rules.push_back(testing::deny_glob("**/*.pem", false));
    Sides sides = restricted(std::move(rules));
    sides.requested.protected_relative_paths.clear();
    sides.workspace_roots = {w};
    std::optional<FilesystemPlan> plan;
    {
      const ViewFixture view(sides, w);
      plan.emplace(ok(view.lower()));
    }
    c.change(tree, w, outside);
    const auto run = testing::run_in_view(*plan, "cat " + w + "/keep/k.pem; echo written >> " + w +
                                                     "/keep/passwd; touch " + w + "/gen/out " + w +
                                                     "/keep/made; exit 0");
    if (c.failure) {
      ASSERT_TRUE(run.steps_failed) << c.name;
      const std::string link = c.link.empty() ? "" : " " + base::quoted(tree.path(c.link));
      EXPECT_EQ(run.steps_failed->message(), "filesystem lowering failed for " +
                                                 base::quoted(tree.path(c.failing_path)) + ": " +
                                                 *c.failure + link)
          << c.name;
    } else {
      EXPECT_FALSE(run.steps_failed) << c.name << ": " << run.steps_failed->message();
      EXPECT_EQ(run.output.find("secret"), std::string::npos) << c.name;
    }
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(outside)) {
      left.push_back(entry.path().filename());
    }
    EXPECT_EQ(left, std::vector<std::string>{"passwd"}) << c.name;
    std::ifstream passwd(outside + "/passwd");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(passwd), {}), "host") << c.name;
  }
}

TEST(FilesystemView, DenyGlobMatchesGoneBeforeTheMasksAreLeftOut) {
  // The host's build removes matches between the walk and the mask plan: what is gone
  // is not made again on the host for a mask, nor fails the launch.
  TempTree tree;
  const std::string w = tree.dir("w");
  const std::string file = tree.file("w/tmp/a.pem", "x");
  const std::string directory = tree.dir("w/gone/sub");
  tree.file("w/gone/sub/b.pem", "x");
  const std::string kept = tree.file("w/kept.pem", "secret");
  const std::string profile = w + "/burrowkit.toml";
  std::vector<policy::FilesystemRule> rules = system_rules();
  rules.push_back(testing::deny_glob("**/*.pem", false));
  Sides sides = workspace_without_git(w, std::move(rules));
  sides.workspace_roots = {w};
  const ViewFixture view(sides, w);
  // The host makes its profile only once the walk is done: the moment to remove them.
  const HostTrustedFile trusted{.path = profile, .create = [&]() -> Made {
                                  std::filesystem::remove(file);
                                  std::filesystem::remove_all(tree.path("w/gone"));
                                  tree.file("w/burrowkit.toml", "profile");
                                  return {};
                                }};
  std::optional<FilesystemPlan> plan(ok(view.lower_keeping({trusted})));
  EXPECT_FALSE(names(*plan, file));
  EXPECT_FALSE(names(*plan, tree.path("w/gone")));
  EXPECT_TRUE(plan->mount_targets.empty());
  expect_probes(*plan,
                {{"read the match still there", "cat kept.pem", false},
                 {"make a removed one again", "echo new > tmp/a.pem", true}},
                w);
  plan.reset();
  EXPECT_FALSE(exists(directory));
  std::ifstream made(file);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(made)), {}), "new\n");
}

}  // namespace
}  // namespace burrowkit::linux_backend
