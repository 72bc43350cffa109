// `Burrowkit.launch`: the runtime launches without the interpreter lock.
#include "launch.hpp"

#include <utility>

#include "arguments.hpp"
#include "escalation_objects.hpp"
#include "gil.hpp"
#include "runtime_state.hpp"
#include "sandbox_process.hpp"

namespace burrowkit::python {

// Runs once the interpreter lock is back. A failed outcome goes to raise_runtime_error together
// with the entry kind, and a running process is wrapped in a new SandboxProcess whose reference
// passes to the caller.
PyObject* finish_launch(LaunchOutcome outcome, RuntimeEntry entry) {
  if (!outcome) return raise_runtime_error(outcome.error(), entry);
  return new_sandbox_process(std::move(*outcome)).release();
}

PyObject* burrowkit_launch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  // No argument is required, so `argv` may be left out. The vector then stays empty and reaches
  // the runtime empty.
  static constexpr Parameters<1> parameters{"launch", {"argv"}, 0};
  auto given = parameters.parse(args, nargs, kwnames);
  if (!given) return nullptr;
  std::vector<std::string> argv;
  if (!is_absent((*given)[0])) {
    auto items = to_endpoints((*given)[0], parameters[0]);
    if (!items) return nullptr;
    argv = std::move(*items);
  }
  // The runtime state is fetched while the lock is still held. BurrowkitLaunchError is passed as
  // the class of its own failure.
  auto state = runtime_state(self, ExceptionClass::BurrowkitLaunchError);
  if (!state) return nullptr;

  LaunchOutcome outcome = without_gil([&] {
    // The shared state is moved into the lambda, so this reference is dropped when the lambda
    // returns, which is still inside the released scope.
    SharedRuntimeState held = std::move(*state);
    // The outcome must hold no Python object, because it is built without the lock and crosses
    // back to `finish_launch`.
    return held->launch(std::move(argv));
  });
  return finish_launch(std::move(outcome), RuntimeEntry::Plain);
}

}  // namespace burrowkit::python
