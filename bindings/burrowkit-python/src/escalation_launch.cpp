// Escalations of a live runtime: a request for more than its plan holds, and the launch
// of a new sandbox under a grant for such a request. The runtime's own sandbox, plan and
// grant never change, and processes launched earlier keep their sandboxes.
#include <utility>

#include "arguments.hpp"
#include "classes.hpp"
#include "escalation_objects.hpp"
#include "gil.hpp"
#include "launch.hpp"
#include "permission_objects.hpp"
#include "runtime_state.hpp"

namespace burrowkit::python {

// All three arguments are required. Each is converted while the interpreter lock is still held,
// and the first failed conversion returns null with the converter's error set.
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

  // The state is taken only after every argument has converted, so a bad argument fails before the
  // runtime is reached.
  auto state = runtime_state(self, ExceptionClass::BurrowkitEscalationError);
  if (!state) return nullptr;

  // `held` goes out of scope at the end of the lambda, so the state is released inside without_gil
  // rather than after it returns. The converted arguments are moved into the request.
  auto escalation = without_gil([&] {
    SharedRuntimeState held = std::move(*state);
    return held->request_escalation(std::move(*filesystem), std::move(*network),
                                    std::move(*reason));
  });
  // Through the Escalation entry, every refusal except LaunchFailed is raised as
  // BurrowkitEscalationError.
  if (!escalation) return raise_runtime_error(escalation.error(), RuntimeEntry::Escalation);
  return new_escalation_request(std::move(*escalation)).release();
}

PyObject* burrowkit_launch_escalated(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  // Only escalation and grant are required. An omitted or None argv leaves the vector empty.
  static constexpr Parameters<3> parameters{"launch_escalated", {"escalation", "grant", "argv"}, 2};
  auto given = parameters.parse(args, nargs, kwnames);
  if (!given) return nullptr;
  auto escalation_object =
      to_instance((*given)[0], permission_escalation_request_type(), parameters[0]);
  if (!escalation_object) return nullptr;
  // The borrow results are kept in locals, so whatever they hold lasts until this function
  // returns, which is after the launch.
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
  // The plan and the grant are copied out while the lock is held. The lambda then works only on
  // these local copies, and the grant copy is moved into the launch.
  auto escalation = hold<EscalationValue>(*escalation_object, ClosedKind::EscalationRequest);
  if (!escalation) return nullptr;
  EscalationValue plan = **escalation;
  auto grant = hold<permissions::PermissionGrant>(*grant_object, ClosedKind::Grant);
  if (!grant) return nullptr;
  permissions::PermissionGrant core_grant = **grant;

  LaunchOutcome outcome = without_gil([&] {
    SharedRuntimeState held = std::move(*state);
    return held->launch_escalated(plan, std::move(core_grant), std::move(argv));
  });
  // The escalation entry is passed on, so a runtime refusal other than LaunchFailed is classed as
  // BurrowkitEscalationError.
  return finish_launch(std::move(outcome), RuntimeEntry::Escalation);
}

}  // namespace burrowkit::python
