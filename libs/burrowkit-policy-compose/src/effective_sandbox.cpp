// Binding a runtime path context to one composed sandbox.
#include "burrowkit/compose/effective_sandbox.hpp"

#include "roots.hpp"

namespace burrowkit::compose {

std::expected<EffectivePathContext, CompositionError> EffectiveSandbox::path_context(
    const policy::PathResolutionContext& runtime) const {
  // Rebuilt through the validating builders rather than copied, so that a context
  // assembled elsewhere cannot carry an unchecked path into this sandbox.
  policy::PathResolutionContext context = policy::PathResolutionContext::create();
  // The first refused path ends the work; a failed builder has dropped the context.
  std::optional<policy::PolicyError> failure;
  auto apply = [&](auto member, const std::string& path) {
    if (failure) return;
    auto next = (std::move(context).*member)(path);
    if (!next) {
      failure = std::move(next.error());
      return;
    }
    context = std::move(*next);
  };

  using Context = policy::PathResolutionContext;
  for (const std::string& root : runtime.roots()) apply(&Context::with_root, root);

  const std::vector<std::string>& candidates =
      requested_workspace_roots_ ? *requested_workspace_roots_ : runtime.workspace_roots();
  for (const std::string& root : candidates) {
    if (ceiling_workspace_roots_ && !lies_within_any(root, *ceiling_workspace_roots_)) continue;
    apply(&Context::with_workspace_root, root);
  }
  for (const std::string& path : runtime.minimal_paths()) apply(&Context::with_minimal_path, path);
  for (const std::string& path : runtime.executable_roots()) {
    apply(&Context::with_executable_root, path);
  }
  if (runtime.tmpdir()) apply(&Context::with_tmpdir, *runtime.tmpdir());
  if (runtime.slash_tmp()) apply(&Context::with_slash_tmp, *runtime.slash_tmp());
  if (runtime.current_directory()) {
    apply(&Context::with_current_directory, *runtime.current_directory());
  }
  if (failure) return std::unexpected(CompositionError::invalid_path_context(std::move(*failure)));
  return EffectivePathContext(std::move(context), identity());
}

}  // namespace burrowkit::compose
