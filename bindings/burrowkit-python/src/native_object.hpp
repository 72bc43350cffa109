// Python objects that carry a native C++ value. Two shapes: an immutable value (ids,
// cursors, summaries) and a closable holder whose value is gone after `close`, guarded
// by a borrow flag so that `close` cannot free it under a call that runs without the
// interpreter lock. None of these objects holds a Python reference, so none takes part
// in garbage collection.
#pragma once

#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "borrow.hpp"
#include "exceptions.hpp"
#include "py_ref.hpp"
#include "py_result.hpp"
#include "python.hpp"

namespace burrowkit::python {

template <class T>
struct ValueObject {
  PyObject ob_base;  // the object header (what PyObject_HEAD declares)
  T value;
};

template <class T>
struct ClosableObject {
  PyObject ob_base;
  BorrowFlag borrow;
  std::optional<T> value;
};

template <class Object>
Object* object_cast(PyObject* object) {
  return reinterpret_cast<Object*>(object);
}

// A new object of `type` whose native part is built from `args`; null with the Python
// error set when allocation fails.
template <class Object, class... Args>
PyRef new_native_object(PyTypeObject* type, Args&&... args) {
  if (type == nullptr) return {};
  PyRef object = PyRef::steal(type->tp_alloc(type, 0));
  if (!object) return {};
  Object* native = object_cast<Object>(object.get());
  if constexpr (requires { native->borrow; }) {
    new (&native->borrow) BorrowFlag();
    new (&native->value) decltype(native->value)(std::in_place, std::forward<Args>(args)...);
  } else {
    new (&native->value) decltype(native->value)(std::forward<Args>(args)...);
  }
  return object;
}

// tp_dealloc of both shapes.
template <class Object>
void dealloc_native_object(PyObject* object) {
  Object* native = object_cast<Object>(object);
  using Value = decltype(native->value);
  native->value.~Value();
  if constexpr (requires { native->borrow; }) native->borrow.~BorrowFlag();
  Py_TYPE(object)->tp_free(object);
}

// What a closed object is called in "Burrowkit {} is closed".
enum class ClosedKind { Request, EscalationRequest, Grant, Store };

// A closable object held for one call: the shared borrow and the value, which is
// present (a closed object fails `hold` with the "is closed" error).
template <class T>
class Held {
 public:
  Held(SharedBorrow borrow, const T& value) : borrow_(std::move(borrow)), value_(&value) {}
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }

 private:
  SharedBorrow borrow_;
  const T* value_;
};

PendingException closed_permission_error(ClosedKind kind);

// Takes a shared borrow of `object` (the caller has checked its type); raises the
// "is closed" error when its value is gone.
template <class T>
PyResult<Held<T>> hold(PyObject* object, ClosedKind kind) {
  auto* native = object_cast<ClosableObject<T>>(object);
  auto borrow = SharedBorrow::acquire(native->borrow);
  if (!borrow) return py_error();
  if (!native->value) {
    closed_permission_error(kind).raise();
    return py_error();
  }
  return Held<T>(std::move(*borrow), *native->value);
}

// Only the borrow, for a call that must first check other arguments before the closed
// state of this one.
template <class T>
PyResult<SharedBorrow> borrow(PyObject* object) {
  return SharedBorrow::acquire(object_cast<ClosableObject<T>>(object)->borrow);
}

template <class T>
const T* value_of(PyObject* object) {
  auto& value = object_cast<ClosableObject<T>>(object)->value;
  return value ? &*value : nullptr;
}

// `close()` and `__exit__`: drops the value unless a call holds the object (RuntimeError
// then, and the object stays open). Closing a closed object does nothing.
template <class T>
PyResult<void> close_object(PyObject* object) {
  auto* native = object_cast<ClosableObject<T>>(object);
  auto exclusive = ExclusiveBorrow::acquire(native->borrow);
  if (!exclusive) return py_error();
  // Moved out first: the value's destructor runs after the object already reads closed.
  std::optional<T> dropped = std::move(native->value);
  native->value.reset();
  return {};
}

}  // namespace burrowkit::python
