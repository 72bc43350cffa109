// Argument parsing and conversion for methods called with METH_FASTCALL | METH_KEYWORDS.
// Every failure is the interpreter's own exception class (TypeError, OverflowError,
// ValueError) with a message that names the function and the argument, so a host sees
// which argument was wrong. Text arguments refuse bytes: a path or a name is never
// guessed from an undecoded byte string.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "py_result.hpp"
#include "python.hpp"

namespace burrowkit::python {

// Where a value came from, rendered as "<function>() argument '<name>'".
struct ArgumentName {
  std::string_view function;
  std::string_view name;
};

// Matches positional and keyword arguments to `names`; the first `required` must be
// given. `out` has one slot per name and receives borrowed references, null for an
// optional argument that was not given.
PyResult<void> parse_arguments(std::string_view function, std::span<const char* const> names,
                               std::size_t required, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames, std::span<PyObject*> out);

// The same for a call in the tuple-and-dict form (a constructor's `tp_new`).
PyResult<void> parse_call_arguments(std::string_view function, std::span<const char* const> names,
                                    std::size_t required, PyObject* args, PyObject* kwargs,
                                    std::span<PyObject*> out);

// The parameter list of one method, written next to its text signature.
template <std::size_t N>
struct Parameters {
  const char* function;
  std::array<const char*, N> names;
  std::size_t required;

  PyResult<std::array<PyObject*, N>> parse(PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) const {
    std::array<PyObject*, N> out{};
    if (!parse_arguments(function, names, required, args, nargs, kwnames, out)) {
      return py_error();
    }
    return out;
  }
  PyResult<std::array<PyObject*, N>> parse_call(PyObject* args, PyObject* kwargs) const {
    std::array<PyObject*, N> out{};
    if (!parse_call_arguments(function, names, required, args, kwargs, out)) return py_error();
    return out;
  }
  ArgumentName operator[](std::size_t index) const { return {function, names[index]}; }
};

// An optional argument counts as absent when it was not given or is None.
inline bool is_absent(PyObject* value) { return value == nullptr || value == Py_None; }

// `str` only, as UTF-8. A str holding a lone surrogate has no UTF-8 form and is refused
// with ValueError naming the argument.
PyResult<std::string> to_str(PyObject* value, ArgumentName where);
PyResult<std::optional<std::string>> to_optional_str(PyObject* value, ArgumentName where);

// `int` from 0 to 2**64 - 1.
PyResult<std::uint64_t> to_u64(PyObject* value, ArgumentName where);
PyResult<std::optional<std::uint64_t>> to_optional_u64(PyObject* value, ArgumentName where);

// `bytes`, `bytearray` or a sequence of integers 0 to 255, copied; `str` is refused.
PyResult<std::string> to_bytes(PyObject* value, ArgumentName where);

// `str` or an os.PathLike that gives `str`, as the file-system bytes of the path (the
// surrogate escapes that the interpreter makes for undecodable bytes become those bytes
// again; any other surrogate is refused with ValueError naming the argument).
PyResult<std::string> to_path(PyObject* value, ArgumentName where);
PyResult<std::optional<std::string>> to_optional_path(PyObject* value, ArgumentName where);

// An instance of `type` (or a subtype), borrowed.
PyResult<PyObject*> to_instance(PyObject* value, PyTypeObject* type, ArgumentName where);

// The class name without its module, for messages.
std::string_view short_type_name(PyTypeObject* type);

}  // namespace burrowkit::python
