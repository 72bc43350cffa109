// What the launch benchmarks share: a Linux backend over this build's staged native
// directory, and a way to stop at an error that a benchmark has no use for.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>

#include "burrowkit/linux_backend/backend.hpp"

namespace launch_bench {

template <class T, class E>
T ok(std::expected<T, E> result) {
  if (!result) {
    std::fprintf(stderr, "unexpected error: %s\n", result.error().message().c_str());
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// <build>/python/burrowkit/native/linux-x86_64, from <build>/bench/<this binary>.
inline std::string native_directory() {
  const auto binary = std::filesystem::read_symlink("/proc/self/exe");
  return (binary.parent_path().parent_path() / "python/burrowkit/native/linux-x86_64").string();
}

inline const burrowkit::linux_backend::LinuxBackend& backend() {
  static const burrowkit::linux_backend::LinuxBackend instance = [] {
    const std::string native = native_directory();
    return ok(burrowkit::linux_backend::LinuxBackend::create(
        burrowkit::linux_backend::LinuxBackendConfig(native, native + "/burrowkit-linux-helper"),
        burrowkit::linux_backend::bwrap::PathSearch{"/usr/bin:/bin", "/"}));
  }();
  return instance;
}

}  // namespace launch_bench
