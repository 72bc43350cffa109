// Raising the module's exceptions from native code, and module execution.
#include "exceptions.hpp"

#include <string>

#include "embedded_python.hpp"
#include "module.hpp"

namespace burrowkit::python {
namespace {

using testing::eval;
using testing::repr;
using testing::take_error;

// exception_type caches each class, so two lookups give the same object. The class is reported in
// burrowkit._burrowkit, and BurrowkitStoreLockedError sits below BurrowkitPermissionError, which
// the base BurrowkitError places under Exception.
TEST(ExceptionType, IsCreatedOncePerProcessBelowItsBase) {
  PyObject* store = exception_type(ExceptionClass::BurrowkitStoreLockedError);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store, exception_type(ExceptionClass::BurrowkitStoreLockedError));
  PyRef module = PyRef::steal(PyObject_GetAttrString(store, "__module__"));
  PyRef qualname = PyRef::steal(PyObject_GetAttrString(store, "__qualname__"));
  EXPECT_EQ(repr(module.get()) + " " + repr(qualname.get()),
            "'burrowkit._burrowkit' 'BurrowkitStoreLockedError'");
  // exception_class_name gives the bare class name, without the module prefix.
  EXPECT_EQ(std::string(exception_class_name(ExceptionClass::UnsupportedPlatformError)),
            "UnsupportedPlatformError");
  EXPECT_EQ(PyObject_IsSubclass(store, exception_type(ExceptionClass::BurrowkitPermissionError)),
            1);
  EXPECT_EQ(PyObject_IsSubclass(exception_type(ExceptionClass::BurrowkitError), PyExc_Exception),
            1);
}

// new_exception_type sets the docstring and base. When the interpreter refuses the name, the
// helper raises its own SystemError with the interpreter's error kept as __cause__.
TEST(NewExceptionType, RefusalBecomesTheInternalFailureCausedByIt) {
  PyRef made = PyRef::steal(new_exception_type("probes.Probe", "A probe.", PyExc_LookupError));
  ASSERT_TRUE(made);
  PyRef doc = PyRef::steal(PyObject_GetAttrString(made.get(), "__doc__"));
  EXPECT_EQ(repr(doc.get()), "'A probe.'");
  EXPECT_EQ(PyObject_IsSubclass(made.get(), PyExc_LookupError), 1);

  // The interpreter refuses a class name without its module.
  EXPECT_EQ(new_exception_type("Probe", "A probe.", PyExc_Exception), nullptr);
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalizing is needed before PyException_GetCause can read the chained cause from the value.
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type = PyRef::steal(type), owned_value = PyRef::steal(value),
        owned_traceback = PyRef::steal(traceback);
  ASSERT_TRUE(owned_value);
  EXPECT_EQ(repr(owned_value.get()), "SystemError('Failed to initialize new exception type.')");
  PyRef cause = PyRef::steal(PyException_GetCause(owned_value.get()));
  EXPECT_EQ(repr(cause.get()), "SystemError('PyErr_NewException: name must be module.class')");
}

// The message is the exception's only argument, so str() gives back exactly the text passed in.
TEST(RaiseError, SetsTheClassWithTheMessageAsOnlyArgument) {
  EXPECT_EQ(raise_error(ExceptionClass::BurrowkitStorePathError,
                        "permission store path must be absolute: \"relative.json\""),
            nullptr);
  EXPECT_EQ(take_error(),
            "BurrowkitStorePathError: permission store path must be absolute: "
            "\"relative.json\"");

  // Bytes that are not UTF-8 must not turn the failure into a decoding error.
  PendingException pending{ExceptionClass::BurrowkitLaunchError, "bad \xff path"};
  EXPECT_EQ(pending.raise(), nullptr);
  EXPECT_EQ(take_error(), "BurrowkitLaunchError: bad \xef\xbf\xbd path");
}

struct RaisedDiagnostic {
  PyRef type;
  PyRef value;
};

// The traceback is dropped at once. The value is kept without normalizing, and the repr check
// below confirms raise_diagnostic set an instance.
RaisedDiagnostic raise_and_fetch(const DiagnosticAttributes& attributes) {
  EXPECT_EQ(
      raise_diagnostic(ExceptionClass::BurrowkitConfigurationError, "[code] message", attributes),
      nullptr);
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  Py_XDECREF(traceback);
  return {PyRef::steal(type), PyRef::steal(value)};
}

// Reads all eight diagnostic attributes as name=repr. An attribute that were missing would show
// "<null>", so an unset value must really be None.
std::string attributes_of(PyObject* exception) {
  std::string text;
  for (const char* name :
       {"code", "config_path", "profile", "platform", "field", "command", "line", "column"}) {
    PyRef value = PyRef::steal(PyObject_GetAttrString(exception, name));
    text += std::string(name) + "=" + repr(value.get()) + " ";
  }
  return text;
}

// A full set gives strings, with the bad byte in the path replaced, plus integer line and column
// from the position.
TEST(RaiseDiagnostic, SetsTheEightAttributesOnTheRaisedObject) {
  DiagnosticAttributes full{
      .code = "invalid_network_gateway",
      .config_path = "/etc/bk/\xff.toml",
      .profile = "build",
      .platform = "linux",
      .field = "network.gateway",
      .command = "make all",
      .position = DiagnosticAttributes::Position{3, 14},
  };
  RaisedDiagnostic raised = raise_and_fetch(full);
  ASSERT_TRUE(raised.value);
  EXPECT_EQ(raised.type.get(), exception_type(ExceptionClass::BurrowkitConfigurationError));
  EXPECT_EQ(repr(raised.value.get()), "BurrowkitConfigurationError('[code] message')");
  EXPECT_EQ(attributes_of(raised.value.get()),
            "code='invalid_network_gateway' config_path='/etc/bk/\xef\xbf\xbd.toml' "
            "profile='build' platform='linux' field='network.gateway' command='make all' "
            "line=3 column=14 ");

  // With only the code given, the seven other attributes still exist and are None, line and column
  // included.
  RaisedDiagnostic bare = raise_and_fetch({.code = "linux_native_error"});
  ASSERT_TRUE(bare.value);
  EXPECT_EQ(attributes_of(bare.value.get()),
            "code='linux_native_error' config_path=None profile=None platform=None field=None "
            "command=None line=None column=None ");
}

// execute_module refuses a non-module with a TypeError that names the function and the argument.
TEST(ExecuteModule, RefusesAnObjectThatIsNotAModule) {
  PyRef not_a_module = eval("object()");
  EXPECT_EQ(execute_module(not_a_module.get()), -1);
  EXPECT_EQ(take_error(), "TypeError: exec_module() argument 'module' must be module, not object");
}

// A module whose __all__ is a tuple is refused; execute_module requires a list there.
TEST(ExecuteModule, RefusesAModuleWhoseAllIsNotAList) {
  PyRef module = PyRef::steal(PyModule_New("burrowkit._burrowkit"));
  PyRef all = eval("('x',)");
  ASSERT_EQ(PyModule_AddObjectRef(module.get(), "__all__", all.get()), 0);
  EXPECT_EQ(execute_module(module.get()), -1);
  EXPECT_EQ(take_error(), "TypeError: module attribute '__all__' must be a list");
}

}  // namespace
}  // namespace burrowkit::python
