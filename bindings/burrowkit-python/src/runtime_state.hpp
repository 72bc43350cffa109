// What a `Burrowkit` runtime holds: one immutable state, shared by reference count
// between the runtime object and every call in flight, so a launch keeps working on its
// own copy of the handle while another thread closes the runtime.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "burrowkit/backend/sandbox.hpp"
#include "burrowkit/command/command.hpp"
#include "burrowkit/compose/effective_sandbox.hpp"
#include "burrowkit/config/source_location.hpp"
#include "burrowkit/policy/selector.hpp"
#include "burrowkit/preflight/plan.hpp"
#include "exceptions.hpp"
#include "py_result.hpp"
#include "python.hpp"

namespace burrowkit::python {

struct RuntimeState {
  config::ProfileSourceContext source_context;
  policy::PathResolutionContext path_context;
  // After an authorization, the sandbox the grant allows (narrowed by a partial grant).
  compose::EffectiveSandbox sandbox;
  std::optional<command::CommandRequest> command;
  std::optional<std::string> authorized_program;
  // The plan later escalations start from: after an authorization, the authorized plan,
  // so that an escalation never asks again for what a grant left out without saying so.
  // Absent when approvals are disabled.
  std::optional<preflight::PreflightPlan> plan;
  std::unique_ptr<backend::DynSandbox> backend;
  bool bound_to_preflight_grant = false;
};

using SharedRuntimeState = std::shared_ptr<const RuntimeState>;

// A new reference to the state of the runtime `self`; a closed runtime raises `closed_as`
// "runtime is closed". Needs the interpreter lock.
PyResult<SharedRuntimeState> runtime_state(PyObject* self, ExceptionClass closed_as);

// The command a launch starts: the profile's own for an empty `argv`, else `argv` with
// the profile command's environment, stream modes, timeout and working directory.
// Failures are their message texts.
std::expected<command::CommandRequest, std::string> command_request(const RuntimeState& state,
                                                                    std::vector<std::string> argv);

// The program of `request` as text, as a bound runtime compares it.
std::string program_text(const command::CommandRequest& request);

// `Burrowkit` methods defined beside launches and escalations (METH_FASTCALL | METH_KEYWORDS).
PyObject* burrowkit_launch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);
PyObject* burrowkit_request_escalation(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames);
PyObject* burrowkit_launch_escalated(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames);

}  // namespace burrowkit::python
