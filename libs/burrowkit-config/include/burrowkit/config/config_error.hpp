// Every failure of loading, validating or resolving a configuration document. The kind
// fixes a stable machine-readable code that diagnostics carry; the message is a fixed
// English text with the offending names filled in; an optional context says where in
// the text the fault lies, in which file, and for which platform.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "burrowkit/base/error.hpp"
#include "burrowkit/command/command_error.hpp"
#include "burrowkit/config/diagnostic.hpp"
#include "burrowkit/config/document_error.hpp"
#include "burrowkit/config/source_location.hpp"
#include "burrowkit/permissions/enums.hpp"
#include "burrowkit/policy/policy_error.hpp"
#include "burrowkit/proxy/gateway_config.hpp"

namespace burrowkit::config {

struct ConfigErrorContext {
  std::optional<SourceLocation> location;
  std::optional<std::string> path;  // the configuration file
  std::optional<permissions::PlatformId> platform;

  bool empty() const { return !location && !path && !platform; }
  friend bool operator==(const ConfigErrorContext&, const ConfigErrorContext&) = default;
};

class ConfigError final : public base::Error {
 public:
  // The order and the codes are fixed: hosts tell failures apart by them.
  enum class Kind {
    InvalidToml,
    ConfigFileUnreadable,
    InvalidProfileName,
    UnknownProfile,
    MissingDefaultProfile,
    ProfileResolutionInvariant,
    ProfileInheritanceCycle,
    InvalidValue,
    MissingCommandProgram,
    InvalidPolicy,
    InvalidCommand,
    InvalidNetworkGateway,
  };

  // `cause` is the reader's error, kept as the cause; `location` is where the reader failed.
  static ConfigError invalid_toml(DocumentError cause, std::optional<SourceLocation> location);
  // `path` is bytes; the message shows it with invalid UTF-8 replaced.
  static ConfigError config_file_unreadable(std::string path, std::string message);
  static ConfigError invalid_profile_name(std::string name);
  static ConfigError unknown_profile(std::string name);
  static ConfigError missing_default_profile();
  static ConfigError profile_resolution_invariant(std::string message);
  static ConfigError profile_inheritance_cycle(std::vector<std::string> cycle);
  static ConfigError invalid_value(std::string profile, std::string field, std::string message);
  static ConfigError missing_command_program(std::string profile);
  static ConfigError invalid_policy(std::string profile, policy::PolicyError error);
  static ConfigError invalid_command(std::string profile, command::CommandError error);
  static ConfigError invalid_network_gateway(std::string profile, proxy::GatewayConfigError error);

  Kind kind() const { return kind_; }
  // "invalid_toml", "invalid_value", ...
  std::string_view code() const;
  std::string message() const override;
  // The wrapped reader, policy, command or gateway error; null for the other kinds.
  std::shared_ptr<const base::Error> source() const override { return cause_; }

  // The payload, by kind. `profile`: the profile of InvalidValue, MissingCommandProgram,
  // InvalidPolicy, InvalidCommand and InvalidNetworkGateway, and the name of
  // InvalidProfileName and UnknownProfile. Empty where a kind has no such field.
  const std::string& profile() const { return name_; }
  const std::string& field() const { return field_; }  // InvalidValue
  // The own text of InvalidToml (its cause's text form), ConfigFileUnreadable,
  // ProfileResolutionInvariant and InvalidValue.
  const std::string& text() const { return text_; }
  const std::string& path() const { return path_; }  // ConfigFileUnreadable
  const std::vector<std::string>& cycle() const { return cycle_; }
  // Where the TOML reader failed (InvalidToml only).
  const std::optional<SourceLocation>& own_location() const { return own_location_; }
  const DocumentError* document_error() const;  // InvalidToml
  const policy::PolicyError* policy_error() const;
  const command::CommandError* command_error() const;
  const proxy::GatewayConfigError* gateway_error() const;

  // Null when no context was attached.
  const ConfigErrorContext* context() const { return context_.get(); }

  // The same error with `context` merged in field by field: a present field of `context`
  // replaces the held one, an absent one keeps it. A context left empty is dropped.
  ConfigError with_context(ConfigErrorContext context) &&;

  // Which profile and configuration field the error is about, for the location search.
  struct ProfileField {
    std::string_view profile;
    std::optional<std::string_view> field;
  };
  std::optional<ProfileField> profile_field() const;

  // The diagnostic a host shows.
  ConfigDiagnostic diagnostic() const;

 private:
  explicit ConfigError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string name_;
  std::string field_;
  std::string text_;
  std::string path_;
  std::vector<std::string> cycle_;
  std::optional<SourceLocation> own_location_;
  std::shared_ptr<const base::Error> cause_;
  // Shared and never changed once attached, so errors copy cheaply.
  std::shared_ptr<const ConfigErrorContext> context_;
};

// The code of a kind.
std::string_view to_code(ConfigError::Kind kind);

namespace error {

// InvalidValue without context; every check that rejects one configured value uses it.
ConfigError invalid_value(std::string_view profile, std::string_view field,
                          std::string_view message);

}  // namespace error

}  // namespace burrowkit::config
