// Helpers for the loading and resolution tests: load a small document or take its
// error, resolve a profile or take its error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "burrowkit/config/config.hpp"
#include "burrowkit/config/resolve.hpp"
#include "burrowkit/test_support/result.hpp"

namespace burrowkit::config::resolve_support {

inline Config load(std::string_view text) { return test_support::ok(Config::from_toml(text)); }

inline ConfigError load_error(std::string_view text) {
  return test_support::err(Config::from_toml(text));
}

inline ResolvedProfile resolve(std::string_view text, std::string_view profile,
                               std::optional<permissions::PlatformId> platform = std::nullopt) {
  return test_support::ok(load(text).resolve_with_platform(profile, platform));
}

inline ConfigError resolve_error(std::string_view text, std::string_view profile,
                                 std::optional<permissions::PlatformId> platform = std::nullopt) {
  return test_support::err(load(text).resolve_with_platform(profile, platform));
}

}  // namespace burrowkit::config::resolve_support
