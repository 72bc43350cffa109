// The one error type of command specifications, requests and the environment model.
#pragma once

#include <string>

#include "burrowkit/base/error.hpp"
#include "burrowkit/command/environment_base.hpp"

namespace burrowkit::command {

class CommandError final : public base::Error {
 public:
  enum class Kind {
    EmptyProgram,
    ProgramContainsNul,
    ArgumentContainsNul,
    EmptyWorkingDirectory,
    WorkingDirectoryContainsNul,
    WorkingDirectoryParentTraversal,
    EmptyEnvironmentName,
    EnvironmentNameContainsEquals,
    EnvironmentNameContainsNul,
    EnvironmentValueContainsNul,
    EmptyEnvironmentPattern,
    EnvironmentPatternContainsNul,
    EnvironmentPatternContainsEquals,
    EnvironmentBaseTooPermissive,
  };

  // For the kinds without data.
  explicit CommandError(Kind kind) : kind_(kind) {}
  static CommandError working_directory_parent_traversal(std::string path);
  static CommandError environment_base_too_permissive(EnvironmentBase required,
                                                      EnvironmentBase supplied);

  Kind kind() const { return kind_; }
  // The rejected working directory (WorkingDirectoryParentTraversal only).
  const std::string& path() const { return path_; }
  // The bases of EnvironmentBaseTooPermissive.
  EnvironmentBase required() const { return required_; }
  EnvironmentBase supplied() const { return supplied_; }

  std::string message() const override;
  // The variant's name with its fields by name, e.g.
  // EnvironmentBaseTooPermissive { required: Core, supplied: All }.
  std::string debug_string() const;

  friend bool operator==(const CommandError& a, const CommandError& b) {
    return a.kind_ == b.kind_ && a.path_ == b.path_ && a.required_ == b.required_ &&
           a.supplied_ == b.supplied_;
  }

 private:
  Kind kind_;
  std::string path_;
  EnvironmentBase required_ = EnvironmentBase::All;
  EnvironmentBase supplied_ = EnvironmentBase::All;
};

// The variant's name, e.g. "EmptyProgram".
std::string_view kind_name(CommandError::Kind kind);

}  // namespace burrowkit::command
