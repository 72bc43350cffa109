// Command building: program and arguments, working directory, environment, streams and
// the time-out table.
#include "burrowkit/config/build_command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resolve_support.hpp"

namespace burrowkit::config {
namespace {

using resolve_support::resolve;
using resolve_support::resolve_error;

// Wraps the given body under a "[profiles.dev.command]" header, ends it with a line feed, resolves
// profile "dev" and moves its command out. A missing command is recorded with ADD_FAILURE, which
// does not stop the test, so each caller still guards the result with ASSERT_TRUE before
// dereferencing it.
std::optional<command::CommandRequest> built(std::string_view command_table) {
  auto resolved = resolve("[profiles.dev.command]\n" + std::string(command_table) + "\n", "dev");
  if (!resolved.command) ADD_FAILURE() << "no command";
  return std::move(resolved.command);
}

// With no raw command table at all, build_command yields an empty optional rather than an error,
// so having no command is not a refusal.
TEST(BuildCommand, NoSectionNoCommand) {
  EXPECT_EQ(command_builder::build_command(std::nullopt, "dev"), std::nullopt);
}

// Only the program is given, so every other field shows its default: no arguments, no working
// directory, the core environment inherited, the back end's time-out, standard input null and both
// output streams piped.
TEST(BuildCommand, Defaults) {
  const auto request = built("program = \"make\"");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->command().program(), "make");
  EXPECT_TRUE(request->command().args().empty());
  EXPECT_EQ(request->working_directory(), std::nullopt);
  EXPECT_EQ(request->environment(), command::EnvironmentSpec::inherit_core());
  EXPECT_EQ(request->timeout(), command::TimeoutPolicy::backend_default());
  EXPECT_EQ(request->stdin(), command::StdioMode::Null);
  EXPECT_EQ(request->stdout(), command::StdioMode::Pipe);
  EXPECT_EQ(request->stderr(), command::StdioMode::Pipe);
}

// One table sets every key. The stdio table names only stdout, so the checks on stdin and stderr
// below show that the streams left out keep their defaults rather than being cleared.
TEST(BuildCommand, EveryKey) {
  const auto request = built(R"(program = "cargo"
args = ["build", "--release"]
working_directory = "build/out"
stdio = { stdout = "inherit" }
timeout = { mode = "limit", milliseconds = 0 }
environment = { inherit = "none", set = { RUST_LOG = "info" }, remove = ["HOME"], filters = { "CARGO_*" = "include" } })");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->command().args(), (std::vector<std::string>{"build", "--release"}));
  EXPECT_EQ(request->working_directory(), "build/out");
  EXPECT_EQ(request->stdin(), command::StdioMode::Null);
  EXPECT_EQ(request->stdout(), command::StdioMode::Inherit);
  EXPECT_EQ(request->stderr(), command::StdioMode::Pipe);
  // Zero is a valid limit here.
  EXPECT_EQ(request->timeout(), command::TimeoutPolicy::limit(command::Duration{}));
  const command::EnvironmentSpec& environment = request->environment();
  EXPECT_EQ(environment.base(), command::EnvironmentBase::None);
  // set and remove both land in one overrides map keyed by variable name, and each entry records
  // which of the two it is.
  EXPECT_EQ(environment.overrides().at("RUST_LOG"), command::EnvironmentOverride::set("info"));
  EXPECT_EQ(environment.overrides().at("HOME"), command::EnvironmentOverride::remove());
  ASSERT_EQ(environment.filters().size(), 1u);
  // Only the pattern's text is compared here; the filter's action is left unchecked in this test.
  EXPECT_EQ(environment.filters().begin()->first.text(), "CARGO_*");
}

TEST(BuildCommand, Timeouts) {
  struct Case {
    const char* table;
    command::TimeoutPolicy expected;
  };
  // Milliseconds become whole seconds plus a nanosecond remainder: 1500 ms is 1 s and 500 ms, so
  // {1, 500000000}. The largest value splits into 18446744073709551 s and 615 ms, so
  // {18446744073709551, 615000000}, a span that a single 64-bit nanosecond count could not hold.
  const std::vector<Case> cases = {
      {"{ mode = \"backend-default\" }", command::TimeoutPolicy::backend_default()},
      {"{ mode = \"disabled\" }", command::TimeoutPolicy::disabled()},
      {"{ mode = \"limit\", milliseconds = 1500 }",
       command::TimeoutPolicy::limit(command::Duration{1, 500000000})},
      // The largest limit a document can name is kept without overflow.
      {"{ mode = \"limit\", milliseconds = 18446744073709551615 }",
       command::TimeoutPolicy::limit(command::Duration{18446744073709551ULL, 615000000})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    // Each inline table becomes the value of the timeout key. It follows a program line because a
    // table without a program is refused, as the Refusals cases show.
    const auto request = built(std::string("program = \"x\"\ntimeout = ") + c.table);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->timeout(), c.expected);
  }
}

TEST(BuildCommand, EnvironmentOrder) {
  // Case-folded filters keep the last in byte order; a removal beats a setting of the
  // same variable. Loading refuses such a base table, so the pair comes from two profiles.
  const auto resolved = resolve(R"(
[profiles.base.command.environment]
set = { FOO = "1" }
filters = { "PATH*" = "include" }
[profiles.dev]
inherits = ["base"]
[profiles.dev.command]
program = "x"
[profiles.dev.command.environment]
remove = ["foo"]
filters = { "path*" = "exclude" }
)",
                                "dev");
  // The base profile sets FOO and includes "PATH*"; dev removes "foo" and excludes "path*". Each
  // pair collapses to a single entry in the merged result.
  ASSERT_TRUE(resolved.command);
  const command::EnvironmentSpec& environment = resolved.command->environment();
  ASSERT_EQ(environment.overrides().size(), 1u);
  // The surviving override carries the removal's spelling "foo", so here a set and a removal of
  // one variable meet whatever the case of its letters.
  EXPECT_EQ(environment.overrides().begin()->first, "foo");
  EXPECT_EQ(environment.overrides().begin()->second, command::EnvironmentOverride::remove());
  ASSERT_EQ(environment.filters().size(), 1u);
  // "path*" is kept over "PATH*" because 'p' (0x70) sorts after 'P' (0x50) in byte order, so the
  // dev profile's Exclude is the action that remains.
  EXPECT_EQ(environment.filters().begin()->first.text(), "path*");
  EXPECT_EQ(environment.filters().begin()->second, command::EnvironmentFilterAction::Exclude);
}

// RawCommand is filled in directly, skipping loading, which would refuse a table that both sets
// and removes one name. The builder itself still settles the clash on a single removal.
TEST(BuildCommand, DirectSetAndRemoveOfOneName) {
  RawCommand raw;
  raw.program = "x";
  raw.environment.emplace();
  raw.environment->set = {{"FOO", "1"}};
  raw.environment->remove = {"foo"};
  const auto request = command_builder::build_command(raw, "dev");
  // The outer optional says a command was present, and the inner result says building it
  // succeeded. Both must hold before the environment is read.
  ASSERT_TRUE(request && *request);
  const auto& overrides = (*request)->environment().overrides();
  ASSERT_EQ(overrides.size(), 1u);
  EXPECT_EQ(overrides.begin()->first, "foo");
  EXPECT_EQ(overrides.begin()->second.kind(), command::EnvironmentOverride::Kind::Remove);
}

// Each case's body goes under the dev command header. A missing program gets its own message.
// Value checks inside the command share the "has an invalid command:" prefix, and errors on the
// time-out keys name the dotted field instead.
TEST(BuildCommand, Refusals) {
  struct Case {
    const char* name;
    std::string table;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"args only", "args = [\"x\"]", "profile \"dev\" command has no program"},
      {"empty program", "program = \"\"",
       "profile \"dev\" has an invalid command: command program must not be empty"},
      {"nul program", "program = \"a\\u0000b\"",
       "profile \"dev\" has an invalid command: command program must not contain a NUL "
       "character"},
      {"nul argument", "program = \"x\"\nargs = [\"a\\u0000\"]",
       "profile \"dev\" has an invalid command: command argument must not contain a NUL "
       "character"},
      {"empty working directory", "program = \"x\"\nworking_directory = \"\"",
       "profile \"dev\" has an invalid command: working directory must not be empty"},
      {"traversal", "program = \"x\"\nworking_directory = \"a/../b\"",
       "profile \"dev\" has an invalid command: working directory must not contain parent "
       "traversal: a/../b"},
      {"empty pattern", "program = \"x\"\nenvironment = { filters = { \"\" = \"include\" } }",
       "profile \"dev\" has an invalid command: environment variable pattern must not be empty"},
      {"pattern with equals",
       "program = \"x\"\nenvironment = { filters = { \"A=\" = \"include\" } }",
       "profile \"dev\" has an invalid command: environment variable pattern must not contain "
       "'='"},
      {"name with equals", "program = \"x\"\nenvironment = { set = { \"A=B\" = \"1\" } }",
       "profile \"dev\" has an invalid command: environment variable name must not contain '='"},
      {"empty removed name", "program = \"x\"\nenvironment = { remove = [\"\"] }",
       "profile \"dev\" has an invalid command: environment variable name must not be empty"},
      {"nul value", "program = \"x\"\nenvironment = { set = { A = \"\\u0000\" } }",
       "profile \"dev\" has an invalid command: environment variable value must not contain a "
       "NUL character"},
      {"timeout without mode", "program = \"x\"\ntimeout = { milliseconds = 5000 }",
       "profile \"dev\" has invalid command.timeout.mode: value is required"},
      {"limit without milliseconds", "program = \"x\"\ntimeout = { mode = \"limit\" }",
       "profile \"dev\" has invalid command.timeout.milliseconds: value is required for limit"},
      {"backend default with milliseconds",
       "program = \"x\"\ntimeout = { mode = \"backend-default\", milliseconds = 1 }",
       "profile \"dev\" has invalid command.timeout.milliseconds: only valid with mode = "
       "\"limit\""},
      {"disabled with milliseconds",
       "program = \"x\"\ntimeout = { mode = \"disabled\", milliseconds = 1 }",
       "profile \"dev\" has invalid command.timeout.milliseconds: only valid with mode = "
       "\"limit\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the message is compared, so the error kind of each refusal is not pinned down by this
    // test.
    const ConfigError error = resolve_error("[profiles.dev.command]\n" + c.table + "\n", "dev");
    EXPECT_EQ(error.message(), c.message);
  }
}

// Errors are located at the field they concern, and a field that is missing falls back to its
// table's header.
TEST(BuildCommand, ErrorsAreLocatedByTheirField) {
  const ConfigError missing =
      resolve_error("[profiles.dev]\n[profiles.dev.command]\nargs = []\n", "dev");
  ASSERT_EQ(missing.kind(), ConfigError::Kind::MissingCommandProgram);
  EXPECT_EQ(missing.context()->location->line, 2u);

  const ConfigError timeout = resolve_error(
      "[profiles.dev.command]\nprogram = \"x\"\n[profiles.dev.command.timeout]\n"
      "mode = \"limit\"\n",
      "dev");
  // No milliseconds line: the timeout table's header.
  EXPECT_EQ(timeout.context()->location->line, 3u);
}

}  // namespace
}  // namespace burrowkit::config
