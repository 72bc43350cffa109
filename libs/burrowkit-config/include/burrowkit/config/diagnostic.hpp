// What a host shows for a configuration problem: a stable code, the message and where
// the problem lies. Made from a `ConfigError`, or from a failure at run time that belongs
// to a resolved profile (a launch the backend refuses, for example). A `ConfigError` makes
// its own with `ConfigError::diagnostic`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "burrowkit/config/source_location.hpp"
#include "burrowkit/permissions/enums.hpp"

namespace burrowkit::config {

class ConfigDiagnostic {
 public:
  std::string code;
  std::string message;
  std::optional<SourceLocation> location;
  std::optional<std::string> profile;
  std::optional<std::string> field;
  std::optional<std::string> config_path;
  std::optional<std::string> command;
  std::optional<permissions::PlatformId> platform;

  // A failure of a resolved profile: located at `field` when the context recorded that
  // field, else at the profile's header.
  static ConfigDiagnostic for_runtime_failure(const ProfileSourceContext& context,
                                              std::string_view code, std::string message,
                                              std::optional<std::string_view> field);

  // "[code] message", then "  --> <source>[:line:column]", then the profile, platform,
  // command and field lines that are present. No trailing line feed. A source or value
  // holding a control character or a Unicode line separator is shown quoted, so that it
  // stays on its own line.
  std::string render_human() const;

  friend bool operator==(const ConfigDiagnostic&, const ConfigDiagnostic&) = default;
};

}  // namespace burrowkit::config
