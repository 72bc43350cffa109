/*
 * Unit tests for the command model: CommandError's messages and debug forms, the checks
 * CommandSpec applies to its program and arguments, and CommandRequest's defaults,
 * working-directory checks and builders, plus the round trip between enumerators and their words.
 * Every value is made through the public factories (`create`, `with_*`) and read back through
 * accessors, so the tests pin which check runs first and which field each builder replaces.
 * Builders consume their object and return either a new one or an `std::expected` error, so tests
 * chain them on temporaries or through `std::move`.
 */
#include "burrowkit/command/command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "burrowkit/base/error.hpp"

namespace burrowkit::command {
namespace {

using namespace std::string_literals;
using Kind = CommandError::Kind;

// Each row pairs one error with its user-facing message and its debug form; the loop checks both,
// so each new Kind needs a row here.
TEST(CommandError, MessagesAndDebugForms) {
  struct Case {
    CommandError error;
    const char* message;
    const char* debug;
  };
  // The "\xff/.." row shows the two forms part ways on bad bytes: the message substitutes, while
  // the debug form escapes the byte as a backslash sequence, so the raw path stays recoverable
  // from it.
  const Case cases[] = {
      {CommandError(Kind::EmptyProgram), "command program must not be empty", "EmptyProgram"},
      {CommandError(Kind::ProgramContainsNul), "command program must not contain a NUL character",
       "ProgramContainsNul"},
      {CommandError(Kind::ArgumentContainsNul), "command argument must not contain a NUL character",
       "ArgumentContainsNul"},
      {CommandError(Kind::EmptyWorkingDirectory), "working directory must not be empty",
       "EmptyWorkingDirectory"},
      {CommandError(Kind::WorkingDirectoryContainsNul),
       "working directory must not contain a NUL character", "WorkingDirectoryContainsNul"},
      {CommandError::working_directory_parent_traversal("a/../b"),
       "working directory must not contain parent traversal: a/../b",
       "WorkingDirectoryParentTraversal { path: \"a/../b\" }"},
      // Bytes that are not UTF-8 show as the replacement character in the message.
      {CommandError::working_directory_parent_traversal("\xff/.."),
       "working directory must not contain parent traversal: \xEF\xBF\xBD/..",
       "WorkingDirectoryParentTraversal { path: \"\\xFF/..\" }"},
      {CommandError(Kind::EmptyEnvironmentName), "environment variable name must not be empty",
       "EmptyEnvironmentName"},
      {CommandError(Kind::EnvironmentNameContainsEquals),
       "environment variable name must not contain '='", "EnvironmentNameContainsEquals"},
      {CommandError(Kind::EnvironmentNameContainsNul),
       "environment variable name must not contain a NUL character", "EnvironmentNameContainsNul"},
      {CommandError(Kind::EnvironmentValueContainsNul),
       "environment variable value must not contain a NUL character",
       "EnvironmentValueContainsNul"},
      {CommandError(Kind::EmptyEnvironmentPattern),
       "environment variable pattern must not be empty", "EmptyEnvironmentPattern"},
      {CommandError(Kind::EnvironmentPatternContainsNul),
       "environment variable pattern must not contain a NUL character",
       "EnvironmentPatternContainsNul"},
      {CommandError(Kind::EnvironmentPatternContainsEquals),
       "environment variable pattern must not contain '='", "EnvironmentPatternContainsEquals"},
      {CommandError::environment_base_too_permissive(EnvironmentBase::Core, EnvironmentBase::All),
       "environment input base All is broader than required base Core",
       "EnvironmentBaseTooPermissive { required: Core, supplied: All }"},
  };
  for (const auto& c : cases) {
    // Reading through a `base::Error` reference checks that `message` and `source` work through
    // the base interface, not only on CommandError.
    const base::Error& as_base = c.error;
    EXPECT_EQ(as_base.message(), c.message);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    // None of these errors wraps another, so `source` is null for each row.
    EXPECT_EQ(as_base.source(), nullptr);
  }
}

TEST(CommandSpec, ValidatesTheProgram) {
  // The `s` suffix matters: a plain "a\0b" literal would convert as a C string ending at the NUL,
  // and create would see only "a".
  EXPECT_EQ(CommandSpec::create("").error().kind(), Kind::EmptyProgram);
  EXPECT_EQ(CommandSpec::create("a\0b"s).error().kind(), Kind::ProgramContainsNul);
  // Spaces, relative and absolute paths and non-UTF-8 bytes are all accepted and kept verbatim,
  // and a new spec starts with no arguments.
  for (const char* program : {"ls", "./relative tool", "/usr/bin/env", "\xff\xfe"}) {
    auto spec = CommandSpec::create(program);
    ASSERT_TRUE(spec.has_value()) << program;
    EXPECT_EQ(spec->program(), program);
    EXPECT_TRUE(spec->args().empty());
  }
}

TEST(CommandSpec, AppendsArgumentsOwnedOrBorrowed) {
  std::vector<std::string> owned = {"-l", ""};
  // `with_args` appends: the second call adds "x" after "-l" and "", giving three arguments, and
  // the empty argument is kept.
  auto spec = CommandSpec::create("ls").value().with_args(owned);
  ASSERT_TRUE(spec.has_value());
  spec = std::move(*spec).with_args({std::string_view("x")});
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(spec->args(), (std::vector<std::string>{"-l", "", "x"}));

  // An array of C strings is accepted as well; the arguments come back as owned strings.
  const char* borrowed[] = {"a", "b"};
  EXPECT_EQ(CommandSpec::create("ls").value().with_args(borrowed).value().args().size(), 2u);
}

TEST(CommandSpec, ArgumentWithNulFailsTheWholeCall) {
  // The bad argument sits between two valid ones, and the call yields only the error, not a spec
  // holding the valid arguments.
  std::vector<std::string> args = {"one", "t\0wo"s, "three"};
  auto spec = CommandSpec::create("ls").value().with_args(args);
  ASSERT_FALSE(spec.has_value());
  EXPECT_EQ(spec.error().kind(), Kind::ArgumentContainsNul);
  // These are the single-string checks: an empty argument passes, and a NUL counts at any
  // position, including the last.
  EXPECT_FALSE(validate_argument("\0"s).has_value());
  EXPECT_TRUE(validate_argument("").has_value());
  EXPECT_TRUE(contains_nul("x\0"s));
  EXPECT_FALSE(contains_nul("x"));
}

// Gives a request with default settings around a program that passes validation.
CommandRequest new_request() { return CommandRequest::create(CommandSpec::create("tool").value()); }

TEST(CommandRequest, Defaults) {
  auto request = new_request();
  EXPECT_EQ(request.stdin(), StdioMode::Null);
  EXPECT_EQ(request.stdout(), StdioMode::Pipe);
  EXPECT_EQ(request.stderr(), StdioMode::Pipe);
  EXPECT_EQ(request.timeout().kind(), TimeoutPolicy::Kind::BackendDefault);
  EXPECT_FALSE(request.working_directory().has_value());
  EXPECT_EQ(request.environment().base(), EnvironmentBase::Core);
  EXPECT_TRUE(request.environment().overrides().empty());
  EXPECT_TRUE(request.environment().filters().empty());
  // A request built without builders has the same environment as a default-constructed
  // EnvironmentSpec.
  EXPECT_EQ(request.environment(), EnvironmentSpec());
}

TEST(CommandRequest, WorkingDirectoryChecksInOrder) {
  struct Case {
    std::string path;
    Kind kind;
  };
  // The "a\0/../b" row holds both a NUL and a "..", and reports the NUL, so the NUL check runs
  // before the traversal check.
  const Case cases[] = {
      {"", Kind::EmptyWorkingDirectory},
      {"a\0/../b"s, Kind::WorkingDirectoryContainsNul},
      {"a/../b", Kind::WorkingDirectoryParentTraversal},
      {"..", Kind::WorkingDirectoryParentTraversal},
  };
  for (const auto& c : cases) {
    auto request = new_request().with_working_directory(c.path);
    ASSERT_FALSE(request.has_value()) << c.path;
    EXPECT_EQ(request.error().kind(), c.kind) << c.path;
  }
  // The traversal error keeps the offending path, both as a field and at the end of its message
  // after ": ".
  auto traversal = new_request().with_working_directory("a/../b");
  EXPECT_EQ(traversal.error().path(), "a/../b");
  EXPECT_TRUE(traversal.error().message().ends_with(": a/../b"));
}

TEST(CommandRequest, WorkingDirectoryIsKeptAsGivenAndReplaced) {
  // A single-dot component passes and is kept as written, not normalized.
  auto request = new_request().with_working_directory("src/.");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->working_directory(), "src/.");
  // A second call replaces the directory instead of joining it to the first.
  request = std::move(*request).with_working_directory("/other");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->working_directory(), "/other");
}

TEST(CommandRequest, BuildersReplaceFieldsAndCopiesAreDeep) {
  auto environment = EnvironmentSpec::inherit_all();
  ASSERT_TRUE(environment.insert_override("A", EnvironmentOverride::set("1")).has_value());
  auto request = new_request()
                     .with_environment(environment)
                     .with_timeout(TimeoutPolicy::limit(Duration::from_millis(1500)))
                     .with_stdin(StdioMode::Inherit)
                     .with_stdout(StdioMode::Null)
                     .with_stderr(StdioMode::Inherit);
  EXPECT_EQ(request.environment(), environment);
  // 1500 ms is stored as 1 second plus 500000000 nanoseconds.
  EXPECT_EQ(request.timeout().duration(), (Duration{1, 500000000}));
  EXPECT_EQ(request.stdin(), StdioMode::Inherit);
  EXPECT_EQ(request.stdout(), StdioMode::Null);
  EXPECT_EQ(request.stderr(), StdioMode::Inherit);

  // The copy is taken before the environment is replaced; if copies shared state, `copy` would see
  // the empty environment too.
  CommandRequest copy = request;
  request = std::move(request).with_environment(EnvironmentSpec::empty());
  EXPECT_EQ(copy.environment(), environment);
  // Replacing only the environment makes the requests unequal, so request equality covers the
  // environment.
  EXPECT_NE(copy, request);
}

TEST(EnumerationWords, RoundTrip) {
  // Each enumerator is written with `to_string` and parsed back; a parser returns std::nullopt for
  // a word it does not know.
  for (auto mode : {StdioMode::Inherit, StdioMode::Null, StdioMode::Pipe}) {
    EXPECT_EQ(parse_stdio_mode(to_string(mode)), mode);
  }
  for (auto base : {EnvironmentBase::All, EnvironmentBase::Core, EnvironmentBase::None}) {
    EXPECT_EQ(parse_environment_base(to_string(base)), base);
  }
  for (auto action : {EnvironmentFilterAction::Include, EnvironmentFilterAction::Exclude}) {
    EXPECT_EQ(parse_environment_filter_action(to_string(action)), action);
  }
  using TimeoutKind = TimeoutPolicy::Kind;
  for (auto kind : {TimeoutKind::BackendDefault, TimeoutKind::Limit, TimeoutKind::Disabled}) {
    EXPECT_EQ(parse_timeout_kind(to_string(kind)), kind);
  }
  // Capitalized enumerator names do not parse.
  EXPECT_EQ(parse_stdio_mode("Pipe"), std::nullopt);
  EXPECT_EQ(parse_environment_base("All"), std::nullopt);
  // The words are hyphenated; the enumerator and field spellings are not words.
  EXPECT_EQ(parse_timeout_kind("backend_default"), std::nullopt);
  EXPECT_EQ(parse_timeout_kind("BackendDefault"), std::nullopt);
}

}  // namespace
}  // namespace burrowkit::command
