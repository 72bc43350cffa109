// `Burrowkit.permission_request`: the permission request that a runtime created from the
// same text, profile, context and identity would authorize, computed by the runtime
// without the interpreter lock and without building a runtime.
#include <string>
#include <utility>

#include "arguments.hpp"
#include "burrowkit/runtime/runtime.hpp"
#include "classes.hpp"
#include "conversions.hpp"
#include "gil.hpp"
#include "permission_objects.hpp"
#include "runtime_context.hpp"

namespace burrowkit::python {

PyObject* burrowkit_permission_request(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  // The trailing 1 gives how many parameters are required, so only toml must be passed and the
  // other six are optional (list_page below uses 0 with both of its parameters defaulted).
  static constexpr Parameters<7> parameters{"permission_request",
                                            {"toml", "profile_name", "context", "tool_id",
                                             "tool_version", "manifest_digest", "config_digest"},
                                            1};
  auto given = parameters.parse(args, nargs, kwnames);
  if (!given) return nullptr;
  auto toml = to_str((*given)[0], parameters[0]);
  if (!toml) return nullptr;
  // The outer result reports a conversion failure; the inner optional, which is empty when no
  // profile is named, is passed to the runtime unchanged.
  auto profile_name = to_optional_str((*given)[1], parameters[1]);
  if (!profile_name) return nullptr;
  PyObject* context_object = nullptr;
  // A context that is absent leaves context_object null; anything else must be a RuntimeContext
  // instance or the call fails with a type error.
  if (!is_absent((*given)[2])) {
    auto context = to_instance((*given)[2], runtime_context_type(), parameters[2]);
    if (!context) return nullptr;
    context_object = *context;
  }
  runtime::RequestIdentity identity;
  // tool_id and tool_version are skipped only when they were not passed at all; a passed None goes
  // through to_str like any other value.
  if ((*given)[3] != nullptr) {
    auto text = to_str((*given)[3], parameters[3]);
    if (!text) return nullptr;
    identity.tool_id = std::move(*text);
  }
  if ((*given)[4] != nullptr) {
    auto text = to_str((*given)[4], parameters[4]);
    if (!text) return nullptr;
    identity.tool_version = std::move(*text);
  }
  auto manifest_digest = to_optional_str((*given)[5], parameters[5]);
  if (!manifest_digest) return nullptr;
  identity.manifest_digest = std::move(*manifest_digest);
  auto config_digest = to_optional_str((*given)[6], parameters[6]);
  if (!config_digest) return nullptr;
  identity.config_digest = std::move(*config_digest);
  // Resolved while the interpreter lock is still held, because the lambda below captures this
  // native value by reference and must not touch Python objects.
  RuntimeContextValue context = context_or_current(context_object);

  // Every argument has already been converted to native values, so the runtime computes the
  // request with the lock released.
  auto request = without_gil([&] {
    return runtime::permission_request(std::move(*toml), *profile_name, context,
                                       std::move(identity));
  });
  // A runtime failure becomes a Python exception through raise_runtime_error, and a null result
  // propagates it.
  if (!request) return raise_runtime_error(request.error());
  return new_permission_request(std::move(*request)).release();
}

}  // namespace burrowkit::python
