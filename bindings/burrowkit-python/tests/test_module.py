"""The extension module as a Python host sees it right after import: the registered
names, the exception hierarchy, the classes that cannot be instantiated, and the
functions that work on every platform."""

import importlib
import importlib.util
import inspect
import os
import subprocess
import sys

import pytest

import burrowkit
from burrowkit import _burrowkit

MODULE = "burrowkit._burrowkit"

CLASSES = [
    ("Burrowkit", "A reusable resolved Burrowkit runtime."),
    ("RuntimeContext", "Runtime paths deliberately supplied by the host application."),
    ("SandboxProcess", "A launched sandbox process and its detached standard streams."),
    ("ProcessResult", "The result of a completed sandbox process."),
    ("WindowsSetup", "Explicit Windows setup operations, matching the JVM binding."),
    ("PermissionRequest",
     "A structured, non-authoritative permission request for one launch plan."),
    ("LocalIpcEndpoint", "One typed local-IPC endpoint requested by a preflight plan."),
    ("GrantId", "Stable identity of one exact permission request."),
    ("GrantPageCursor", "Opaque cursor for one permission-store snapshot."),
    ("GrantSummary", "Safe metadata for one persistent permission grant."),
    ("GrantPage", "One bounded page of persistent-grant metadata."),
    ("RevokeResult", "Result of removing one persistent grant."),
    ("PermissionGrant", "An opaque trusted-host approval for a permission request."),
    ("PermissionEscalationRequest",
     "A validated permission expansion that must be approved before relaunch."),
    ("PermissionApprover", "Trusted host capability that can issue an opaque grant."),
    ("PermissionStore", "Host-owned persistent permission grant store."),
]

# (class, base, docstring) in registration order; None stands for Exception.
EXCEPTIONS = [
    ("BurrowkitError", None, "Base class for errors raised by Burrowkit."),
    ("BurrowkitConfigurationError", "BurrowkitError",
     "The TOML configuration or runtime context is invalid."),
    ("BurrowkitInitializationError", "BurrowkitError",
     "The native Burrowkit backend could not be initialized."),
    ("BurrowkitLaunchError", "BurrowkitError",
     "The native sandbox process could not be launched."),
    ("BurrowkitPermissionError", "BurrowkitError",
     "The trusted preflight grant was missing, invalid, expired, or insufficient."),
    ("BurrowkitEscalationError", "BurrowkitPermissionError",
     "The dynamic permission escalation could not be created or authorized."),
    ("BurrowkitStoreError", "BurrowkitPermissionError",
     "The host-owned permission store could not complete the requested operation."),
    ("BurrowkitStorePathError", "BurrowkitStoreError",
     "The persistent permission store path is invalid."),
    ("BurrowkitGrantNotFoundError", "BurrowkitStoreError",
     "The requested persistent permission grant was not found."),
    ("BurrowkitListingSnapshotExpiredError", "BurrowkitStoreError",
     "The permission listing changed before the next page was requested."),
    ("BurrowkitInvalidGrantIdError", "BurrowkitStoreError",
     "The persistent permission grant ID is invalid."),
    ("BurrowkitInvalidCursorError", "BurrowkitStoreError",
     "The persistent permission listing cursor is invalid."),
    ("BurrowkitInvalidPageSizeError", "BurrowkitStoreError",
     "The persistent permission page size is invalid."),
    ("BurrowkitStoreLockedError", "BurrowkitStoreError",
     "The persistent permission store lock could not be acquired."),
    ("BurrowkitStoreReadError", "BurrowkitStoreError",
     "The persistent permission store could not be read."),
    ("BurrowkitStoreWriteError", "BurrowkitStoreError",
     "The persistent permission store could not be written."),
    ("BurrowkitStoreFormatError", "BurrowkitStoreError",
     "The persistent permission store has an invalid format."),
    ("BurrowkitProcessError", "BurrowkitError", "A sandbox process lifecycle operation failed."),
    ("BurrowkitStreamError", "BurrowkitError", "A sandbox standard stream operation failed."),
    ("BurrowkitWindowsSetupError", "BurrowkitError",
     "Windows setup provisioning or verification failed."),
    ("UnsupportedPlatformError", "BurrowkitError",
     "The requested Burrowkit operation is unavailable on this platform."),
]

BASE_OF = {name: base for name, base, _ in EXCEPTIONS}
STORE_ERRORS = [name for name, _, _ in EXCEPTIONS[7:17]]

# Classes that a host constructs itself; every other class is made only by the module.
WITH_CONSTRUCTOR = {"RuntimeContext", "PermissionApprover", "PermissionStore"}


def ancestors(name):
    """The exception classes that catch `name` (itself included), from the table."""
    found = []
    while name is not None:
        found.append(name)
        name = BASE_OF[name]
    return found


def test_all_lists_classes_then_function_then_exceptions():
    expected = ([name for name, _ in CLASSES] + ["native_target"]
                + [name for name, _, _ in EXCEPTIONS])
    assert len(expected) == 38
    assert _burrowkit.__all__ == expected
    assert burrowkit.__all__ == expected
    for name in expected:
        assert getattr(burrowkit, name) is getattr(_burrowkit, name)


def test_module_docstring():
    assert _burrowkit.__doc__ == "Registers the extension module and its structured errors."


def test_module_holds_only_its_exports():
    # What the import system sets on every module, then the registered names and __all__.
    standard = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
    assert set(vars(_burrowkit)) == standard | {"__all__", *_burrowkit.__all__}


# Runs in a fresh interpreter, so that the import is the first one in the process.
IMPORT_PROBE = """
import os
def state():
    return sorted(os.listdir("/proc/self/task")), sorted(os.listdir("/proc/self/fd"))
before = state()
import burrowkit
print(before == state())
"""


def test_import_starts_no_thread_and_leaves_no_file_open():
    result = subprocess.run([sys.executable, "-c", IMPORT_PROBE], capture_output=True,
                            text=True, timeout=60, check=False,
                            env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert (result.returncode, result.stdout, result.stderr) == (0, "True\n", "")


@pytest.mark.parametrize("name,doc", CLASSES)
def test_class_identity_and_docstring(name, doc):
    cls = getattr(_burrowkit, name)
    assert isinstance(cls, type)
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (name, name, MODULE)
    assert cls.__doc__ == doc


@pytest.mark.parametrize("name", [n for n, _ in CLASSES if n not in WITH_CONSTRUCTOR])
def test_class_without_constructor_refuses_instantiation(name):
    cls = getattr(_burrowkit, name)
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls.__new__(cls)


@pytest.mark.parametrize("name,signature", [
    ("RuntimeContext", "(current_directory=None, minimal_path=None)"),
    ("PermissionApprover", "()"),
    ("PermissionStore", "(path)"),
])
def test_constructor_signatures(name, signature):
    assert str(inspect.signature(getattr(_burrowkit, name))) == signature


@pytest.mark.parametrize("name,base,doc", EXCEPTIONS)
def test_exception_identity_base_and_docstring(name, base, doc):
    cls = getattr(_burrowkit, name)
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (name, name, MODULE)
    assert cls.__bases__ == ((Exception,) if base is None else (getattr(_burrowkit, base),))
    assert cls.__doc__ == doc
    # Plain exception classes: nothing beyond what the interpreter gives every exception.
    assert set(vars(cls)) <= {"__module__", "__doc__", "__weakref__", "__dict__"}


@pytest.mark.parametrize("raised", [name for name, _, _ in EXCEPTIONS])
def test_catching_follows_the_hierarchy(raised):
    caught_by = set(ancestors(raised))
    for catcher, _, _ in EXCEPTIONS:
        try:
            raise getattr(_burrowkit, raised)("message")
        except getattr(_burrowkit, catcher):
            assert catcher in caught_by, f"{catcher} caught {raised}"
        except Exception:
            assert catcher not in caught_by, f"{catcher} did not catch {raised}"


def test_catching_rules_worth_stating():
    # Everything under the permission error: escalation and every store error.
    under_permission = {n for n, _, _ in EXCEPTIONS
                        if "BurrowkitPermissionError" in ancestors(n)}
    assert under_permission == {"BurrowkitPermissionError", "BurrowkitEscalationError",
                                "BurrowkitStoreError", *STORE_ERRORS}
    under_store = {n for n, _, _ in EXCEPTIONS if "BurrowkitStoreError" in ancestors(n)}
    assert under_store == {"BurrowkitStoreError", *STORE_ERRORS}
    assert len(STORE_ERRORS) == 10
    assert issubclass(_burrowkit.UnsupportedPlatformError, _burrowkit.BurrowkitError)


def test_exception_made_by_python_has_no_diagnostic_attributes():
    error = _burrowkit.BurrowkitConfigurationError("bad")
    assert error.args == ("bad",)
    for attribute in ("code", "config_path", "profile", "platform", "field", "command",
                      "line", "column"):
        assert not hasattr(error, attribute)


def test_native_target():
    assert _burrowkit.native_target() == "linux-x86_64"
    assert _burrowkit.Burrowkit.native_target() == "linux-x86_64"
    assert _burrowkit.native_target.__module__ == MODULE
    assert _burrowkit.native_target.__doc__ == (
        'Returns the native resource target of this build, such as "linux-x86_64": the\n'
        "system name, a hyphen and the architecture. It names the subdirectory of the\n"
        "package's native/ directory that holds the helper and Bubblewrap.")
    assert (_burrowkit.Burrowkit.native_target.__doc__
            == "Returns the native resource target selected by this interpreter.")
    with pytest.raises(TypeError):
        _burrowkit.native_target(1)


WINDOWS_SETUP_METHODS = [
    ("is_supported", "Returns whether this interpreter runs on Windows."),
    ("install", "Installs or reconciles the owner-scoped Windows boundary."),
    ("status", 'Returns `"missing"`, `"stale"`, or `"ready"` without provisioning.'),
    ("verify", "Verifies the complete owner-scoped Windows setup."),
    ("uninstall", "Removes the owner-scoped Windows boundary."),
]


def test_windows_setup_is_unsupported_here():
    assert _burrowkit.WindowsSetup.is_supported() is False
    for name in ("install", "status", "verify", "uninstall"):
        with pytest.raises(_burrowkit.UnsupportedPlatformError) as info:
            getattr(_burrowkit.WindowsSetup, name)()
        assert info.value.args == ("Windows setup is available only on Windows",)
        assert type(info.value) is _burrowkit.UnsupportedPlatformError


@pytest.mark.parametrize("name,doc", WINDOWS_SETUP_METHODS)
def test_windows_setup_method_docstrings(name, doc):
    assert getattr(_burrowkit.WindowsSetup, name).__doc__ == doc


@pytest.mark.parametrize("function", [
    _burrowkit.native_target,
    _burrowkit.Burrowkit.native_target,
    *[getattr(_burrowkit.WindowsSetup, name) for name, _ in WINDOWS_SETUP_METHODS],
], ids=lambda f: f.__qualname__)
def test_text_signatures_are_readable(function):
    assert str(inspect.signature(function)) == "()"


def fresh_module_from_sys_modules():
    saved = sys.modules.pop(MODULE)
    try:
        return importlib.import_module(MODULE)
    finally:
        sys.modules[MODULE] = saved


def fresh_module_from_spec():
    spec = importlib.util.find_spec(MODULE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("load", [fresh_module_from_sys_modules, fresh_module_from_spec])
def test_second_execution_binds_the_same_classes(load):
    second = load()
    assert second is not _burrowkit
    assert second.__all__ == _burrowkit.__all__
    for name in _burrowkit.__all__:
        if name != "native_target":
            assert getattr(second, name) is getattr(_burrowkit, name), name
    # An exception raised through one module object is caught by the other's class.
    with pytest.raises(_burrowkit.BurrowkitError):
        second.WindowsSetup.install()
