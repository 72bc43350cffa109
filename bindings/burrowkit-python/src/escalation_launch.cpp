// Escalations of a live runtime: a request for more than its plan holds, and the launch
// of a new sandbox under a grant for such a request. The runtime's own sandbox, plan and
// grant never change, and processes launched earlier keep their sandboxes.
#include <utility>

#include "arguments.hpp"
#include "classes.hpp"
#include "conversions.hpp"
#include "escalation_objects.hpp"
#include "gil.hpp"
#include "launch.hpp"
#include "native_object.hpp"
#include "permission_objects.hpp"
#include "runtime_state.hpp"

namespace burrowkit::python {

PyObject* burrowkit_request_escalation(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  static constexpr Parameters<3> parameters{
      "request_escalation", {"filesystem", "network", "reason"}, 3};
  auto given = parameters.parse(args, nargs, kwnames);
  if (!given) return nullptr;
  auto filesystem = to_filesystem_pairs((*given)[0], parameters[0]);
  if (!filesystem) return nullptr;
  auto network = to_endpoints((*given)[1], parameters[1]);
  if (!network) return nullptr;
  auto reason = to_str((*given)[2], parameters[2]);
  if (!reason) return nullptr;

  auto state = runtime_state(self, ExceptionClass::BurrowkitEscalationError);
  if (!state) return nullptr;
  if (!(*state)->plan) {
    return escalation_error("dynamic escalation is disabled for this runtime").raise();
  }
  preflight::PreflightPlan plan = (*state)->plan->clone();
  state->reset();

  auto escalation = without_gil(
      [&]() -> std::expected<preflight::PermissionEscalationPlan, PendingException> {
        auto additional = permission_set_from_parts(std::move(*filesystem), std::move(*network));
        if (!additional) return std::unexpected(escalation_error(std::move(additional.error())));
        auto escalated = plan.request_escalation(std::move(*additional), std::move(*reason));
        if (!escalated) return std::unexpected(escalation_error(escalated.error()));
        return std::move(*escalated);
      });
  if (!escalation) return escalation.error().raise();
  return new_escalation_request(std::move(*escalation)).release();
}

PyObject* burrowkit_launch_escalated(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  static constexpr Parameters<3> parameters{
      "launch_escalated", {"escalation", "grant", "argv"}, 2};
  auto given = parameters.parse(args, nargs, kwnames);
  if (!given) return nullptr;
  auto escalation_object =
      to_instance((*given)[0], permission_escalation_request_type(), parameters[0]);
  if (!escalation_object) return nullptr;
  auto escalation_borrow = borrow<EscalationValue>(*escalation_object);
  if (!escalation_borrow) return nullptr;
  auto grant_object = to_instance((*given)[1], permission_grant_type(), parameters[1]);
  if (!grant_object) return nullptr;
  auto grant_borrow = borrow<permissions::PermissionGrant>(*grant_object);
  if (!grant_borrow) return nullptr;
  std::vector<std::string> argv;
  if (!is_absent((*given)[2])) {
    auto items = to_endpoints((*given)[2], parameters[2]);
    if (!items) return nullptr;
    argv = std::move(*items);
  }

  auto state = runtime_state(self, ExceptionClass::BurrowkitEscalationError);
  if (!state) return nullptr;
  auto escalation = hold<EscalationValue>(*escalation_object, ClosedKind::EscalationRequest);
  if (!escalation) return nullptr;
  EscalationValue plan = **escalation;
  auto grant = hold<permissions::PermissionGrant>(*grant_object, ClosedKind::Grant);
  if (!grant) return nullptr;
  permissions::PermissionGrant core_grant = **grant;

  LaunchOutcome outcome = without_gil([&]() -> LaunchOutcome {
    SharedRuntimeState held = std::move(*state);
    auto authorized = plan.authorize(std::move(core_grant));
    if (!authorized) return std::unexpected(escalation_error(authorized.error()));
    auto request = command_request(*held, std::move(argv));
    if (!request) return std::unexpected(escalation_error(std::move(request.error())));
    if (held->bound_to_preflight_grant &&
        (!held->authorized_program || program_text(*request) != *held->authorized_program)) {
      return std::unexpected(escalation_error("escalation grants are bound to the profile command"));
    }
    const policy::PathResolutionContext* context = authorized->context();
    return launch_child(*held, *request, authorized->sandbox(),
                        context != nullptr ? *context : held->path_context);
  });
  return finish_launch(std::move(outcome));
}

}  // namespace burrowkit::python
