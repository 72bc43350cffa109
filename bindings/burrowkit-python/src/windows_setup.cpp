// `WindowsSetup`: the Windows boundary's setup operations. On this platform only
// `is_supported` answers; the others refuse, touching no file and no process.
#include "classes.hpp"
#include "docstring.hpp"
#include "exceptions.hpp"
#include "static_type.hpp"

namespace burrowkit::python {
namespace {

// On this build the answer is always False, with no check of the system.
PyObject* is_supported(PyObject*, PyObject*) { Py_RETURN_FALSE; }

// Shared body of install, status, verify and uninstall: it raises UnsupportedPlatformError and
// returns its null, doing no other work.
PyObject* unsupported(PyObject*, PyObject*) {
  return raise_error(ExceptionClass::UnsupportedPlatformError,
                     "Windows setup is available only on Windows");
}

// Every entry is METH_STATIC, so each is called on the class. With no constructor in the spec the
// class cannot be instantiated at all.
PyMethodDef windows_setup_methods[] = {
    {"is_supported", is_supported, METH_NOARGS | METH_STATIC,
     BURROWKIT_SIGNATURE_DOC("is_supported()",
                             "Returns whether this interpreter runs on Windows.")},
    {"install", unsupported, METH_NOARGS | METH_STATIC,
     BURROWKIT_SIGNATURE_DOC("install()",
                             "Installs or reconciles the owner-scoped Windows boundary.")},
    {"status", unsupported, METH_NOARGS | METH_STATIC,
     BURROWKIT_SIGNATURE_DOC("status()",
                             "Returns `\"missing\"`, `\"stale\"`, or `\"ready\"` without "
                             "provisioning.")},
    {"verify", unsupported, METH_NOARGS | METH_STATIC,
     BURROWKIT_SIGNATURE_DOC("verify()", "Verifies the complete owner-scoped Windows setup.")},
    {"uninstall", unsupported, METH_NOARGS | METH_STATIC,
     BURROWKIT_SIGNATURE_DOC("uninstall()", "Removes the owner-scoped Windows boundary.")},
    {nullptr, nullptr, 0, nullptr},
};

// Only name, doc and methods are set; the other TypeSpec fields keep their defaults, so there is
// no constructor and no repr.
StaticType windows_setup_class({
    .name = "burrowkit._burrowkit.WindowsSetup",
    .doc = "Explicit Windows setup operations, matching the JVM binding.",
    .methods = windows_setup_methods,
});

}  // namespace

PyTypeObject* windows_setup_type() { return windows_setup_class.get(); }

}  // namespace burrowkit::python
