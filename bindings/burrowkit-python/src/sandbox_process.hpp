// The `SandboxProcess` object around the runtime's process supervision. Every operation
// runs without the interpreter lock on its own reference to the process.
#pragma once

#include <memory>

#include "burrowkit/runtime/sandbox_process.hpp"
#include "py_ref.hpp"
#include "python.hpp"

namespace burrowkit::python {

// A new `SandboxProcess` for `process`. Needs the interpreter lock.
PyRef new_sandbox_process(std::shared_ptr<runtime::SandboxProcess> process);

}  // namespace burrowkit::python
