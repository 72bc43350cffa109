// What every entry that starts from TOML text shares: the host's runtime context, the
// normalized text, and the path context, ceiling and composed sandbox of a resolved
// profile. One text, profile and context always give the same inputs, so a permission
// request asked for ahead of time describes exactly what a runtime later launches.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "burrowkit/command/environment.hpp"
#include "burrowkit/compose/ceiling.hpp"
#include "burrowkit/compose/effective_sandbox.hpp"
#include "burrowkit/permissions/request.hpp"
#include "burrowkit/policy/selector.hpp"
#include "burrowkit/preflight/plan.hpp"
#include "py_result.hpp"
#include "python.hpp"

namespace burrowkit::config {
struct ResolvedProfile;
}

namespace burrowkit::python {

// The identity of requests made without one.
inline constexpr std::string_view kDefaultToolId = "burrowkit-python";
inline constexpr std::string_view kDefaultToolVersion = "0.7.0";
inline constexpr std::string_view kArchitecture = "x86_64";

// The content of a `RuntimeContext`: paths as file-system bytes, both absolute.
struct RuntimeContextValue {
  std::string current_directory;
  std::optional<std::string> minimal_path;
};

// The value of a `RuntimeContext` object (the caller has checked its type).
const RuntimeContextValue& runtime_context_value(PyObject* object);

// The process's current directory, or nothing when it cannot be read.
std::optional<std::string> process_current_directory();

// `path` unchanged when absolute; otherwise BurrowkitConfigurationError
// "<name> must be absolute: <quoted path>" is raised. Needs the interpreter lock.
PyResult<std::string> absolute_path(std::string path, std::string_view name);

// CR LF to LF, then every remaining CR to LF; nothing else changes.
std::string normalize_toml_source(std::string text);

// The identity of a runtime's plan: that of `request`, copied unchecked, or the default
// identity with the digest of the default tool id as manifest digest and the digest of
// the normalized text as configuration digest.
preflight::PreflightIdentity preflight_identity(const permissions::PermissionRequest* request,
                                                std::string_view normalized_text);

// Each root made absolute against `current_directory`, in order; the first refusal is
// "invalid workspace root <quoted root>: <path error>".
std::expected<std::vector<std::string>, std::string> resolve_workspace_roots(
    const std::vector<std::string>& roots, const std::string& current_directory);

struct RuntimeInputs {
  policy::PathResolutionContext context;
  compose::EffectiveSandbox sandbox;
  command::EnvironmentSpec environment;
  compose::PolicyCeiling ceiling;
};

// The path context, the ceiling (the profile's own policy when approvals are disabled or
// preflight-only, a permissive one when escalations may widen later sandboxes) and the
// sandbox composed from the profile's policy under it. Failures are their message texts.
// Touches no Python object.
std::expected<RuntimeInputs, std::string> runtime_inputs_with_ceiling(
    const config::ResolvedProfile& profile, const std::string& current_directory,
    const std::optional<std::string>& minimal_path);

// The same, keeping only the path context and the composed sandbox (for callers that
// build no plan).
std::expected<std::pair<policy::PathResolutionContext, compose::EffectiveSandbox>, std::string>
runtime_inputs(const config::ResolvedProfile& profile, const std::string& current_directory,
               const std::optional<std::string>& minimal_path);

}  // namespace burrowkit::python
