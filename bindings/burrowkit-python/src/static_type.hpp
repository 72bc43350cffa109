// Class type objects that exist once per process: the module binds the same class
// objects every time it is executed, so an object made through one module object is an
// instance of the class taken from another.
#pragma once

#include "once_cell.hpp"
#include "python.hpp"

namespace burrowkit::python {

struct TypeSpec {
  // "burrowkit._burrowkit.<Name>": the part before the last dot becomes `__module__`.
  const char* name = nullptr;
  // A class with a constructor starts with its text signature ("Name(args)\n--\n\n").
  const char* doc = nullptr;
  Py_ssize_t basicsize = sizeof(PyObject);
  destructor dealloc = nullptr;
  PyMethodDef* methods = nullptr;
  PyGetSetDef* getset = nullptr;
  // `str()` of an instance; null keeps the interpreter's default.
  reprfunc str = nullptr;
  // `repr()` of an instance: its key fields, never a secret; null keeps the default.
  reprfunc repr = nullptr;
  // Null: calling the class raises TypeError; objects come only from the module itself.
  newfunc constructor = nullptr;
};

class StaticType {
 public:
  explicit constexpr StaticType(const TypeSpec& spec) noexcept : spec_(spec) {}
  StaticType(const StaticType&) = delete;
  StaticType& operator=(const StaticType&) = delete;

  // The ready type, borrowed; null with the Python error set if it could not be
  // readied. Needs the interpreter lock.
  PyTypeObject* get();

 private:
  TypeSpec spec_;
  PyTypeObject object_{};
  OnceCell<PyTypeObject> cell_;
};

}  // namespace burrowkit::python
