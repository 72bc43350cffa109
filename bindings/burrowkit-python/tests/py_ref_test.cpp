// Owned references whose release runs Python code.
#include "py_ref.hpp"

#include "embedded_python.hpp"

namespace burrowkit::python {
namespace {

using testing::eval;

// The slot that a finalizer looks into, and what it found there.
PyRef* watched = nullptr;
PyObject* found = nullptr;

PyObject* look_into_watched(PyObject*, PyObject*) {
  found = watched->get();
  Py_RETURN_NONE;
}
PyMethodDef look_definition = {"look", look_into_watched, METH_NOARGS, nullptr};

// A class's field is such a slot: the finalizer of the object it drops can reach the
// field again through the owner, and must not find the object being freed there.
TEST(PyRef, MoveAssignmentHoldsTheNewObjectBeforeReleasingTheOld) {
  PyRef slot;
  watched = &slot;
  PyRef look = PyRef::steal(PyCFunction_New(&look_definition, nullptr));
  PyRef make = eval("lambda look: type('Finalized', (), {'__del__': lambda self: look()})()");
  ASSERT_TRUE(look && make);
  slot = PyRef::steal(PyObject_CallOneArg(make.get(), look.get()));
  ASSERT_TRUE(slot);

  slot = PyRef::borrow(Py_None);  // drops the last reference: the finalizer runs here
  EXPECT_EQ(found, Py_None);
  watched = nullptr;
}

}  // namespace
}  // namespace burrowkit::python
