// Diagnostics: what each error kind reports, runtime failures of a resolved profile, and
// the exact human rendering.
#include "burrowkit/config/diagnostic.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resolve_support.hpp"

namespace burrowkit::config {
namespace {

using permissions::PlatformId;
using resolve_support::load_error;

TEST(Diagnostic, LoadedInvalidValueRendersFourLines) {
  const ConfigError error = load_error(
      "# comment\n"
      "[profiles.dev]\n"
      "description = \"x\"\n"
      "\n"
      "[profiles.dev.approval]\n"
      "mode = \"preflight\"\n"
      "  timeout_ms = 0\n");
  const ConfigDiagnostic diagnostic = error.diagnostic();
  EXPECT_EQ(diagnostic.code, "invalid_value");
  EXPECT_EQ(diagnostic.profile, "dev");
  EXPECT_EQ(diagnostic.field, "approval.timeout_ms");
  // A document loaded from inline text has no path, platform or command, so these stay empty and
  // the place line falls back to <inline TOML>.
  EXPECT_EQ(diagnostic.config_path, std::nullopt);
  EXPECT_EQ(diagnostic.platform, std::nullopt);
  EXPECT_EQ(diagnostic.command, std::nullopt);
  // The rendering is the bracketed code and message, then the place line, then one indented line
  // for each value that is present; the absent platform and command add no line.
  EXPECT_EQ(diagnostic.render_human(),
            "[invalid_value] profile \"dev\" has invalid approval.timeout_ms: timeout must be "
            "greater than zero\n"
            "  --> <inline TOML>:7:3\n"
            "  profile: dev\n"
            "  field: approval.timeout_ms");
}

// Each error kind decides whether it names a profile and a field, while code and message are
// copied from the error in every case.
TEST(Diagnostic, ProfileAndFieldByKind) {
  struct Case {
    ConfigError error;
    std::optional<std::string> profile;
    std::optional<std::string> field;
  };
  // invalid_value keeps the field it was given, a gateway error reports the whole network.gateway
  // table as its field, and the other profile-bound kinds name the profile but no field.
  const std::vector<Case> cases = {
      {error::invalid_value("p", "inherits", "m"), "p", "inherits"},
      {ConfigError::invalid_network_gateway("p", proxy::GatewayConfigError::zero_timeout("DNS")),
       "p", "network.gateway"},
      {ConfigError::missing_command_program("p"), "p", std::nullopt},
      {ConfigError::invalid_policy("p", policy::PolicyError::empty_path()), "p", std::nullopt},
      {ConfigError::invalid_command(
           "p", command::CommandError(command::CommandError::Kind::EmptyProgram)),
       "p", std::nullopt},
      // The name of these messages is not reported as the diagnostic's profile.
      {ConfigError::unknown_profile("p"), std::nullopt, std::nullopt},
      {ConfigError::invalid_profile_name("p q"), std::nullopt, std::nullopt},
      {ConfigError::profile_inheritance_cycle({"p", "p"}), std::nullopt, std::nullopt},
      {ConfigError::missing_default_profile(), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The message labels each case, so a failure shows which entry of the table broke.
    SCOPED_TRACE(c.error.message());
    const ConfigDiagnostic diagnostic = c.error.diagnostic();
    EXPECT_EQ(diagnostic.code, c.error.code());
    EXPECT_EQ(diagnostic.message, c.error.message());
    EXPECT_EQ(diagnostic.profile, c.profile);
    EXPECT_EQ(diagnostic.field, c.field);
    // None of these errors was loaded from text and no context is attached, so none carries a
    // location.
    EXPECT_EQ(diagnostic.location, std::nullopt);
  }
}

// With no profile, field, path or location, only the header line and a place line without line and
// column remain.
TEST(Diagnostic, BareDiagnosticRendersTwoLines) {
  EXPECT_EQ(ConfigError::missing_default_profile().diagnostic().render_human(),
            "[missing_default_profile] no default profile is configured\n"
            "  --> <inline TOML>");
}

TEST(Diagnostic, InvalidTomlKeepsTheReaderText) {
  const ConfigError error = load_error("a = 1\nb = \n");
  const ConfigDiagnostic diagnostic = error.diagnostic();
  // Asserted before the location is dereferenced below.
  ASSERT_TRUE(diagnostic.location);
  EXPECT_EQ(diagnostic.location->line, 2u);
  const std::string rendered = diagnostic.render_human();
  // The reader's text ends with a line end, so an empty line precedes the place.
  const std::string place =
      "\n\n  --> <inline TOML>:2:" + std::to_string(diagnostic.location->column);
  // The message embeds the reader's own multi-line text after the invalid TOML prefix, so only its
  // start and the final place line are compared.
  EXPECT_TRUE(rendered.starts_with("[invalid_toml] invalid TOML: TOML parse error at line 2"))
      << rendered;
  EXPECT_TRUE(rendered.ends_with(place)) << rendered;

  // The own location serves when no context was attached.
  const ConfigError bare =
      ConfigError::invalid_toml(DocumentError("bad"), SourceLocation{4, 2, 30, 1});
  EXPECT_EQ(bare.diagnostic().location, (SourceLocation{4, 2, 30, 1}));
}

// with_context supplies the location, path and platform to an error that had none when it was
// created.
TEST(Diagnostic, ContextPathAndPlatform) {
  const ConfigError error = ConfigError::missing_command_program("dev").with_context(
      {SourceLocation{12, 1, 200, 7}, std::string("/etc/b\xffk.toml"), PlatformId::Windows});
  const ConfigDiagnostic diagnostic = error.diagnostic();
  // The stored path keeps the invalid byte 0xFF as written; only the rendered place line
  // substitutes a valid sequence for it.
  EXPECT_EQ(diagnostic.config_path, std::string("/etc/b\xffk.toml"));
  // The profile and platform lines follow the place line; there is no field line, because
  // missing_command_program names no field.
  EXPECT_EQ(diagnostic.render_human(),
            "[missing_command_program] profile \"dev\" command has no program\n"
            "  --> /etc/b\xEF\xBF\xBDk.toml:12:1\n"
            "  profile: dev\n"
            "  platform: windows");
}

// for_runtime_failure builds a diagnostic from a resolved profile's source context, not from a
// ConfigError.
TEST(Diagnostic, RuntimeFailure) {
  ProfileSourceContext context;
  context.profile = "build";
  context.location = SourceLocation{3, 1, 20, 16};
  context.path = "/srv/bk.toml";
  context.command = "make all";
  context.platform = PlatformId::Linux;
  // Recorded field locations let a failure point at the exact key instead of at the profile
  // header.
  context.field_locations.emplace("command.program", SourceLocation{5, 1, 50, 7});

  // command.program was recorded, so the place is 5:1 rather than the header's 3:1.
  const ConfigDiagnostic at_field = ConfigDiagnostic::for_runtime_failure(
      context, "sandbox_launch_failed", "bwrap not found", "command.program");
  EXPECT_EQ(at_field.render_human(),
            "[sandbox_launch_failed] bwrap not found\n"
            "  --> /srv/bk.toml:5:1\n"
            "  profile: build\n"
            "  platform: linux\n"
            "  command: make all\n"
            "  field: command.program");

  // A field the context never recorded takes the header location, and is still named.
  const ConfigDiagnostic at_header =
      ConfigDiagnostic::for_runtime_failure(context, "denied", "not approved", "capability");
  EXPECT_EQ(at_header.location, context.location);
  EXPECT_EQ(at_header.field, "capability");

  // Clearing every optional part of the context leaves only the profile, so the output has the
  // <inline TOML> place and a single profile line.
  context.location.reset();
  context.path.reset();
  context.command.reset();
  context.platform.reset();
  const ConfigDiagnostic unlocated =
      ConfigDiagnostic::for_runtime_failure(context, "denied", "not approved", std::nullopt);
  EXPECT_EQ(unlocated.render_human(),
            "[denied] not approved\n"
            "  --> <inline TOML>\n"
            "  profile: build");
}

// Whatever a configuration or a host puts into a value, the rendering keeps one line per
// value: a value that would break its line is quoted, any other is shown as it is.
TEST(Diagnostic, ValuesThatBreakLinesAreQuoted) {
  // Each case sets only the path, profile, command and field, and gives the lines expected after
  // the fixed header line.
  struct Case {
    const char* name;
    std::optional<std::string> path, profile, command, field;
    std::string expected_tail;
  };
  const std::vector<Case> cases = {
      {"CommandWithCrLf", std::nullopt, "leaf", "\r\n --leaf", std::nullopt,
       "  --> <inline TOML>\n  profile: leaf\n  command: \"\\r\\n --leaf\""},
      {"ForgedLines", std::nullopt, std::nullopt, "x\n  field: forged", "command",
       "  --> <inline TOML>\n  command: \"x\\n  field: forged\"\n  field: command"},
      {"TabAndDelete", std::nullopt, std::nullopt, "make\tall\x7F", std::nullopt,
       "  --> <inline TOML>\n  command: \"make\\tall\\u{7f}\""},
      {"UnicodeSeparators", std::nullopt, "p\xC2\x85", "a\xE2\x80\xA8z", "f\xE2\x80\xA9",
       "  --> <inline TOML>\n  profile: \"p\\u{85}\"\n  command: \"a\\u{2028}z\"\n"
       "  field: \"f\\u{2029}\""},
      {"SourcePath", std::string("/etc/a\n  profile: x.toml"), std::nullopt, std::nullopt,
       std::nullopt, "  --> \"/etc/a\\n  profile: x.toml\""},
      // Quotes, backslashes and other characters stay as written.
      {"PlainValuesUnchanged", std::string("/etc/b\xffk \"x\".toml"), "p",
       "C:\\tools\\tool.exe \"a b\" \xC3\xA9", std::nullopt,
       "  --> /etc/b\xEF\xBF\xBDk \"x\".toml\n  profile: p\n"
       "  command: C:\\tools\\tool.exe \"a b\" \xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The diagnostic is filled field by field, so each value reaches render_human directly.
    ConfigDiagnostic diagnostic;
    diagnostic.code = "denied";
    diagnostic.message = "not approved";
    diagnostic.config_path = c.path;
    diagnostic.profile = c.profile;
    diagnostic.command = c.command;
    diagnostic.field = c.field;
    EXPECT_EQ(diagnostic.render_human(), "[denied] not approved\n" + c.expected_tail);
  }

  // A program of line breaks resolves; a failure of the resolved profile still renders
  // one line per value.
  const Config config = resolve_support::load(
      "[profiles.leaf.command]\nprogram = \"\\u000D\\n\"\nargs = [\"--leaf\"]\n");
  auto resolved = config.resolve_with_platform("leaf", std::nullopt);
  ASSERT_TRUE(resolved) << resolved.error().message();
  // The resolved source has no path, so the place is <inline TOML> at 1:1, where the profile's
  // table header starts.
  EXPECT_EQ(ConfigDiagnostic::for_runtime_failure(resolved->source, "denied", "not approved",
                                                  std::nullopt)
                .render_human(),
            "[denied] not approved\n  --> <inline TOML>:1:1\n  profile: leaf\n"
            "  command: \"\\r\\n --leaf\"");
}

}  // namespace
}  // namespace burrowkit::config
