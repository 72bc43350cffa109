// Loading: the checks that need no resolution, in their fixed order, and the location
// every failure carries.
#include "burrowkit/config/config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "burrowkit/config/resolve.hpp"
#include "resolve_support.hpp"

namespace burrowkit::config {
namespace {

using resolve_support::load;
using resolve_support::load_error;

// Empty text is a valid document rather than an error: no profiles, no default, and no path
// recorded because none was given.
TEST(ConfigLoad, EmptyText) {
  const Config config = load("");
  EXPECT_TRUE(config.profiles().empty());
  EXPECT_EQ(config.default_profile(), std::nullopt);
  EXPECT_EQ(config.document().path(), std::nullopt);
}

// A `Config` is a value: copies and a moved-from one resolve as the original does.
TEST(ConfigLoad, CopiedAndMovedFromConfigsResolve) {
  // The description tells a real resolution of profile a apart from an empty default.
  Config original = load("default_profile = \"a\"\n[profiles.a]\ndescription = \"x\"\n");
  const Config copy = original;
  const Config moved = std::move(original);
  // The moved-from original is checked too: after the move it must still resolve and still list
  // its one profile, so a move may not strip what resolution needs.
  for (const Config* config : {&copy, &moved, static_cast<const Config*>(&original)}) {
    auto resolved = config->resolve_default_for_platform(permissions::PlatformId::Linux);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->description, "x");
    EXPECT_EQ(config->profiles().size(), 1u);
  }
}

// Valid names start with an ASCII letter or digit and go on with letters, digits, underscore or
// hyphen: 9x passes, -a and _a fail on the first byte, a.b and a b fail later, and a non-ASCII
// sequence or a trailing line end is refused.
TEST(ConfigLoad, ProfileNames) {
  for (const char* valid : {"a_b-1", "9x", "A"}) {
    EXPECT_TRUE(resolve::is_valid_profile_name(valid)) << valid;
  }
  for (const char* invalid : {"", "-a", "_a", "a.b", "a b", "\xC3\xA9", "a\n"}) {
    EXPECT_FALSE(resolve::is_valid_profile_name(invalid)) << invalid;
  }
}

// A syntax fault on the second line yields InvalidToml, whose message is the reader's own message
// with "invalid TOML: " in front.
TEST(ConfigLoad, SyntaxErrorIsInvalidToml) {
  const ConfigError error = load_error("[profiles.dev]\nx = = 1\n");
  EXPECT_EQ(error.kind(), ConfigError::Kind::InvalidToml);
  EXPECT_TRUE(error.message().starts_with("invalid TOML: TOML parse error at line 2"))
      << error.message();
  // The reader's error is the cause, for callers that walk the chain.
  ASSERT_NE(error.document_error(), nullptr);
  // source() points at the very DocumentError object that document_error() returns.
  EXPECT_EQ(error.source().get(), error.document_error());
  EXPECT_EQ(error.message(), "invalid TOML: " + error.document_error()->message());
  ASSERT_TRUE(error.document_error()->span());
  ASSERT_TRUE(error.own_location());
  EXPECT_EQ(error.own_location()->line, 2u);
  ASSERT_NE(error.context(), nullptr);
  // Loading copies its own location into the context but sets no platform, which only resolution
  // knows, and no path, since none was given.
  EXPECT_EQ(error.context()->location, error.own_location());
  EXPECT_EQ(error.context()->platform, std::nullopt);
  EXPECT_EQ(error.context()->path, std::nullopt);
}

// from_source records the path on every outcome: a check failure after parsing, a syntax failure,
// and a loaded document.
TEST(ConfigLoad, SourcePathIsCarried) {
  // The default names a profile that is never defined, which is found only after parsing succeeds.
  auto failed = Config::from_source("default_profile = \"x\"\n", std::string("/etc/bk.toml"));
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.error().context(), nullptr);
  EXPECT_EQ(failed.error().context()->path, "/etc/bk.toml");

  // A key with no name fails inside the reader itself, and the path is still attached.
  auto syntax = Config::from_source("= 1", std::string("/etc/bk.toml"));
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().context()->path, "/etc/bk.toml");

  auto loaded = Config::from_source("", std::string("/etc/bk.toml"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->document().path(), "/etc/bk.toml");
}

// from_file_text serves text read from a file the host pointed at, which may not be configuration
// at all, so its messages keep the line, column and the reader's reason but leave out the excerpt
// of the offending line that a DocumentError message otherwise prints.
TEST(ConfigLoad, FileTextShowsNoLineOfTheFile) {
  // A link to a host secret in the place of a profile: its error shows where, not what,
  // whether the secret is no TOML document or one of top-level keys.
  const auto message = [](std::expected<Config, ConfigError> loaded) {
    EXPECT_FALSE(loaded);
    return loaded ? std::string() : loaded.error().message();
  };
  // Text in some other format fails at the first character the reader cannot take, and only that
  // position and what was expected are reported.
  EXPECT_EQ(message(Config::from_file_text("root:$y$j9T$S3CR3T:19000:0:99999:7:::\n")),
            "invalid TOML: TOML parse error at line 1, column 5\nexpected `=`\n");
  EXPECT_EQ(message(Config::from_file_text("a = 1\nTOKEN=S3CR3T\n")),
            "invalid TOML: TOML parse error at line 2, column 7\nexpected a value\n");
  // A well-formed document with an unknown top-level key reports the key's name from the reader's
  // message, but never the value.
  EXPECT_EQ(message(Config::from_file_text("api_key = \"S3CR3T\"\n")),
            "invalid TOML: TOML parse error at line 1, column 1\n"
            "unknown field `api_key`, expected `default_profile` or `profiles`\n");
  // from_toml still prints the excerpt, so the value does appear there; these two lines pin the
  // omission to from_file_text alone.
  EXPECT_NE(message(Config::from_toml("TOKEN=S3CR3T\n")).find("S3CR3T"), std::string::npos);
  EXPECT_NE(message(Config::from_toml("api_key = \"S3CR3T\"\n")).find("S3CR3T"), std::string::npos);
}

// One document that must fail to load: name labels the generated test, message is compared
// exactly, and line_column is the expected 1-based location, or none when the error carries no
// location.
struct RefusalCase {
  const char* name;
  std::string text;
  std::string message;
  std::optional<std::pair<std::size_t, std::size_t>> line_column;
};

// A parameterized fixture, so each refusal runs and reports as its own named test.
class ConfigRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ConfigRefusal, Reports) {
  const RefusalCase& c = GetParam();
  const ConfigError error = load_error(c.text);
  EXPECT_EQ(error.message(), c.message);
  const ConfigErrorContext* context = error.context();
  // With no expected location, either no context or a context without a location passes, since
  // name errors and some table-level duplicates are not tied to a place in the text.
  if (!c.line_column) {
    EXPECT_TRUE(context == nullptr || !context->location);
    return;
  }
  ASSERT_NE(context, nullptr);
  ASSERT_TRUE(context->location);
  EXPECT_EQ(context->location->line, c.line_column->first);
  EXPECT_EQ(context->location->column, c.line_column->second);
  // Loading knows no platform, even for a fault inside a platform override.
  EXPECT_EQ(context->platform, std::nullopt);
}

// Shorthand so that the cases read as lc(line, column).
std::pair<std::size_t, std::size_t> lc(std::size_t line, std::size_t column) {
  return {line, column};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigRefusal,
    ::testing::Values(
        // The default profile is checked before any profile.
        RefusalCase{"UnknownDefault",
                    "default_profile = \"dev\"\n[profiles.a]\ninherits = [\"a\", \"a\"]\n",
                    "unknown profile: dev", std::nullopt},
        RefusalCase{"EmptyDefault", "default_profile = \"\"\n", "invalid profile name: \"\"",
                    std::nullopt},
        // Profiles in byte order of their names: B before a.
        RefusalCase{"ByteOrder",
                    "[profiles.a]\ninherits = [\"x\", \"x\"]\n[profiles.B]\ninherits = [\"y\", "
                    "\"y\"]\n",
                    "profile \"B\" has invalid inherits: duplicate parent \"y\"", lc(4, 1)},
        RefusalCase{"BadProfileName", "[profiles.\"a b\"]\n", "invalid profile name: \"a b\"",
                    std::nullopt},
        RefusalCase{"BadParentName", "[profiles.a]\ninherits = [\"a.b\"]\n",
                    "invalid profile name: \"a.b\"", std::nullopt},
        RefusalCase{"ZeroApproval", "[profiles.dev]\n\n[profiles.dev.approval]\n  timeout_ms = 0\n",
                    "profile \"dev\" has invalid approval.timeout_ms: timeout must be greater "
                    "than zero",
                    lc(4, 3)},
        // An override's fault names the profile and is located in the base tables only.
        RefusalCase{"ZeroApprovalInOverride",
                    "[profiles.dev]\n[profiles.dev.platforms.linux.approval]\ntimeout_ms = 0\n",
                    "profile \"dev\" has invalid approval.timeout_ms: timeout must be greater "
                    "than zero",
                    lc(1, 1)},
        // Windows path keys fold case; POSIX ones do not.
        RefusalCase{"ProtectedPathsFoldInWindowsOverride",
                    "[profiles.dev.filesystem]\nadditional_protected_paths = [\"Build\", "
                    "\"build\"]\n"
                    "[profiles.dev.platforms.linux.filesystem]\nadditional_protected_paths = "
                    "[\"Out\", \"out\"]\n"
                    "[profiles.dev.platforms.windows.filesystem]\nadditional_protected_paths = "
                    "[\"Dist\", \"dist\"]\n",
                    "profile \"dev\" has invalid filesystem.additional_protected_paths: "
                    "duplicate path under native semantics",
                    lc(2, 1)},
        RefusalCase{"DuplicateRuleTarget",
                    "[[profiles.dev.filesystem.rules]]\ntarget = \"workspace\"\npath = "
                    "\"src\"\naccess = \"read\"\n"
                    "[[profiles.dev.filesystem.rules]]\ntarget = \"workspace\"\npath = "
                    "\"./src/\"\naccess = \"write\"\n",
                    "profile \"dev\" has invalid filesystem.rules: duplicate target under "
                    "native path semantics",
                    std::nullopt},
        RefusalCase{"DuplicateDomain",
                    "[profiles.dev.network]\ndomains = [{ pattern = \"Example.COM.\", access = "
                    "\"allow\" }, { pattern = \"example.com\", access = \"deny\" }]\n",
                    "profile \"dev\" has invalid network.domains: duplicate normalized domain "
                    "pattern",
                    lc(2, 1)},
        RefusalCase{"DuplicateUnixSocket",
                    "[profiles.dev.network]\nunix_sockets = [{ path = \"/run/a.sock\", access = "
                    "\"allow\" }, { path = \"/run//a.sock\", access = \"deny\" }]\n",
                    "profile \"dev\" has invalid network.unix_sockets: duplicate path under "
                    "native semantics",
                    lc(2, 1)},
        RefusalCase{"RelativeExecutableRoot",
                    "[profiles.dev.runtime]\nexecutable_roots = [\"/usr\", \"tools\"]\n",
                    "profile \"dev\" has invalid runtime.executable_roots: path must be "
                    "absolute: \"tools\"",
                    lc(2, 1)},
        // Under Windows semantics a drive path is absolute and a slash path is not.
        RefusalCase{"WindowsExecutableRoot",
                    "[profiles.dev.platforms.windows.runtime]\nexecutable_roots = "
                    "[\"C:\\\\tools\", \"/tools\"]\n",
                    "profile \"dev\" has invalid runtime.executable_roots: path must be "
                    "absolute: \"/tools\"",
                    std::nullopt},
        RefusalCase{"ExecutableRootTraversal",
                    "[profiles.dev.runtime]\nexecutable_roots = [\"/opt/../bin\"]\n",
                    "profile \"dev\" has invalid runtime.executable_roots: path must not "
                    "contain parent traversal: \"/opt/../bin\"",
                    lc(2, 1)},
        RefusalCase{"ExecutableRootDuplicate",
                    "[profiles.dev.runtime]\nexecutable_roots = [\"/opt\", \"/opt/\"]\n",
                    "profile \"dev\" has invalid runtime.executable_roots: duplicate path under "
                    "native semantics: \"/opt/\"",
                    lc(2, 1)},
        RefusalCase{"EmptyExecutableRoot", "[profiles.dev.runtime]\nexecutable_roots = [\"\"]\n",
                    "profile \"dev\" has invalid runtime.executable_roots: path must not be "
                    "empty",
                    lc(2, 1)},
        RefusalCase{"ExecutableRootNul",
                    "[profiles.dev.runtime]\nexecutable_roots = [\"/opt/\\u0000\"]\n",
                    "profile \"dev\" has invalid runtime.executable_roots: path must not contain "
                    "a NUL character",
                    lc(2, 1)},
        RefusalCase{"EmptyWorkspaceRoot", "[profiles.dev]\nworkspace_roots = { \"\" = true }\n",
                    "profile \"dev\" has invalid workspace_roots: path must not be empty",
                    lc(2, 1)},
        RefusalCase{"WorkspaceRootNul",
                    "[profiles.dev]\nworkspace_roots = { \"w\\u0000\" = true }\n",
                    "profile \"dev\" has invalid workspace_roots: path must not contain a NUL "
                    "character",
                    lc(2, 1)},
        // Workspace roots may be relative, but not climb; false entries are checked too.
        RefusalCase{"WorkspaceRootTraversal",
                    "[profiles.dev]\nworkspace_roots = { \"work\" = true, \"../up\" = false }\n",
                    "profile \"dev\" has invalid workspace_roots: path must not contain parent "
                    "traversal",
                    lc(2, 1)},
        RefusalCase{"WorkspaceRootDuplicate",
                    "[profiles.dev]\nworkspace_roots = { \"/w\" = true, \"/w/\" = false }\n",
                    "profile \"dev\" has invalid workspace_roots: duplicate path under target "
                    "path semantics \"/w/\"",
                    lc(2, 1)},
        RefusalCase{"DuplicateFilterIgnoringCase",
                    "[profiles.dev.command.environment.filters]\n\"AWS_*\" = \"include\"\n"
                    "\"aws_*\" = \"exclude\"\n",
                    "profile \"dev\" has invalid command.environment.filters: duplicate pattern "
                    "ignoring case \"aws_*\"",
                    lc(1, 1)},
        RefusalCase{"DuplicateSetIgnoringCase",
                    "[profiles.dev.command.environment]\nset = { PATH = \"/bin\", path = "
                    "\"/usr/bin\" }\n",
                    "profile \"dev\" has invalid command.environment: duplicate set variable "
                    "ignoring case \"path\"",
                    lc(1, 1)},
        RefusalCase{"DuplicateRemove",
                    "[profiles.dev.command.environment]\nremove = [\"HOME\", \"Home\"]\n",
                    "profile \"dev\" has invalid command.environment.remove: duplicate removed "
                    "variable ignoring case \"Home\"",
                    lc(2, 1)},
        RefusalCase{"SetAndRemove",
                    "[profiles.dev.command.environment]\nset = { home = \"/h\" }\nremove = "
                    "[\"HOME\"]\n",
                    "profile \"dev\" has invalid command.environment: variable \"HOME\" appears "
                    "in both set and remove",
                    lc(1, 1)}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// Each of these documents resembles a refusal case yet loads: relative workspace roots are allowed
// as long as they do not climb, and Windows semantics treat both a drive path and a UNC share as
// absolute.
TEST(ConfigLoad, AcceptedDocuments) {
  const std::vector<std::string> texts = {
      // A missing parent is left to resolution.
      "[profiles.dev]\ninherits = [\"nowhere\"]\n",
      "[profiles.dev]\nworkspace_roots = { \"work\" = true, \"/abs\" = false }\n",
      // Case-differing paths are distinct under POSIX semantics.
      "[profiles.dev.filesystem]\nadditional_protected_paths = [\"Build\", \"build\"]\n",
      "[profiles.dev.platforms.windows.runtime]\nexecutable_roots = [\"C:\\\\tools\", "
      "\"\\\\\\\\server\\\\share\"]\n",
      // An override's environment is not checked while loading.
      "[profiles.dev.platforms.linux.command.environment]\nset = { A = \"1\", a = \"2\" }\n",
      // Default profile present.
      "default_profile = \"dev\"\n[profiles.dev]\n",
  };
  // The document text is streamed on failure, so a failing expectation shows which document was
  // refused.
  for (const std::string& text : texts) {
    EXPECT_TRUE(Config::from_toml(text)) << text;
  }
}

}  // namespace
}  // namespace burrowkit::config
