// Configuration errors: codes, messages, the profile and field each kind points at, and
// how decorations merge into the context.
#include "burrowkit/config/config_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "burrowkit/base/error.hpp"

namespace burrowkit::config {
namespace {

using permissions::PlatformId;

// One expected outcome per factory: the code string the error reports and its whole rendered
// message, compared exactly so that any change in quoting or escaping fails a case.
struct MessageCase {
  ConfigError error;
  // A string_view is enough here because every value stored in it is a string literal with static
  // storage.
  std::string_view code;
  std::string message;
};

TEST(ConfigError, CodesAndMessages) {
  // Each factory appears at least once, plus escaping cases: a plain name such as staging is
  // printed bare, while a name holding a line end or a quote is printed inside double quotes with
  // backslash escapes.
  const std::vector<MessageCase> cases = {
      {ConfigError::invalid_toml(DocumentError("expected `=`"), std::nullopt), "invalid_toml",
       "invalid TOML: expected `=`\n"},
      {ConfigError::config_file_unreadable(std::string("/etc/b\xffk.toml"), "denied"),
       "config_file_unreadable", "cannot read configuration /etc/b\xEF\xBF\xBDk.toml: denied"},
      {ConfigError::invalid_profile_name("my profile"), "invalid_profile_name",
       "invalid profile name: \"my profile\""},
      // A line end stays escaped, so the message keeps to one line.
      {ConfigError::invalid_profile_name("a\nb\"c"), "invalid_profile_name",
       "invalid profile name: \"a\\nb\\\"c\""},
      {ConfigError::unknown_profile("staging"), "unknown_profile", "unknown profile: staging"},
      // A host-supplied name that needs escaping is quoted, so it cannot split the message.
      {ConfigError::unknown_profile("a\n  --> x"), "unknown_profile",
       "unknown profile: \"a\\n  --> x\""},
      {ConfigError::unknown_profile("a\"b"), "unknown_profile", "unknown profile: \"a\\\"b\""},
      {ConfigError::missing_default_profile(), "missing_default_profile",
       "no default profile is configured"},
      {ConfigError::profile_resolution_invariant("stack underflow"), "profile_resolution_invariant",
       "configuration profile resolution invariant failed: stack underflow"},
      {ConfigError::profile_inheritance_cycle({"a", "b", "a"}), "profile_inheritance_cycle",
       "profile inheritance cycle: a -> b -> a"},
      {error::invalid_value("dev", "approval.timeout_ms", "timeout must be greater than zero"),
       "invalid_value",
       "profile \"dev\" has invalid approval.timeout_ms: timeout must be greater than zero"},
      {ConfigError::missing_command_program("dev"), "missing_command_program",
       "profile \"dev\" command has no program"},
      {ConfigError::invalid_policy("dev", policy::PolicyError::empty_path()), "invalid_policy",
       "profile \"dev\" has an invalid policy: path cannot be empty"},
      {ConfigError::invalid_command(
           "dev", command::CommandError(command::CommandError::Kind::EmptyProgram)),
       "invalid_command",
       "profile \"dev\" has an invalid command: command program must not be empty"},
      {ConfigError::invalid_network_gateway(
           "dev", proxy::GatewayConfigError::header_limit_too_small(8192, 8191)),
       "invalid_network_gateway",
       "profile \"dev\" has an invalid network gateway: HTTP header limit 8191 is below the "
       "minimum 8192"},
  };
  // None of these factories attaches a context, so every case also checks that context() is null;
  // a context appears only through with_context or through loading.
  for (const MessageCase& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.context(), nullptr);
  }
}

// invalid_policy keeps the PolicyError as its cause, and both the generic chain walk and the typed
// accessor must reach it.
TEST(ConfigError, WrappedErrorsAreTheCause) {
  const ConfigError error =
      ConfigError::invalid_policy("dev", policy::PolicyError::expected_absolute("rel"));
  const auto* found = base::find_in_chain<policy::PolicyError>(error);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->kind(), policy::PolicyError::Kind::ExpectedAbsolute);
  // Pointer equality, not value equality: the accessor hands back the stored cause itself.
  EXPECT_EQ(error.policy_error(), found);
  // A typed accessor for a different wrapped kind answers null rather than reinterpreting the
  // cause.
  EXPECT_EQ(error.command_error(), nullptr);
  // Errors built only from strings carry no cause at all.
  EXPECT_EQ(ConfigError::unknown_profile("x").source(), nullptr);
}

// profile_field gives the profile an error belongs to and, where the kind has one, the dotted
// field to point at; kinds not tied to any profile return no value.
TEST(ConfigError, ProfileField) {
  struct Case {
    ConfigError error;
    std::optional<std::string_view> profile;  // none: no profile_field at all
    std::optional<std::string_view> field;
  };
  // A cycle is pinned to its first profile's inherits key, so an empty cycle has nothing to point
  // at and yields no profile_field; name errors give a profile but no field.
  const std::vector<Case> cases = {
      {ConfigError::invalid_profile_name("a b"), "a b", std::nullopt},
      {ConfigError::unknown_profile("x"), "x", std::nullopt},
      {ConfigError::profile_inheritance_cycle({"a", "b", "a"}), "a", "inherits"},
      {ConfigError::profile_inheritance_cycle({}), std::nullopt, std::nullopt},
      {error::invalid_value("p", "network.domains", "m"), "p", "network.domains"},
      {ConfigError::missing_command_program("p"), "p", "command.program"},
      {ConfigError::invalid_policy("p", policy::PolicyError::empty_path()), "p", "filesystem"},
      {ConfigError::invalid_command(
           "p", command::CommandError(command::CommandError::Kind::EmptyProgram)),
       "p", "command"},
      {ConfigError::invalid_network_gateway("p", proxy::GatewayConfigError::zero_timeout("DNS")),
       "p", "network.gateway"},
      {ConfigError::invalid_toml(DocumentError("m"), std::nullopt), std::nullopt, std::nullopt},
      {ConfigError::config_file_unreadable("/x", "m"), std::nullopt, std::nullopt},
      {ConfigError::missing_default_profile(), std::nullopt, std::nullopt},
      {ConfigError::profile_resolution_invariant("m"), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Tracing the message identifies the failing case without an index.
    SCOPED_TRACE(c.error.message());
    const auto at = c.error.profile_field();
    // Presence must agree before members are compared; when both are absent the loop moves on.
    ASSERT_EQ(at.has_value(), c.profile.has_value());
    if (!at) continue;
    EXPECT_EQ(at->profile, *c.profile);
    // field is optional on its own: name and unknown-profile errors leave it empty while profile
    // is set.
    EXPECT_EQ(at->field, c.field);
  }
}

// with_context merges location, path and platform one at a time: a member the decoration sets
// replaces the old one, and an unset member keeps what was there.
TEST(ConfigError, WithContextMergesFieldByField) {
  // Read as line, column, byte offset and length; the two values differ in every member, so any
  // wrong merge is visible.
  const SourceLocation here{3, 5, 40, 7};
  const SourceLocation there{9, 1, 90, 2};

  // A location onto a context holding a path keeps the path.
  ConfigError error = ConfigError::unknown_profile("x").with_context(
      {std::nullopt, std::string("/etc/c.toml"), std::nullopt});
  // The path from the first call survives because this decoration leaves path unset.
  error = std::move(error).with_context({here, std::nullopt, std::nullopt});
  ASSERT_NE(error.context(), nullptr);
  EXPECT_EQ(*error.context(), (ConfigErrorContext{here, "/etc/c.toml", std::nullopt}));

  // Later decorations win where they say something and leave the rest.
  error = std::move(error).with_context({there, std::nullopt, PlatformId::Linux});
  // Location is replaced by there and platform is filled in, while the path from the first call
  // stays.
  EXPECT_EQ(*error.context(), (ConfigErrorContext{there, "/etc/c.toml", PlatformId::Linux}));
  // An all-empty decoration on an existing context changes nothing.
  error = std::move(error).with_context({});
  EXPECT_EQ(*error.context(), (ConfigErrorContext{there, "/etc/c.toml", PlatformId::Linux}));

  // An empty decoration never creates a context.
  const ConfigError plain = ConfigError::missing_default_profile().with_context({});
  // With nothing to merge and no earlier context the pointer stays null, so a null context() means
  // nothing was ever attached.
  EXPECT_EQ(plain.context(), nullptr);
}

// Decorating a copy must not reach the original, so copies cannot share one mutable context
// object.
TEST(ConfigError, CopiesShareNothingMutable) {
  const ConfigError original = ConfigError::unknown_profile("x");
  ConfigError copy = original;
  copy = std::move(copy).with_context({std::nullopt, std::string("/p"), std::nullopt});
  EXPECT_EQ(original.context(), nullptr);
  EXPECT_NE(copy.context(), nullptr);
}

}  // namespace
}  // namespace burrowkit::config
