// Argument parsing and conversion.
#include "arguments.hpp"

#include <string>
#include <vector>

#include "py_ref.hpp"

namespace burrowkit::python {
namespace {

// Builds the shared error prefix, for example "approve() argument 'scope'".
std::string prefix(ArgumentName where) {
  std::string text(where.function);
  text += "() argument '";
  text += where.name;
  text += "'";
  return text;
}

// Sets the pending Python error, then returns the marker that tells callers an error is already
// set.
std::unexpected<PyErrorSet> raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  return py_error();
}

// For example, "approve() argument 'scope' must be str, not int", using the short type name.
std::string wrong_type_message(PyObject* value, ArgumentName where, std::string_view expected) {
  std::string message = prefix(where) + " must be ";
  message += expected;
  message += ", not ";
  message += short_type_name(Py_TYPE(value));
  return message;
}

std::unexpected<PyErrorSet> wrong_type(PyObject* value, ArgumentName where,
                                       std::string_view expected) {
  return raise(PyExc_TypeError, wrong_type_message(value, where, expected));
}

std::string function_call(std::string_view function) { return std::string(function) + "()"; }

}  // namespace

// "burrowkit._burrowkit.PermissionGrant" gives "PermissionGrant", and a dotless name such as "int"
// is returned whole; the view points into tp_name and is not a copy.
std::string_view short_type_name(PyTypeObject* type) {
  std::string_view name(type->tp_name);
  std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// Follows the vectorcall layout: args holds nargs positional values followed by one value per
// entry of kwnames. out must have a slot for each name, and on success a null slot means that
// argument was not given.
PyResult<void> parse_arguments(std::string_view function, std::span<const char* const> names,
                               std::size_t required, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames, std::span<PyObject*> out) {
  std::size_t positional = static_cast<std::size_t>(nargs);
  // With three names and four positional values the message reads "approve() takes at most 3
  // arguments (4 given)".
  if (positional > names.size()) {
    std::string message =
        function_call(function) + " takes at most " + std::to_string(names.size()) + " argument" +
        (names.size() == 1 ? "" : "s") + " (" + std::to_string(positional) + " given)";
    return raise(PyExc_TypeError, message);
  }
  // Slots past the positional ones start null, so the duplicate and required checks below can tell
  // which were filled.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = i < positional ? args[i] : nullptr;

  Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t length = 0;
    const char* key_text = PyUnicode_AsUTF8AndSize(key, &length);
    if (key_text == nullptr) return py_error();
    std::string_view key_view(key_text, static_cast<std::size_t>(length));
    std::size_t index = 0;
    while (index < names.size() && key_view != names[index]) ++index;
    if (index == names.size()) {
      return raise(PyExc_TypeError, function_call(function) +
                                        " got an unexpected keyword argument '" +
                                        std::string(key_view) + "'");
    }
    // A slot already filled, by a positional value or an earlier keyword, makes a second value for
    // it a TypeError.
    if (out[index] != nullptr) {
      return raise(PyExc_TypeError, function_call(function) +
                                        " got multiple values for argument '" +
                                        std::string(key_view) + "'");
    }
    // The keyword values sit right after the positional ones, in the same order as kwnames.
    out[index] = args[positional + static_cast<std::size_t>(k)];
  }

  // Required parameters are the leading names, so only the first `required` slots are checked.
  for (std::size_t i = 0; i < required; ++i) {
    if (out[i] == nullptr) {
      return raise(PyExc_TypeError,
                   function_call(function) + " missing required argument '" + names[i] + "'");
    }
  }
  return {};
}

// Turns the tuple and dict calling form into the vectorcall layout, so both forms share one parser
// and give the same messages.
PyResult<void> parse_call_arguments(std::string_view function, std::span<const char* const> names,
                                    std::size_t required, PyObject* args, PyObject* kwargs,
                                    std::span<PyObject*> out) {
  Py_ssize_t positional = PyTuple_GET_SIZE(args);
  Py_ssize_t keywords = kwargs == nullptr ? 0 : PyDict_GET_SIZE(kwargs);
  // The vector form: positional values, then keyword values in the order of their names.
  std::vector<PyObject*> values(static_cast<std::size_t>(positional + keywords));
  for (Py_ssize_t i = 0; i < positional; ++i) {
    values[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
  }
  PyRef kwnames;
  if (keywords > 0) {
    // The keys are given new references so the tuple owns them; the values stay borrowed from
    // kwargs, which outlives this call.
    kwnames = PyRef::steal(PyTuple_New(keywords));
    if (!kwnames) return py_error();
    Py_ssize_t position = 0, index = 0;
    PyObject *key = nullptr, *value = nullptr;
    // PyDict_Next visits keys in insertion order, which keeps each key aligned with its value's
    // position.
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      PyTuple_SET_ITEM(kwnames.get(), index, Py_NewRef(key));
      values[static_cast<std::size_t>(positional + index)] = value;
      ++index;
    }
  }
  // When there are no keywords kwnames.get() is null, which parse_arguments reads as zero
  // keywords.
  return parse_arguments(function, names, required, values.data(), positional, kwnames.get(), out);
}

// Replaces a UnicodeEncodeError (a lone surrogate) by a ValueError that names the
// argument; any other pending error stays.
static std::unexpected<PyErrorSet> not_encodable(ArgumentName where) {
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return py_error();
  PyErr_Clear();
  return raise(PyExc_ValueError, prefix(where) + " must not contain surrogate characters");
}

// The length from PyUnicode_AsUTF8AndSize keeps embedded NUL characters, and the text is copied
// out of the object's buffer.
PyResult<std::string> to_str(PyObject* value, ArgumentName where) {
  if (!PyUnicode_Check(value)) return wrong_type(value, where, "str");
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &length);
  if (text == nullptr) return not_encodable(where);
  return std::string(text, static_cast<std::size_t>(length));
}

PyResult<std::optional<std::string>> to_optional_str(PyObject* value, ArgumentName where) {
  if (is_absent(value)) return std::nullopt;
  // Checked here so that the message names None as allowed, which to_str's own message would not.
  if (!PyUnicode_Check(value)) return wrong_type(value, where, "str or None");
  return to_str(value, where);
}

PyResult<std::uint64_t> to_u64(PyObject* value, ArgumentName where) {
  if (!PyLong_Check(value)) return wrong_type(value, where, "int");
  unsigned long long number = PyLong_AsUnsignedLongLong(value);
  // -1 is also the largest value, 18446744073709551615, so only PyErr_Occurred separates an error
  // from that number; a negative int also ends up in the range message below.
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return py_error();
    PyErr_Clear();
    return raise(PyExc_OverflowError,
                 prefix(where) + " must be between 0 and 18446744073709551615");
  }
  return static_cast<std::uint64_t>(number);
}

PyResult<std::optional<std::uint64_t>> to_optional_u64(PyObject* value, ArgumentName where) {
  if (is_absent(value)) return std::nullopt;
  if (!PyLong_Check(value)) return wrong_type(value, where, "int or None");
  return to_u64(value, where);
}

// bytes and bytearray are copied verbatim; other sequences must hold integers in range(0, 256).
PyResult<std::string> to_bytes(PyObject* value, ArgumentName where) {
  if (PyBytes_Check(value)) {
    return std::string(PyBytes_AS_STRING(value), static_cast<std::size_t>(PyBytes_GET_SIZE(value)));
  }
  if (PyByteArray_Check(value)) {
    return std::string(PyByteArray_AS_STRING(value),
                       static_cast<std::size_t>(PyByteArray_GET_SIZE(value)));
  }
  static constexpr std::string_view kExpected = "bytes, bytearray or a sequence of integers";
  // A str is a sequence too, but of characters: writing its code points as bytes would
  // silently pick an encoding for the caller.
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    return wrong_type(value, where, kExpected);
  }
  // PySequence_Fast raises its message text as the TypeError of an object that indexes
  // but cannot be iterated, so that text must name the argument like any other refusal.
  std::string not_iterable = wrong_type_message(value, where, kExpected);
  PyRef items = PyRef::steal(PySequence_Fast(value, not_iterable.c_str()));
  if (!items) return py_error();
  Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
  PyObject** item = PySequence_Fast_ITEMS(items.get());
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (!PyLong_Check(item[i])) {
      return raise(PyExc_TypeError, prefix(where) + " items must be integers, not " +
                                        std::string(short_type_name(Py_TYPE(item[i]))));
    }
    int overflow = 0;
    // The overflow flag catches integers beyond long, which the range check below then refuses
    // too. For example, [65, 256] raises ValueError, and [65, "a"] raises TypeError.
    long number = PyLong_AsLongAndOverflow(item[i], &overflow);
    if (number == -1 && PyErr_Occurred()) return py_error();
    if (overflow != 0 || number < 0 || number > 255) {
      return raise(PyExc_ValueError, prefix(where) + " items must be in range(0, 256)");
    }
    bytes.push_back(static_cast<char>(number));
  }
  return bytes;
}

PyResult<std::string> to_path(PyObject* value, ArgumentName where) {
  static constexpr std::string_view kExpected = "str or os.PathLike";
  PyRef text;
  if (PyUnicode_Check(value)) {
    text = PyRef::borrow(value);
  } else {
    // bytes are refused even though os.fspath would accept them, and __fspath__ is looked up on
    // the type, as the protocol does.
    if (PyBytes_Check(value) ||
        !PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__fspath__")) {
      return wrong_type(value, where, kExpected);
    }
    text = PyRef::steal(PyOS_FSPath(value));
    if (!text) return py_error();
    // A __fspath__ that returns bytes ends up here, for example "... must be str or os.PathLike
    // giving str, not bytes".
    if (!PyUnicode_Check(text.get())) {
      return raise(PyExc_TypeError, prefix(where) + " must be " + std::string(kExpected) +
                                        " giving str, not " +
                                        std::string(short_type_name(Py_TYPE(text.get()))));
    }
  }
  // The file-system encoding with surrogateescape gives back the exact bytes of a path
  // that Python decoded from the OS.
  PyRef encoded = PyRef::steal(PyUnicode_EncodeFSDefault(text.get()));
  if (!encoded) return not_encodable(where);
  return std::string(PyBytes_AS_STRING(encoded.get()),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
}

PyResult<std::optional<std::string>> to_optional_path(PyObject* value, ArgumentName where) {
  if (is_absent(value)) return std::nullopt;
  return to_path(value, where);
}

// PyObject_TypeCheck accepts subclasses as well, and the value is returned borrowed, with no new
// reference.
PyResult<PyObject*> to_instance(PyObject* value, PyTypeObject* type, ArgumentName where) {
  if (!PyObject_TypeCheck(value, type)) return wrong_type(value, where, short_type_name(type));
  return value;
}

}  // namespace burrowkit::python
