// Owned reference to a Python object. Every PyRef operation that changes a reference
// count needs the interpreter lock, including the destructor of a non-empty PyRef.
#pragma once

#include <utility>

#include "python.hpp"

namespace burrowkit::python {

class PyRef {
 public:
  PyRef() noexcept = default;
  // Takes over a new reference, as the C API returns it (null stays empty).
  static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  // The slot takes the new object before the old one is released: releasing it can run
  // a finalizer that reaches this slot again (through the Python object that holds it),
  // and it must find a live object there, never the one being freed.
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      PyObject* old = std::exchange(object_, std::exchange(other.object_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // Hands the reference to the caller, typically as a C API return value.
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  PyRef clone() const noexcept { return borrow(object_); }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}

  PyObject* object_ = nullptr;
};

}  // namespace burrowkit::python
