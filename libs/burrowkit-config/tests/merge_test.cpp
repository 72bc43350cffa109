// Profile merging: identities of keyed entries, in-place replacement, the keys that reset
// what earlier profiles accumulated, and the environment entries.
#include "burrowkit/config/merge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "burrowkit/base/unicode.hpp"
#include "burrowkit/policy/domain.hpp"
#include "resolve_support.hpp"

namespace burrowkit::config {
namespace {

using permissions::PlatformId;

// Merges the named profiles of `text` in the given order, as resolution would.
RawPlatformProfile merged(std::string_view text, const std::vector<std::string>& order,
                          std::optional<PlatformId> platform = std::nullopt) {
  // The text is parsed by resolve_support::load, so any parse failure is handled there rather than
  // by this helper.
  const Config config = resolve_support::load(text);
  // The Windows flag is true only when the platform is Windows, so the default nullopt and every
  // other platform build a merger that compares keys as POSIX paths.
  ProfileMerger merger = ProfileMerger::create(platform == PlatformId::Windows);
  // Profiles are applied in the given order, so each later profile overrides or replaces what the
  // earlier ones left.
  for (const std::string& name : order) {
    auto found = config.profiles().find(name);
    if (found == config.profiles().end()) {
      // An unknown name fails the test but the loop continues, so the remaining profiles still
      // merge and the later expectations still run on the partial result.
      ADD_FAILURE() << "no profile " << name;
      continue;
    }
    // The platform goes to apply as well as to create, so the per-platform overrides of the chosen
    // platform are merged along with the profile's own sections.
    merger.apply(found->second, platform);
  }
  // finish is called on an rvalue, so the merger is consumed here and must not be used afterwards.
  return std::move(merger).finish();
}

// Only target, path and pattern are set and every other field keeps its default, so two such rules
// differ only in what the identity key looks at.
RawFilesystemRule rule(RawFilesystemTarget target, std::optional<std::string> path,
                       std::optional<std::string> pattern = std::nullopt) {
  RawFilesystemRule out;
  out.target = target;
  out.path = std::move(path);
  out.pattern = std::move(pattern);
  return out;
}

// Each case states whether two rules must share a merge key under the given platform flag; the
// cases cover path cleaning, case, invalid paths, locations and globs.
TEST(MergeKeys, FilesystemRuleIdentity) {
  using T = RawFilesystemTarget;
  struct Case {
    const char* name;
    RawFilesystemRule a, b;
    bool windows;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"workspace cleaned", rule(T::Workspace, "src"), rule(T::Workspace, "./src/"), false, true},
      {"absolute components", rule(T::Absolute, "/a//b/"), rule(T::Absolute, "/a/./b"), false,
       true},
      {"absolute case", rule(T::Absolute, "/A"), rule(T::Absolute, "/a"), false, false},
      // A valid path never meets an invalid one, whatever the semantics.
      {"valid vs invalid", rule(T::Absolute, "/a"), rule(T::Absolute, "a"), false, false},
      // Invalid paths compare as platform paths: Windows folds case and separators.
      {"invalid windows", rule(T::Absolute, "C:\\X"), rule(T::Absolute, "c:/x"), true, true},
      {"invalid posix", rule(T::Absolute, "C:\\X"), rule(T::Absolute, "c:/x"), false, false},
      {"no path", rule(T::Absolute, std::nullopt), rule(T::Absolute, std::nullopt), false, true},
      {"no path vs path", rule(T::Workspace, std::nullopt), rule(T::Workspace, "."), false, false},
      {"same path other target", rule(T::Absolute, "/a"), rule(T::Workspace, "/a"), false, false},
      // A location ignores a stray path.
      {"tmpdir stray path", rule(T::Tmpdir, "/x"), rule(T::Tmpdir, std::nullopt), false, true},
      {"root vs minimal", rule(T::Root, std::nullopt), rule(T::Minimal, std::nullopt), false,
       false},
      {"glob same text", rule(T::AbsoluteGlob, std::nullopt, "/x/**"),
       rule(T::AbsoluteGlob, std::nullopt, "/x//**"), false, true},
      {"glob kinds differ", rule(T::AbsoluteGlob, std::nullopt, "x/*"),
       rule(T::WorkspaceGlob, std::nullopt, "x/*"), false, false},
      {"glob without pattern", rule(T::WorkspaceGlob, std::nullopt),
       rule(T::WorkspaceGlob, std::nullopt), false, true},
  };
  // The trace names the failing case, because the cases share one loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FilesystemRuleKey a = merge::filesystem_rule_key(c.a, c.windows);
    const FilesystemRuleKey b = merge::filesystem_rule_key(c.b, c.windows);
    EXPECT_EQ(a == b, c.equal);
    // Equal keys must hash equally or hashed lookups would miss them; unequal keys may still
    // collide, so their hashes are not compared.
    if (c.equal) {
      EXPECT_EQ(a.hash(), b.hash());
    }
  }
}

TEST(MergeKeys, DomainRuleKey) {
  struct Case {
    const char* pattern;
    const char* key;
  };
  // The key trims white space, drops trailing dots, lower-cases and removes a port; for example "
  // **.Example.org:8443 " becomes "**.example.org".
  const std::vector<Case> cases = {
      {"Example.COM.", "example.com"},
      {" **.Example.org:8443 ", "**.example.org"},
      // Malformed patterns still merge with their respellings.
      {" Bad..Host.. ", "bad..host"},
      {"bad..HOST", "bad..host"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(merge::domain_rule_key(c.pattern), c.key) << c.pattern;
  }
}

// The key skips compiling patterns that cannot fail to compile; it must still be what
// compiling every pattern gives, also for patterns whose escapes, classes or groups fail.
TEST(MergeKeys, DomainRuleKeyAgreesWithCompiling) {
  // compiled_key is the reference: a pattern that normalizes and compiles keys by its normalized
  // form, and any other pattern keys by its trimmed, dot-stripped, ASCII-lower-cased text with any
  // port left in place.
  auto compiled_key = [](std::string_view pattern) {
    if (auto normalized = policy::network::normalize_domain_pattern(pattern)) {
      if (policy::network::compile_domain_matcher(*normalized)) return *normalized;
    }
    std::string_view text = base::trim_white_space(pattern);
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    std::string out(text);
    for (char& c : out) {
      // Only ASCII A to Z are folded, so the bytes of a non-ASCII capital such as "\xC3\x89" stay
      // as written in the fallback key.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  // These are hand-picked cases for escapes, classes, groups, addresses, ports and non-ASCII
  // bytes, with some that compile and some that do not.
  std::vector<std::string> patterns = {
      "*",
      "*.Example.com",
      "**.a.b",
      "a?b.example",
      "x\\.com",
      "x\\",
      "[a-c].org",
      "[c-a].org",
      "[abc.org",
      "]a.org",
      "{a,b}.net",
      "{a.net",
      "a}.net",
      "{a,{b}}.net",
      "*.{x,y}.io",
      "\\*.a",
      "a,b.com",
      "ex ample.com",
      "\xC3\xA9.fr",
      "\xFF.com",
      "",
      "..",
      "a..b",
      "1.2.3.4",
      "[::1]",
      "*.[::1]",
      "a:80",
      "%25.x",
      // A port and non-ASCII capitals are normalized away, but stay in the key of a
      // pattern that does not compile.
      "a}.net:80",
      "[c-a].org:443",
      "{a.net:8",
      "x\\:8",
      "\xC3\x89{.fr",
      "\xC3\x89}.fr",
  };
  // And random texts over the characters that matter.
  std::mt19937 random(7);
  // The alphabet holds the glob, class, group and escape characters together with a space and a
  // colon, which are the characters that decide whether a pattern compiles.
  const std::string_view alphabet = "ab.*?[]{},\\-!^ :";
  // The fixed seed makes all 2000 rounds repeatable, and each text is 1 to 8 characters long.
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    const int length = 1 + static_cast<int>(random() % 8);
    for (int j = 0; j < length; ++j) text += alphabet[random() % alphabet.size()];
    // Each text is added both with and without a port, so that port removal is checked on
    // compiling and on failing patterns alike; the suffixed copy is pushed first because the next
    // line moves the text.
    patterns.push_back(text + ":8080");
    patterns.push_back(std::move(text));
  }
  for (const std::string& pattern : patterns) {
    EXPECT_EQ(merge::domain_rule_key(pattern), compiled_key(pattern)) << pattern;
  }
}

TEST(MergeKeys, EnvironmentFilterKey) {
  // Environment filter patterns key without regard to case, so "AWS_*" and "aws_*" merge as one
  // filter.
  EXPECT_EQ(merge::environment_filter_key("AWS_*"), merge::environment_filter_key("aws_*"));
  // A different wildcard makes a different key, so "*" and "?" stay apart even with the same
  // prefix.
  EXPECT_NE(merge::environment_filter_key("AWS_*"), merge::environment_filter_key("AWS_?"));
  // Invalid patterns key by their lower-case text and never meet a valid one.
  EXPECT_EQ(merge::environment_filter_key("A=B"), merge::environment_filter_key("a=b"));
  // Both patterns here are lower-case and differ only in "=" versus "_", so an invalid pattern
  // never shares a key with a valid one.
  EXPECT_NE(merge::environment_filter_key("a=b"), merge::environment_filter_key("a_b"));
}

// The positions agree with a plain list, inline and past it, and after a reset.
TEST(MergeKeys, KeyPositionsAgreeWithAList) {
  // A plain vector is the model: the position of an id is its index of first insertion, and the
  // fixed seed keeps all 200 rounds repeatable.
  std::mt19937 random(1215);
  for (int round = 0; round < 200; ++round) {
    detail::KeyPositions positions;
    std::vector<std::uint32_t> list;
    // The ids are drawn from 1 to 48 values, so repeats are frequent, while the 0 to 79 steps let
    // some lists grow long.
    const std::uint32_t range = 1 + random() % 48;
    const int steps = static_cast<int>(random() % 80);
    for (int step = 0; step < steps; ++step) {
      // About one step in 40 clears both structures, which checks that positions restart from zero
      // after a reset.
      if (random() % 40 == 0) {
        positions.clear();
        list.clear();
      }
      const std::uint32_t id = random() % range;
      const auto found = std::find(list.begin(), list.end(), id);
      // For a missing id, the expected position is the list size, which is the slot a new entry
      // takes.
      const std::size_t expected = static_cast<std::size_t>(found - list.begin());
      EXPECT_EQ(positions.contains(id), found != list.end());
      // find_or_add returns the position and whether the id was new, so a present id must report
      // its existing index and false.
      const auto [position, added] = positions.find_or_add(id);
      EXPECT_EQ(position, expected);
      EXPECT_EQ(added, found == list.end());
      if (added) list.push_back(id);
      // ASSERT ends the round on a size mismatch, because every later position comparison would
      // then be off.
      ASSERT_EQ(positions.size(), list.size());
    }
    // id_at must map each position back to the id that was stored there.
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(positions.id_at(i), list[i]);
  }
}

// "./src/" keys the same as "src", so the child's workspace rule and its root rule replace entries
// 0 and 1 where they stand, tmpdir is untouched, and minimal, whose key differs from root, is
// appended.
TEST(Merge, RulesReplaceInPlace) {
  const RawPlatformProfile result = merged(R"(
[[profiles.parent.filesystem.rules]]
target = "workspace"
path = "src"
access = "write"
[[profiles.parent.filesystem.rules]]
target = "root"
access = "read"
[[profiles.parent.filesystem.rules]]
target = "tmpdir"
access = "write"
[[profiles.child.filesystem.rules]]
target = "workspace"
path = "./src/"
access = "read"
[[profiles.child.filesystem.rules]]
target = "root"
access = "deny"
[[profiles.child.filesystem.rules]]
target = "minimal"
access = "read"
)",
                                           {"parent", "child"});
  ASSERT_TRUE(result.filesystem);
  const auto& rules = result.filesystem->rules;
  ASSERT_EQ(rules.size(), 4u);
  // The replacing entry brings the child's spelling as well as its access.
  EXPECT_EQ(rules[0].path, "./src/");
  EXPECT_EQ(rules[0].access, policy::AccessMode::Read);
  EXPECT_EQ(rules[1].target, RawFilesystemTarget::Root);
  EXPECT_EQ(rules[1].access, policy::AccessMode::Deny);
  EXPECT_EQ(rules[2].target, RawFilesystemTarget::Tmpdir);
  EXPECT_EQ(rules[3].target, RawFilesystemTarget::Minimal);
}

// Long lists: an entry far down the merged list is still found by its key and replaced
// where it stands, and new entries after it still append.
TEST(Merge, LongListsReplaceInPlace) {
  // The parent lists the domains d0 through d39, all allowed.
  std::string text = "[profiles.parent]\nnetwork = { domains = [";
  for (int i = 0; i < 40; ++i) {
    text += "{ pattern = \"d" + std::to_string(i) + ".test\", access = \"allow\" }, ";
  }
  text += "] }\n[profiles.child]\nnetwork = { domains = [";
  // The child respells three of them with capitals and a trailing dot, which key the same as the
  // lower-case names, so each one replaces its entry at indexes 37, 3 and 20.
  for (int i : {37, 3, 20}) {
    text += "{ pattern = \"D" + std::to_string(i) + ".Test.\", access = \"deny\" }, ";
  }
  // new.test has no match and is appended, while d38.test replaces its entry in place, giving 40
  // plus 1 entries.
  text +=
      "{ pattern = \"new.test\", access = \"deny\" }, { pattern = \"d38.test\", access = \"deny\" "
      "}] }\n";
  const RawPlatformProfile result = merged(text, {"parent", "child"});
  ASSERT_TRUE(result.network);
  const auto& domains = result.network->domains;
  ASSERT_EQ(domains.size(), 41u);
  for (int i = 0; i < 40; ++i) {
    const bool respelled = i == 37 || i == 3 || i == 20;
    // Replaced entries carry the child's spelling, and all other entries keep the parent's.
    EXPECT_EQ(domains[i].pattern,
              (respelled ? "D" : "d") + std::to_string(i) + (respelled ? ".Test." : ".test"));
    EXPECT_EQ(domains[i].access,
              respelled || i == 38 ? policy::NetworkAccess::Deny : policy::NetworkAccess::Allow);
  }
  EXPECT_EQ(domains[40].pattern, "new.test");
}

// The parent fills every accumulating key; the child switches the mode to unrestricted, and the
// grandchild switches back with its own rule.
TEST(Merge, FilesystemModeResets) {
  constexpr const char* kText = R"(
[profiles.parent.filesystem]
glob_scan_max_depth = 4
additional_protected_paths = [".hg"]
security = { dangerously_allow_git_write = true }
rules = [{ target = "root", access = "read" }]
[profiles.child.filesystem]
mode = "unrestricted"
[profiles.grandchild.filesystem]
mode = "restricted"
rules = [{ target = "tmpdir", access = "write" }]
)";
  const RawPlatformProfile child = merged(kText, {"parent", "child"});
  ASSERT_TRUE(child.filesystem);
  // Unrestricted empties the rules and protected paths and unsets the scan depth and the security
  // section.
  EXPECT_EQ(child.filesystem->mode, policy::FilesystemMode::Unrestricted);
  EXPECT_TRUE(child.filesystem->rules.empty());
  EXPECT_TRUE(child.filesystem->additional_protected_paths.empty());
  EXPECT_EQ(child.filesystem->glob_scan_max_depth, std::nullopt);
  EXPECT_EQ(child.filesystem->security, std::nullopt);

  // Going back to restricted brings nothing back; the section's own rules stay.
  const RawPlatformProfile grandchild = merged(kText, {"parent", "child", "grandchild"});
  // The grandchild is applied after the reset, so only its own tmpdir rule is present.
  ASSERT_EQ(grandchild.filesystem->rules.size(), 1u);
  EXPECT_EQ(grandchild.filesystem->rules[0].target, RawFilesystemTarget::Tmpdir);
  EXPECT_TRUE(grandchild.filesystem->additional_protected_paths.empty());

  // Restricted never clears anything.
  const RawPlatformProfile kept = merged(kText, {"parent", "grandchild"});
  // Without the unrestricted step nothing is cleared: the root rule and the tmpdir rule both
  // remain, and so does the depth of 4.
  EXPECT_EQ(kept.filesystem->rules.size(), 2u);
  EXPECT_EQ(kept.filesystem->glob_scan_max_depth, 4u);
}

// External mode clears what the parent's network section and local IPC accumulated, except for the
// gateway limits.
TEST(Merge, NetworkExternalResets) {
  const RawPlatformProfile result = merged(R"(
[profiles.parent.network]
mode = "enabled"
domain_mode = "restricted"
unix_socket_mode = "enabled"
local_network_access = "allow"
domains = [{ pattern = "a.test", access = "allow" }]
unix_sockets = [{ path = "/run/a.sock", access = "allow" }]
gateway = { dns_timeout_ms = 5, connect_timeout_ms = 6 }
[profiles.parent.local_ipc]
unix_sockets = ["/run/ipc.sock"]
named_pipes = ['\\.\pipe\x']
[profiles.child.network]
mode = "external"
gateway = { connect_timeout_ms = 7 }
[profiles.child.local_ipc]
unix_sockets = ["/run/own.sock"]
)",
                                           {"parent", "child"});
  ASSERT_TRUE(result.network);
  const RawNetwork& network = *result.network;
  EXPECT_EQ(network.mode, policy::NetworkMode::External);
  // The domain mode, socket mode and local access are unset rather than given defaults, as are the
  // domain and socket lists.
  EXPECT_EQ(network.domain_mode, std::nullopt);
  EXPECT_EQ(network.unix_socket_mode, std::nullopt);
  EXPECT_EQ(network.local_network_access, std::nullopt);
  EXPECT_TRUE(network.domains.empty());
  EXPECT_TRUE(network.unix_sockets.empty());
  // Gateway limits stay, key by key.
  ASSERT_TRUE(network.gateway);
  EXPECT_EQ(network.gateway->dns_timeout_ms, 5u);
  // The parent's dns timeout is kept, while the child's connect timeout of 7 replaces the parent's
  // 6.
  EXPECT_EQ(network.gateway->connect_timeout_ms, 7u);
  // Only the child's own local IPC entries remain.
  ASSERT_TRUE(result.local_ipc);
  EXPECT_EQ(result.local_ipc->unix_sockets, (std::vector<std::string>{"/run/own.sock"}));
  // The parent's named pipe is gone even though the child names no pipes.
  EXPECT_TRUE(result.local_ipc->named_pipes.empty());
}

// Each list or map here keys its entries so that respellings meet, with "/w" and "/w/" and "a/b"
// and "a/./b" as examples.
TEST(Merge, KeyedListsOfNames) {
  const RawPlatformProfile result = merged(R"(
[profiles.parent]
workspace_roots = { "/w" = true }
filesystem = { additional_protected_paths = ["a/b", "c"] }
network = { domains = [{ pattern = "Example.COM.", access = "allow" }, { pattern = "Bad..X", access = "deny" }] }
local_ipc = { named_pipes = ['\\.\pipe\Build'], unix_sockets = ["/run/a.sock"] }
[profiles.child]
workspace_roots = { "/w/" = false }
filesystem = { additional_protected_paths = ["a/./b", "d"] }
network = { domains = [{ pattern = "example.com", access = "deny" }, { pattern = "bad..x..", access = "allow" }] }
local_ipc = { named_pipes = ['\\.\PIPE\build'], unix_sockets = ["/run//a.sock/"] }
)",
                                           {"parent", "child"});
  // The child's "/w/" keys like "/w", so it replaces the parent's entry and its spelling and value
  // are the ones that remain.
  EXPECT_EQ(result.workspace_roots, (std::map<std::string, bool>{{"/w/", false}}));
  // The union keeps the first spelling and the order of first appearance.
  EXPECT_EQ(result.filesystem->additional_protected_paths,
            (std::vector<std::string>{"a/b", "c", "d"}));
  // Replaced domain entries take the child's spelling, as in the comment above, while "bad..x.."
  // keys like "Bad..X" and so replaces the second entry.
  ASSERT_EQ(result.network->domains.size(), 2u);
  EXPECT_EQ(result.network->domains[0].pattern, "example.com");
  EXPECT_EQ(result.network->domains[0].access, policy::NetworkAccess::Deny);
  EXPECT_EQ(result.network->domains[1].pattern, "bad..x..");
  // The named pipes meet without regard to case, even though this merger was built for POSIX, and
  // the child's spelling is the one that remains.
  EXPECT_EQ(result.local_ipc->named_pipes, (std::vector<std::string>{"\\\\.\\PIPE\\build"}));
  // "/run//a.sock/" cleans to the parent's socket path, so it replaces it and only one entry
  // remains.
  EXPECT_EQ(result.local_ipc->unix_sockets, (std::vector<std::string>{"/run//a.sock/"}));
}

// The parent sets every command key, and the other profiles each change one part of it, so that
// resets and per-key merges can be checked.
TEST(Merge, CommandKeys) {
  constexpr const char* kText = R"(
[profiles.parent.command]
program = "make"
args = ["a", "b"]
working_directory = "build"
stdio = { stdin = "pipe", stdout = "null" }
timeout = { mode = "limit", milliseconds = 5000 }
[profiles.parent.command.environment]
inherit = "all"
filters = { "AWS_*" = "include" }
set = { Path = "/bin", KEEP = "1" }
remove = ["X"]
[profiles.empty_args.command]
args = []
stdio = { stdout = "inherit" }
[profiles.backend.command]
timeout = { mode = "backend-default" }
[profiles.limit_only.command]
timeout = { mode = "limit" }
[profiles.child.command.environment]
filters = { "aws_*" = "exclude" }
set = { x = "2" }
remove = ["PATH"]
)";
  // empty_args sits between parent and child, so the args and stdout it sets are the ones the
  // child inherits.
  const RawPlatformProfile child = merged(kText, {"parent", "empty_args", "child"});
  const RawCommand& command = *child.command;
  EXPECT_EQ(command.program, "make");
  EXPECT_EQ(command.args, std::vector<std::string>{});  // an empty list replaces too
  EXPECT_EQ(command.working_directory, "build");
  // Stdio merges stream by stream: stdin comes from the parent, stdout from empty_args, and stderr
  // was never set.
  EXPECT_EQ(command.stdio->stdin, command::StdioMode::Pipe);
  EXPECT_EQ(command.stdio->stdout, command::StdioMode::Inherit);
  EXPECT_EQ(command.stdio->stderr, std::nullopt);
  const RawEnvironment& environment = *command.environment;
  EXPECT_EQ(environment.inherit, command::EnvironmentBase::All);
  // "aws_*" keys like "AWS_*", so the child's filter replaces the parent's, with its spelling and
  // its action.
  EXPECT_EQ(environment.filters, (std::map<std::string, command::EnvironmentFilterAction>{
                                     {"aws_*", command::EnvironmentFilterAction::Exclude}}));
  // PATH removes Path in the child's spelling; x sets what X removed.
  EXPECT_EQ(environment.set, (std::map<std::string, std::string>{{"KEEP", "1"}, {"x", "2"}}));
  // The child's "PATH" removal takes away the parent's "Path" setting, and the child setting "x"
  // takes away the parent's removal of "X".
  EXPECT_EQ(environment.remove, std::vector<std::string>{"PATH"});

  // A mode other than limit drops the inherited milliseconds; limit alone keeps them.
  const RawPlatformProfile backend = merged(kText, {"parent", "backend"});
  // The backend-default mode drops the parent's 5000 milliseconds.
  EXPECT_EQ(backend.command->timeout->mode, command::TimeoutPolicy::Kind::BackendDefault);
  EXPECT_EQ(backend.command->timeout->milliseconds, std::nullopt);
  // After the drop, a later limit with no milliseconds leaves them unset; nothing brings back a
  // value that was already dropped.
  const RawPlatformProfile limit = merged(kText, {"parent", "backend", "limit_only"});
  EXPECT_EQ(limit.command->timeout->milliseconds, std::nullopt);
  const RawPlatformProfile kept = merged(kText, {"parent", "limit_only"});
  // When limit directly follows the parent, the inherited 5000 is kept.
  EXPECT_EQ(kept.command->timeout->milliseconds, 5000u);
}

TEST(Merge, SectionsAppearOnlyWhenGiven) {
  const RawPlatformProfile result =
      merged("[profiles.a]\napproval = {}\n[profiles.b]\n", {"a", "b"});
  // An empty approval table still makes the section present in the result.
  EXPECT_EQ(result.approval, RawApproval{});
  // Neither profile names these sections, so they stay absent instead of becoming empty.
  EXPECT_EQ(result.filesystem, std::nullopt);
  EXPECT_EQ(result.network, std::nullopt);
  EXPECT_EQ(result.command, std::nullopt);
  EXPECT_EQ(result.runtime, std::nullopt);
}

// The same pair of root spellings is merged under the keys of each platform.
TEST(Merge, WindowsOverrideUsesWindowsKeys) {
  constexpr const char* kText = R"(
[profiles.parent.platforms.windows.runtime]
executable_roots = ['C:\Tools']
[profiles.parent.platforms.linux.runtime]
executable_roots = ["/Tools"]
[profiles.child.platforms.windows.runtime]
executable_roots = ['c:/tools']
[profiles.child.platforms.linux.runtime]
executable_roots = ["/tools"]
)";
  // Windows keys fold case and separators, so the child's 'c:/tools' replaces 'C:\Tools'.
  EXPECT_EQ(merged(kText, {"parent", "child"}, PlatformId::Windows).runtime->executable_roots,
            std::vector<std::string>{"c:/tools"});
  // Linux keys keep case, so both roots stay, in the order they first appeared.
  EXPECT_EQ(merged(kText, {"parent", "child"}, PlatformId::Linux).runtime->executable_roots,
            (std::vector<std::string>{"/Tools", "/tools"}));
}

}  // namespace
}  // namespace burrowkit::config
