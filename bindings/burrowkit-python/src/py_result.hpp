// Result type of binding-layer calls: the failure carries nothing because the Python
// error indicator already holds the exception that the caller must let propagate.
#pragma once

#include <expected>

namespace burrowkit::python {

struct PyErrorSet {};

template <class T>
using PyResult = std::expected<T, PyErrorSet>;

// For returning after a C API call has set the error indicator.
inline std::unexpected<PyErrorSet> py_error() { return std::unexpected(PyErrorSet{}); }

}  // namespace burrowkit::python
