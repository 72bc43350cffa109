// Runtime inputs of a resolved profile: the refusals of workspace roots that configuration
// loading already keeps out of a profile, line-end normalization, and the ceiling each
// approval mode composes under.
#include "burrowkit/runtime/runtime_inputs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "burrowkit/config/config.hpp"
#include "burrowkit/config/resolve.hpp"

namespace burrowkit::runtime {
namespace {

TEST(ResolveWorkspaceRoots, JoinsRelativeRootsAndNamesTheRefusedOne) {
  auto roots = resolve_workspace_roots({"src", "/abs", "./a/./b/"}, "/w");
  ASSERT_TRUE(roots);
  EXPECT_EQ(*roots, (std::vector<std::string>{"/w/src", "/abs", "/w/a/b"}));
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"../x", "invalid workspace root \"../x\": path declaration contains parent traversal"},
      {"", "invalid workspace root \"\": path declaration is empty"},
      {std::string("a\0b", 3), "invalid workspace root \"a\\0b\": path declaration contains NUL"},
  };
  for (const auto& [root, message] : refused) {
    auto result = resolve_workspace_roots({"ok", root, "../never-reached"}, "/w");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), RuntimeError::Kind::InvalidWorkspaceRoot);
    EXPECT_EQ(result.error().message(), message);
  }
}

TEST(NormalizeTomlSource, MakesEveryLineEndAFeed) {
  EXPECT_EQ(normalize_toml_source("a\r\nb\rc\n\r\n\r\rd\r"), "a\nb\nc\n\n\n\nd\n");
  EXPECT_EQ(normalize_toml_source("\xef\xbb\xbf x \t"), "\xef\xbb\xbf x \t");
}

// The inputs of profile "p" of `text` in "/w".
RuntimeInputs inputs_of(const std::string& text, std::optional<std::string> minimal = {}) {
  auto config = config::Config::from_toml(text);
  EXPECT_TRUE(config);
  auto profile = config->resolve_for_platform("p", permissions::PlatformId::Linux);
  EXPECT_TRUE(profile);
  auto inputs = runtime_inputs(*profile, RuntimeContext{"/w", minimal});
  EXPECT_TRUE(inputs) << inputs.error().message();
  return std::move(*inputs);
}

// A profile over the workspace root "src" of "/w" that reads "/a", then `more_rules`.
RuntimeInputs inputs_for(std::string_view mode, std::optional<std::string> minimal = {},
                         std::string_view more_rules = "") {
  std::string text = R"([profiles.p]
workspace_roots = { "src" = true }

[profiles.p.filesystem]
mode = "restricted"

[[profiles.p.filesystem.rules]]
target = "absolute"
path = "/a"
access = "read"
)" + std::string(more_rules) +
                     R"(
[profiles.p.approval]
mode = ")" + std::string(mode) +
                     "\"\n";
  return inputs_of(text, std::move(minimal));
}

TEST(RuntimeInputs, CeilingByApprovalMode) {
  for (std::string_view mode : {"disabled", "preflight"}) {
    RuntimeInputs inputs = inputs_for(mode);
    EXPECT_EQ(inputs.ceiling.policy().filesystem.mode, policy::FilesystemMode::Restricted) << mode;
  }
  for (std::string_view mode : {"on-demand", "preflight-and-on-demand"}) {
    RuntimeInputs inputs = inputs_for(mode);
    const policy::SandboxPolicy& ceiling = inputs.ceiling.policy();
    EXPECT_EQ(ceiling.filesystem.mode, policy::FilesystemMode::Unrestricted) << mode;
    EXPECT_TRUE(ceiling.filesystem.protected_relative_paths.empty());
    EXPECT_TRUE(ceiling.filesystem.rules.empty());
    EXPECT_EQ(ceiling.network.mode, policy::NetworkMode::Enabled);
    EXPECT_EQ(ceiling.network.domain_mode, policy::DomainMode::Enabled);
    EXPECT_EQ(ceiling.network.unix_socket_mode, policy::UnixSocketMode::Enabled);
    EXPECT_TRUE(ceiling.network.local_network_access);
    // The permissive ceiling does not widen the first sandbox: it stays the profile's.
    auto context = inputs.sandbox.path_context(inputs.context);
    ASSERT_TRUE(context);
    EXPECT_EQ(*inputs.sandbox.filesystem().access_for_path("/a", *context),
              policy::PathAccess::ReadOnly);
    EXPECT_EQ(*inputs.sandbox.filesystem().access_for_path("/z", *context),
              policy::PathAccess::Denied);
  }
  RuntimeInputs inputs = inputs_for("preflight");
  EXPECT_EQ(inputs.ceiling.workspace_roots(), std::vector<std::string>{"/w/src"});
  EXPECT_EQ(inputs.context.workspace_roots(), std::vector<std::string>{"/w/src"});
  EXPECT_EQ(inputs.context.current_directory(), "/w");
  EXPECT_EQ(inputs.context.slash_tmp(), "/tmp");
}

TEST(RuntimeInputs, MinimalPathReplacesUsr) {
  EXPECT_EQ(inputs_for("disabled", "/opt/min").context.minimal_paths(),
            (std::vector<std::string>{"/opt/min", "/bin", "/lib", "/lib64"}));
  EXPECT_EQ(inputs_for("disabled").context.minimal_paths(),
            (std::vector<std::string>{"/usr", "/bin", "/lib", "/lib64"}));
}

// Where a command may write, for the backend to keep its Bubblewrap out of: each place a
// write rule names, a workspace root only where a rule makes it writable, and the
// workspace roots of an unrestricted view.
TEST(RuntimeInputs, SandboxWritableDirectories) {
  const std::string write_root = R"(
[[profiles.p.filesystem.rules]]
target = "workspace-root"
access = "write"
)";
  const std::string read_root = R"(
[[profiles.p.filesystem.rules]]
target = "workspace-root"
access = "read"
)";
  const std::string write_build_and_tmp = R"(
[[profiles.p.filesystem.rules]]
target = "workspace"
path = "build"
access = "write"

[[profiles.p.filesystem.rules]]
target = "slash-tmp"
access = "write"
)";
  struct Case {
    const char* what;
    RuntimeInputs inputs;
    std::vector<std::string> writable;
  };
  const std::vector<Case> cases = {
      {"a workspace root only read", inputs_for("disabled", {}, read_root), {}},
      {"a workspace root a rule makes writable",
       inputs_for("disabled", {}, write_root),
       {"/w/src/."}},  // as the selector resolves it
      {"write rules below and beside a read-only root",
       inputs_for("disabled", {}, read_root + write_build_and_tmp),
       {"/w/src/build", "/tmp"}},
      {"an unrestricted view",
       inputs_of("[profiles.p]\nworkspace_roots = { \"src\" = true }\n[profiles.p.filesystem]\n"
                 "mode = \"unrestricted\"\n"),
       {"/w/src"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sandbox_writable_directories(c.inputs.sandbox, c.inputs.context), c.writable)
        << c.what;
  }
}

}  // namespace
}  // namespace burrowkit::runtime
