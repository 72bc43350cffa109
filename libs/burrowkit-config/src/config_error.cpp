// Codes, messages and context merging of configuration errors.
#include "burrowkit/config/config_error.hpp"

#include <array>
#include <utility>

#include "burrowkit/base/quote.hpp"
#include "burrowkit/base/utf8.hpp"

namespace burrowkit::config {

namespace {

// to_code indexes this table by the numeric value of a Kind, so the entries must stay in the same
// order as the Kind enumerators, with one entry for each of the twelve kinds.
constexpr std::array<std::string_view, 12> kCodes = {
    "invalid_toml",
    "config_file_unreadable",
    "invalid_profile_name",
    "unknown_profile",
    "missing_default_profile",
    "profile_resolution_invariant",
    "profile_inheritance_cycle",
    "invalid_value",
    "missing_command_program",
    "invalid_policy",
    "invalid_command",
    "invalid_network_gateway",
};

}  // namespace

std::string_view to_code(ConfigError::Kind kind) { return kCodes[static_cast<std::size_t>(kind)]; }

// The cause's message becomes the error's text and is stored as a shared const object, so copies
// of the error share one cause. The location is kept apart from any context; diagnostic() falls
// back to it only when no context location was attached.
ConfigError ConfigError::invalid_toml(DocumentError cause, std::optional<SourceLocation> location) {
  ConfigError error(Kind::InvalidToml);
  // Read before the move below, which may leave `cause` empty.
  error.text_ = cause.message();
  error.own_location_ = location;
  error.cause_ = std::make_shared<const DocumentError>(std::move(cause));
  return error;
}

// The path is stored apart from the reason. message() converts it lossily to UTF-8, so a path that
// is not valid UTF-8 still renders.
ConfigError ConfigError::config_file_unreadable(std::string path, std::string message) {
  ConfigError error(Kind::ConfigFileUnreadable);
  error.path_ = std::move(path);
  error.text_ = std::move(message);
  return error;
}

ConfigError ConfigError::invalid_profile_name(std::string name) {
  ConfigError error(Kind::InvalidProfileName);
  error.name_ = std::move(name);
  return error;
}

ConfigError ConfigError::unknown_profile(std::string name) {
  ConfigError error(Kind::UnknownProfile);
  error.name_ = std::move(name);
  return error;
}

ConfigError ConfigError::missing_default_profile() {
  return ConfigError(Kind::MissingDefaultProfile);
}

ConfigError ConfigError::profile_resolution_invariant(std::string message) {
  ConfigError error(Kind::ProfileResolutionInvariant);
  error.text_ = std::move(message);
  return error;
}

// The names are kept in order. message() joins them with " -> ", and profile_field() points at the
// first one's "inherits" key.
ConfigError ConfigError::profile_inheritance_cycle(std::vector<std::string> cycle) {
  ConfigError error(Kind::ProfileInheritanceCycle);
  error.cycle_ = std::move(cycle);
  return error;
}

ConfigError ConfigError::invalid_value(std::string profile, std::string field,
                                       std::string message) {
  // For every profile-scoped kind, `name_` holds the profile. This is the only kind that also
  // fills `field_`.
  ConfigError error(Kind::InvalidValue);
  error.name_ = std::move(profile);
  error.field_ = std::move(field);
  error.text_ = std::move(message);
  return error;
}

ConfigError ConfigError::missing_command_program(std::string profile) {
  ConfigError error(Kind::MissingCommandProgram);
  error.name_ = std::move(profile);
  return error;
}

ConfigError ConfigError::invalid_policy(std::string profile, policy::PolicyError cause) {
  ConfigError error(Kind::InvalidPolicy);
  error.name_ = std::move(profile);
  // `cause_` is type-erased, and each accessor casts it back by checking the kind alone. Every
  // factory must therefore pair its kind with exactly one cause type.
  error.cause_ = std::make_shared<const policy::PolicyError>(std::move(cause));
  return error;
}

ConfigError ConfigError::invalid_command(std::string profile, command::CommandError cause) {
  ConfigError error(Kind::InvalidCommand);
  error.name_ = std::move(profile);
  error.cause_ = std::make_shared<const command::CommandError>(std::move(cause));
  return error;
}

ConfigError ConfigError::invalid_network_gateway(std::string profile,
                                                 proxy::GatewayConfigError cause) {
  ConfigError error(Kind::InvalidNetworkGateway);
  error.name_ = std::move(profile);
  error.cause_ = std::make_shared<const proxy::GatewayConfigError>(std::move(cause));
  return error;
}

std::string_view ConfigError::code() const { return to_code(kind_); }

std::string ConfigError::message() const {
  switch (kind_) {
    case Kind::InvalidToml:
      return "invalid TOML: " + text_;
    case Kind::ConfigFileUnreadable:
      return "cannot read configuration " + base::to_utf8_lossy(path_) + ": " + text_;
    case Kind::InvalidProfileName:
      return "invalid profile name: " + base::quoted(name_);
    case Kind::UnknownProfile: {
      // The name is shown as given, which is how hosts see the names they asked for. A
      // name that the quoted form would change (a line feed, another control, a quote)
      // is shown quoted instead, so that it cannot split the message or forge the lines
      // that follow it in a rendered diagnostic. Escapes only ever lengthen the text.
      std::string shown = base::quoted(name_);
      // The quoted form is the name plus two quote marks unless something was escaped. For
      // example, "dev" quotes to five bytes, which is 3 + 2, so the bare name is shown. A name
      // holding a line feed quotes longer and stays quoted.
      if (shown.size() == name_.size() + 2) shown = name_;
      return "unknown profile: " + shown;
    }
    case Kind::MissingDefaultProfile:
      return "no default profile is configured";
    case Kind::ProfileResolutionInvariant:
      return "configuration profile resolution invariant failed: " + text_;
    case Kind::ProfileInheritanceCycle: {
      // An empty cycle renders as the prefix alone.
      std::string out = "profile inheritance cycle: ";
      for (std::size_t i = 0; i < cycle_.size(); ++i) {
        if (i > 0) out += " -> ";
        out += cycle_[i];
      }
      return out;
    }
    case Kind::InvalidValue:
      return "profile " + base::quoted(name_) + " has invalid " + field_ + ": " + text_;
    case Kind::MissingCommandProgram:
      return "profile " + base::quoted(name_) + " command has no program";
    case Kind::InvalidPolicy:
      return "profile " + base::quoted(name_) + " has an invalid policy: " + cause_->message();
    case Kind::InvalidCommand:
      return "profile " + base::quoted(name_) + " has an invalid command: " + cause_->message();
    case Kind::InvalidNetworkGateway:
      return "profile " + base::quoted(name_) +
             " has an invalid network gateway: " + cause_->message();
  }
  // Reached only when `kind_` holds a value that matches no enumerator.
  return {};
}

const DocumentError* ConfigError::document_error() const {
  // For any other kind this returns null, even when a cause of some other type is stored.
  return kind_ == Kind::InvalidToml ? static_cast<const DocumentError*>(cause_.get()) : nullptr;
}

const policy::PolicyError* ConfigError::policy_error() const {
  return kind_ == Kind::InvalidPolicy ? static_cast<const policy::PolicyError*>(cause_.get())
                                      : nullptr;
}

const command::CommandError* ConfigError::command_error() const {
  return kind_ == Kind::InvalidCommand ? static_cast<const command::CommandError*>(cause_.get())
                                       : nullptr;
}

const proxy::GatewayConfigError* ConfigError::gateway_error() const {
  return kind_ == Kind::InvalidNetworkGateway
             ? static_cast<const proxy::GatewayConfigError*>(cause_.get())
             : nullptr;
}

// This can only be called on an rvalue and returns the same error. Each field set in `context`
// replaces the earlier one, and unset fields keep their earlier values. For example, an earlier
// {path=a} merged with {location=L} gives {path=a, location=L}. A new shared object is built
// rather than changing the old one, since copies of this error may still share it.
ConfigError ConfigError::with_context(ConfigErrorContext context) && {
  ConfigErrorContext merged = context_ ? *context_ : ConfigErrorContext{};
  if (context.location) merged.location = context.location;
  if (context.path) merged.path = std::move(context.path);
  if (context.platform) merged.platform = context.platform;
  // When nothing is set, the context is dropped, so diagnostic() sees none and uses its own
  // fallbacks.
  if (merged.empty()) {
    context_.reset();
  } else {
    context_ = std::make_shared<const ConfigErrorContext>(std::move(merged));
  }
  return std::move(*this);
}

// This gives the profile and, where one applies, the dotted field the error concerns. Kinds that
// are not tied to a profile give nothing.
std::optional<ConfigError::ProfileField> ConfigError::profile_field() const {
  switch (kind_) {
    case Kind::InvalidProfileName:
    case Kind::UnknownProfile:
      return ProfileField{name_, std::nullopt};
    case Kind::ProfileInheritanceCycle:
      // A cycle with no names has no profile to point at.
      if (cycle_.empty()) return std::nullopt;
      return ProfileField{cycle_.front(), "inherits"};
    case Kind::InvalidValue:
      return ProfileField{name_, field_};
    case Kind::MissingCommandProgram:
      return ProfileField{name_, "command.program"};
    case Kind::InvalidPolicy:
      // A policy error names no field of its own; the filesystem table is the usual place.
      return ProfileField{name_, "filesystem"};
    case Kind::InvalidCommand:
      return ProfileField{name_, "command"};
    case Kind::InvalidNetworkGateway:
      return ProfileField{name_, "network.gateway"};
    case Kind::InvalidToml:
    case Kind::ConfigFileUnreadable:
    case Kind::MissingDefaultProfile:
    case Kind::ProfileResolutionInvariant:
      return std::nullopt;
  }
  return std::nullopt;
}

namespace error {

// Copies the views into owned strings before building the error, so the caller's buffers need not
// outlive it.
ConfigError invalid_value(std::string_view profile, std::string_view field,
                          std::string_view message) {
  return ConfigError::invalid_value(std::string(profile), std::string(field), std::string(message));
}

}  // namespace error

}  // namespace burrowkit::config
