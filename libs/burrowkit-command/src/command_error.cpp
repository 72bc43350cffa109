/*
 * Gives environment bases and command errors their text: capitalised debug names for messages,
 * lower-case words for configuration, and a readable message and a structured debug string for
 * each error kind. The two factories start from the data-less constructor and fill only the fields
 * their kind uses. Every other kind keeps an empty path and both bases at All, so operator== on
 * such errors effectively compares the kind alone.
 */
#include "burrowkit/command/command_error.hpp"

#include "burrowkit/base/quote.hpp"
#include "burrowkit/base/utf8.hpp"

namespace burrowkit::command {

// Capitalised names, used by message and debug_string for the EnvironmentBaseTooPermissive fields.
std::string_view debug_name(EnvironmentBase base) {
  switch (base) {
    case EnvironmentBase::All:
      return "All";
    case EnvironmentBase::Core:
      return "Core";
    case EnvironmentBase::None:
      return "None";
  }
  return {};
}

std::string_view to_string(EnvironmentBase base) {
  switch (base) {
    case EnvironmentBase::All:
      return "all";
    case EnvironmentBase::Core:
      return "core";
    case EnvironmentBase::None:
      return "none";
  }
  return {};
}

// Exact, case-sensitive match against to_string, so "core" parses while the debug name "Core"
// gives nullopt.
std::optional<EnvironmentBase> parse_environment_base(std::string_view text) {
  for (EnvironmentBase base :
       {EnvironmentBase::All, EnvironmentBase::Core, EnvironmentBase::None}) {
    if (to_string(base) == text) return base;
  }
  return std::nullopt;
}

// The path is kept as given; message converts it lossily to UTF-8 and debug_string shows it
// through base::quoted.
CommandError CommandError::working_directory_parent_traversal(std::string path) {
  CommandError error(Kind::WorkingDirectoryParentTraversal);
  error.path_ = std::move(path);
  return error;
}

// Order matters: the specification's base comes first and the input's second, as
// EnvironmentSpec::apply_to passes base_ then input.base.
CommandError CommandError::environment_base_too_permissive(EnvironmentBase required,
                                                           EnvironmentBase supplied) {
  CommandError error(Kind::EnvironmentBaseTooPermissive);
  error.required_ = required;
  error.supplied_ = supplied;
  return error;
}

// The returned names match the enumerators' spellings and begin every debug_string.
std::string_view kind_name(CommandError::Kind kind) {
  using Kind = CommandError::Kind;
  switch (kind) {
    case Kind::EmptyProgram:
      return "EmptyProgram";
    case Kind::ProgramContainsNul:
      return "ProgramContainsNul";
    case Kind::ArgumentContainsNul:
      return "ArgumentContainsNul";
    case Kind::EmptyWorkingDirectory:
      return "EmptyWorkingDirectory";
    case Kind::WorkingDirectoryContainsNul:
      return "WorkingDirectoryContainsNul";
    case Kind::WorkingDirectoryParentTraversal:
      return "WorkingDirectoryParentTraversal";
    case Kind::EmptyEnvironmentName:
      return "EmptyEnvironmentName";
    case Kind::EnvironmentNameContainsEquals:
      return "EnvironmentNameContainsEquals";
    case Kind::EnvironmentNameContainsNul:
      return "EnvironmentNameContainsNul";
    case Kind::EnvironmentValueContainsNul:
      return "EnvironmentValueContainsNul";
    case Kind::EmptyEnvironmentPattern:
      return "EmptyEnvironmentPattern";
    case Kind::EnvironmentPatternContainsNul:
      return "EnvironmentPatternContainsNul";
    case Kind::EnvironmentPatternContainsEquals:
      return "EnvironmentPatternContainsEquals";
    case Kind::EnvironmentBaseTooPermissive:
      return "EnvironmentBaseTooPermissive";
  }
  // Reached only for a value outside the declared kinds, giving an empty name.
  return {};
}

// Only the traversal and base kinds include data; the base message names the supplied base before
// the required one, e.g. "environment input base All is broader than required base Core".
std::string CommandError::message() const {
  switch (kind_) {
    case Kind::EmptyProgram:
      return "command program must not be empty";
    case Kind::ProgramContainsNul:
      return "command program must not contain a NUL character";
    case Kind::ArgumentContainsNul:
      return "command argument must not contain a NUL character";
    case Kind::EmptyWorkingDirectory:
      return "working directory must not be empty";
    case Kind::WorkingDirectoryContainsNul:
      return "working directory must not contain a NUL character";
    case Kind::WorkingDirectoryParentTraversal:
      return "working directory must not contain parent traversal: " + base::to_utf8_lossy(path_);
    case Kind::EmptyEnvironmentName:
      return "environment variable name must not be empty";
    case Kind::EnvironmentNameContainsEquals:
      return "environment variable name must not contain '='";
    case Kind::EnvironmentNameContainsNul:
      return "environment variable name must not contain a NUL character";
    case Kind::EnvironmentValueContainsNul:
      return "environment variable value must not contain a NUL character";
    case Kind::EmptyEnvironmentPattern:
      return "environment variable pattern must not be empty";
    case Kind::EnvironmentPatternContainsNul:
      return "environment variable pattern must not contain a NUL character";
    case Kind::EnvironmentPatternContainsEquals:
      return "environment variable pattern must not contain '='";
    case Kind::EnvironmentBaseTooPermissive:
      return "environment input base " + std::string(debug_name(supplied_)) +
             " is broader than required base " + std::string(debug_name(required_));
  }
  return {};
}

// Data-less kinds give the bare name, e.g. EmptyProgram; the two data kinds append their fields in
// braces, the path rendered by base::quoted.
std::string CommandError::debug_string() const {
  std::string out(kind_name(kind_));
  if (kind_ == Kind::WorkingDirectoryParentTraversal) {
    out += " { path: " + base::quoted(path_) + " }";
  } else if (kind_ == Kind::EnvironmentBaseTooPermissive) {
    out += " { required: ";
    out += debug_name(required_);
    out += ", supplied: ";
    out += debug_name(supplied_);
    out += " }";
  }
  return out;
}

}  // namespace burrowkit::command
