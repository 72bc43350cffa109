// The one way this module includes the interpreter's headers: Python.h must come before
// any standard header, and PY_SSIZE_T_CLEAN makes "#" formats take Py_ssize_t lengths.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
