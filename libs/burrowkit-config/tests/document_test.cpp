// The document entry: a realistic document end to end, the forms TOML allows for the same
// content, syntax errors and hostile input.
#include <gtest/gtest.h>

#include <string>

#include "document_cases.hpp"

namespace burrowkit::config {
namespace {

using permissions::PlatformId;
using testing::read_ok;

// Both an empty string and text holding only a comment and blank lines read to a default
// RawConfig.
TEST(Document, EmptyDocuments) {
  for (const char* text : {"", "# only a comment\n\n   \n"}) {
    EXPECT_EQ(read_ok(text), RawConfig{});
  }
}

// A document that uses most sections is read into the raw model; only selected values are checked
// below.
TEST(Document, RealisticDocument) {
  const RawConfig config = read_ok(R"(
default_profile = "dev"

[profiles.base]
description = "shared settings"
workspace_roots = { "/work" = true }

[profiles.base.filesystem]
mode = "restricted"
glob_scan_max_depth = 8
additional_protected_paths = [".hg"]
security = { dangerously_allow_git_write = false }

[[profiles.base.filesystem.rules]]
target = "workspace"
access = "write"
read_only_subpaths = [{ target = "workspace", path = "vendor" }]

[[profiles.base.filesystem.rules]]
target = "absolute-glob"
pattern = "/etc/**/*.conf"
access = "read"
missing_path = "skip"

[profiles.base.network]
mode = "enabled"
domain_mode = "restricted"
unix_socket_mode = "disabled"
local_network_access = "deny"
domains = [{ pattern = "*.example.org", access = "allow" }]
unix_sockets = [{ path = "/run/x.sock", access = "deny" }]

[profiles.base.network.gateway]
connect_timeout_ms = 3000
relay_byte_limit = 1048576

[profiles.dev]
inherits = ["base"]

[profiles.dev.command]
program = "/usr/bin/make"
args = ["-j4", "all"]
working_directory = "/work"
stdio = { stdin = "null", stdout = "pipe", stderr = "inherit" }
timeout = { mode = "limit", milliseconds = 60000 }

[profiles.dev.command.environment]
inherit = "core"
set = { CC = "gcc" }

[profiles.dev.approval]
mode = "preflight"
timeout_ms = 30000
on_timeout = "deny"
persistence = "session"

[profiles.dev.local_ipc]
unix_sockets = ["/tmp/agent.sock"]
named_pipes = ["\\\\.\\pipe\\agent"]

[profiles.dev.runtime]
executable_roots = ["/usr/bin"]

[profiles.dev.platforms.macos.network]
mode = "disabled"
)");
  EXPECT_EQ(config.default_profile, "dev");
  ASSERT_EQ(config.profiles.size(), 2u);

  const RawProfile& base = config.profiles.at("base");
  // Sections are optional in the raw model, so this dereference relies on the table being present
  // in the document.
  const RawFilesystem& fs = *base.filesystem;
  EXPECT_EQ(fs.mode, policy::FilesystemMode::Restricted);
  EXPECT_EQ(fs.glob_scan_max_depth, 8u);
  EXPECT_EQ(fs.additional_protected_paths, std::vector<std::string>{".hg"});
  EXPECT_EQ(fs.security, RawFilesystemSecurity{false});
  ASSERT_EQ(fs.rules.size(), 2u);
  EXPECT_EQ(fs.rules[0].read_only_subpaths,
            (std::vector<RawSelector>{{RawFilesystemTarget::Workspace, "vendor"}}));
  EXPECT_EQ(fs.rules[1].target, RawFilesystemTarget::AbsoluteGlob);
  EXPECT_EQ(fs.rules[1].pattern, "/etc/**/*.conf");
  EXPECT_EQ(fs.rules[1].missing_path, policy::MissingPathBehavior::Skip);

  const RawNetwork& net = *base.network;
  EXPECT_EQ(net.domain_mode, policy::DomainMode::Restricted);
  EXPECT_EQ(net.unix_socket_mode, policy::UnixSocketMode::Disabled);
  EXPECT_EQ(net.local_network_access, policy::NetworkAccess::Deny);
  EXPECT_EQ(net.unix_sockets,
            (std::vector<RawUnixSocketRule>{{"/run/x.sock", policy::NetworkAccess::Deny}}));
  RawGatewayConfig gateway;
  gateway.connect_timeout_ms = 3000;
  // A plain number in the document gives the numeric form of RawRelayByteLimit rather than a mode.
  gateway.relay_byte_limit = RawRelayByteLimit(std::uint64_t{1048576});
  EXPECT_EQ(net.gateway, gateway);

  const RawProfile& dev = config.profiles.at("dev");
  EXPECT_EQ(dev.inherits, std::vector<std::string>{"base"});
  const RawCommand& cmd = *dev.command;
  EXPECT_EQ(cmd.program, "/usr/bin/make");
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"-j4", "all"}));
  EXPECT_EQ(cmd.stdio, (RawStdio{command::StdioMode::Null, command::StdioMode::Pipe,
                                 command::StdioMode::Inherit}));
  // environment is optional too, and only its set table is compared here.
  EXPECT_EQ(cmd.environment->set, (std::map<std::string, std::string>{{"CC", "gcc"}}));
  EXPECT_EQ(dev.approval, (RawApproval{permissions::PermissionMode::Preflight, 30000,
                                       permissions::ApprovalTimeoutAction::Deny,
                                       permissions::ApprovalPersistence::Session}));
  // The TOML basic string halves each doubled backslash, and the C++ literal doubles them again,
  // so the stored name begins with two backslashes.
  EXPECT_EQ(dev.local_ipc->named_pipes, std::vector<std::string>{"\\\\.\\pipe\\agent"});
  // Platform overrides are keyed by PlatformId; the macos table holds nothing but a network mode.
  EXPECT_EQ(dev.platforms.at(PlatformId::Macos).network->mode, policy::NetworkMode::Disabled);
}

// Key order and the TOML form of a table do not change the model.
TEST(Document, FormsOfTheSameContent) {
  // Header form, with profile b written before profile a.
  const RawConfig headers = read_ok(R"(
[profiles.b]
description = "b"
[profiles.a.filesystem]
mode = "unrestricted"
rules = [{ target = "root", access = "read" }]
)");
  // The same content as dotted keys and inline tables, with the rule's keys in the opposite order.
  const RawConfig inline_tables = read_ok(R"(
profiles.a = { filesystem = { rules = [{ access = "read", target = "root" }], mode = "unrestricted" } }
profiles.b.description = "b"
)");
  EXPECT_EQ(headers, inline_tables);
  // Profiles come out ordered by name: a comes first even though b is written first in the header
  // form.
  EXPECT_EQ(headers.profiles.begin()->first, "a");
}

TEST(Document, SyntaxErrorsComeFirst) {
  // A reading problem early in the text loses to a syntax error later on.
  auto result = de::from_str("[profiles.a]\nbogus = 1\n[profiles.b]\nx = \n");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().keys().empty());
  EXPECT_TRUE(result.error().message().starts_with("TOML parse error at line 4, column "));
}

TEST(Document, HostileInputIsRefusedCleanly) {
  // The inputs are 100000 nested arrays, 10000 nested inline tables and a header with 5000 extra
  // segments. Then come a byte 0xFF inside a string, an embedded NUL kept by the explicit length
  // 10, and a 1048576-byte description placed before the key bogus.
  const std::string deep_array = "a = " + std::string(100000, '[') + std::string(100000, ']');
  std::string deep_table = "a = ";
  for (int i = 0; i < 10000; ++i) deep_table += "{b = ";
  deep_table += "1" + std::string(10000, '}');
  std::string many_segments = "[profiles";
  for (int i = 0; i < 5000; ++i) many_segments += ".x";
  many_segments += "]\n";
  const std::string inputs[] = {
      deep_array,
      deep_table,
      many_segments,
      std::string("a = \"\xff\"\n"),
      std::string("a = \"x\0y\"\n", 10),
      "[profiles.a]\ndescription = \"" + std::string(1 << 20, 'x') + "\"\nbogus = 1\n",
  };
  // Each input must be refused with a non-empty message; which error is reported is not checked.
  for (const auto& input : inputs) {
    auto result = de::from_str(input);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().message().empty());
  }
}

}  // namespace
}  // namespace burrowkit::config
