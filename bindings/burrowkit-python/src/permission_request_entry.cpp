// `Burrowkit.permission_request`: the permission request that a runtime created from the
// same text, profile, context and identity would derive, computed without building a
// runtime. Holds the interpreter lock throughout: it only computes, touching no file,
// backend or store.
#include <string>
#include <utility>

#include "arguments.hpp"
#include "burrowkit/base/utf8.hpp"
#include "burrowkit/config/config.hpp"
#include "burrowkit/config/resolve.hpp"
#include "burrowkit/preflight/plan.hpp"
#include "classes.hpp"
#include "conversions.hpp"
#include "permission_objects.hpp"
#include "runtime_inputs.hpp"

namespace burrowkit::python {

PyObject* burrowkit_permission_request(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  static constexpr Parameters<7> parameters{"permission_request",
                                            {"toml", "profile_name", "context", "tool_id",
                                             "tool_version", "manifest_digest", "config_digest"},
                                            1};
  auto given = parameters.parse(args, nargs, kwnames);
  if (!given) return nullptr;
  auto toml = to_str((*given)[0], parameters[0]);
  if (!toml) return nullptr;
  auto profile_name = to_optional_str((*given)[1], parameters[1]);
  if (!profile_name) return nullptr;
  PyObject* context_object = nullptr;
  if (!is_absent((*given)[2])) {
    auto context = to_instance((*given)[2], runtime_context_type(), parameters[2]);
    if (!context) return nullptr;
    context_object = *context;
  }
  std::string tool_id(kDefaultToolId);
  if ((*given)[3] != nullptr) {
    auto text = to_str((*given)[3], parameters[3]);
    if (!text) return nullptr;
    tool_id = std::move(*text);
  }
  std::string tool_version(kDefaultToolVersion);
  if ((*given)[4] != nullptr) {
    auto text = to_str((*given)[4], parameters[4]);
    if (!text) return nullptr;
    tool_version = std::move(*text);
  }
  auto manifest_digest = to_optional_str((*given)[5], parameters[5]);
  if (!manifest_digest) return nullptr;
  auto config_digest = to_optional_str((*given)[6], parameters[6]);
  if (!config_digest) return nullptr;

  std::string text = normalize_toml_source(std::move(*toml));
  RuntimeContextValue context;
  if (context_object != nullptr) {
    context = runtime_context_value(context_object);
  } else {
    context.current_directory = process_current_directory().value_or(".");
  }

  auto config = config::Config::from_toml(text);
  if (!config) return raise_configuration_diagnostic(config.error());
  auto profile = *profile_name && !(*profile_name)->empty()
                     ? config->resolve_for_platform(**profile_name, permissions::PlatformId::Linux)
                     : config->resolve_default_for_platform(permissions::PlatformId::Linux);
  if (!profile) return raise_configuration_diagnostic(profile.error());
  auto inputs =
      runtime_inputs_with_ceiling(*profile, context.current_directory, context.minimal_path);
  if (!inputs) return configuration_error(std::move(inputs.error())).raise();

  // Passed digests are taken unchecked here: building the request checks them.
  preflight::PreflightIdentity identity = preflight_identity(nullptr, text);
  identity.tool_id = std::move(tool_id);
  identity.tool_version = std::move(tool_version);
  if (*manifest_digest) identity.manifest_digest = std::move(**manifest_digest);
  if (*config_digest) identity.config_digest = std::move(**config_digest);
  auto plan = preflight::PreflightPlan::from_policy_with_ceiling(
      profile->policy, inputs->context, std::move(inputs->sandbox), inputs->environment,
      inputs->ceiling, std::move(identity));
  if (!plan) return permission_error(plan.error()).raise();
  if (profile->command) {
    auto bound = std::move(*plan).with_process_program(
        base::to_utf8_lossy(profile->command->command().program()));
    if (!bound) return permission_error(bound.error()).raise();
    plan = std::move(bound);
  }
  return new_permission_request(plan->request()).release();
}

}  // namespace burrowkit::python
