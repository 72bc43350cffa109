// A backend failure as it crosses the type-erased interface: wrapped once, by the
// stage that failed, with the backend's own error kept whole as the source.
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "burrowkit/base/error.hpp"

namespace burrowkit::backend {

class SandboxExecutionError final : public base::Error {
 public:
  enum class Kind { Prepare, Spawn, TryWait, Wait, Kill };

  // `source` must not be null.
  SandboxExecutionError(Kind kind, std::shared_ptr<const base::Error> source)
      : kind_(kind), source_(std::move(source)) {}
  // Boxes a backend's error value.
  template <std::derived_from<base::Error> E>
  static SandboxExecutionError wrap(Kind kind, E error) {
    return SandboxExecutionError(kind, std::make_shared<const E>(std::move(error)));
  }

  Kind kind() const { return kind_; }
  // "sandbox preparation failed: " and the backend's message, and so on per stage.
  std::string message() const override;
  std::shared_ptr<const base::Error> source() const override { return source_; }
  // The variant and its source, whose type is unknown here and so shows as its
  // message in quoted form: `Spawn { source: "no such program" }`.
  std::string debug() const;

 private:
  Kind kind_;
  std::shared_ptr<const base::Error> source_;
};

// The variant name, e.g. "TryWait".
std::string_view debug_name(SandboxExecutionError::Kind kind);

}  // namespace burrowkit::backend
