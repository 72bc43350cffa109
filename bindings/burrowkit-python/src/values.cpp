// Native values as Python objects.
#include "values.hpp"

namespace burrowkit::python {

PyRef text_object(std::string_view text) {
  return PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

PyRef optional_u64_object(const std::optional<std::uint64_t>& value) {
  if (!value) return PyRef::borrow(Py_None);
  return PyRef::steal(PyLong_FromUnsignedLongLong(*value));
}

PyRef path_object(std::string_view bytes) {
  PyRef text = PyRef::steal(
      PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
  if (!text) return {};
  // Imported on use, never at module import; after the first call this is a lookup in
  // the interpreter's table of loaded modules.
  PyRef pathlib = PyRef::steal(PyImport_ImportModule("pathlib"));
  if (!pathlib) return {};
  PyRef path_class = PyRef::steal(PyObject_GetAttrString(pathlib.get(), "Path"));
  if (!path_class) return {};
  return PyRef::steal(PyObject_CallOneArg(path_class.get(), text.get()));
}

}  // namespace burrowkit::python
