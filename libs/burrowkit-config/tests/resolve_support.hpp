// Helpers for the loading and resolution tests: load a small document or take its
// error, resolve a profile or take its error.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "burrowkit/config/config.hpp"
#include "burrowkit/config/resolve.hpp"

namespace burrowkit::config::resolve_support {

inline Config load(std::string_view text) {
  auto config = Config::from_toml(text);
  if (!config) {
    ADD_FAILURE() << "load failed: " << config.error().message();
    return *Config::from_toml("");
  }
  return std::move(*config);
}

inline ConfigError load_error(std::string_view text) {
  auto config = Config::from_toml(text);
  if (config) {
    ADD_FAILURE() << "load succeeded unexpectedly:\n" << text;
    return ConfigError::missing_default_profile();
  }
  return std::move(config.error());
}

inline std::optional<ResolvedProfile> resolve(
    std::string_view text, std::string_view profile,
    std::optional<permissions::PlatformId> platform = std::nullopt) {
  const Config config = load(text);
  auto resolved = config.resolve_with_platform(profile, platform);
  if (!resolved) {
    ADD_FAILURE() << "resolve failed: " << resolved.error().message();
    return std::nullopt;
  }
  return std::move(*resolved);
}

inline ConfigError resolve_error(std::string_view text, std::string_view profile,
                                 std::optional<permissions::PlatformId> platform = std::nullopt) {
  const Config config = load(text);
  auto resolved = config.resolve_with_platform(profile, platform);
  if (resolved) {
    ADD_FAILURE() << "resolve succeeded unexpectedly:\n" << text;
    return ConfigError::missing_default_profile();
  }
  return std::move(resolved.error());
}

}  // namespace burrowkit::config::resolve_support
