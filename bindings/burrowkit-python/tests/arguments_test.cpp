// Argument matching and conversion: what a host sees when it passes the wrong thing.
#include "arguments.hpp"

#include <functional>
#include <string>
#include <vector>

#include "embedded_python.hpp"

namespace burrowkit::python {
namespace {

using testing::eval;
using testing::repr;
using testing::take_error;

// The trailing 1 makes only the leading parameter, request, required; scope and expires_at may be
// omitted, as the cases show.
constexpr Parameters<3> kApprove{"approve", {"request", "scope", "expires_at"}, 1};

// Calls the parser the way the interpreter calls a METH_FASTCALL | METH_KEYWORDS method.
std::string parse(const char* positional, const char* keywords) {
  // Both arguments are Python source: a tuple expression for positionals and a dict expression for
  // keywords.
  PyRef args = eval(positional), kwargs = eval(keywords);
  // This builds the vectorcall layout: positional values first, then keyword values in the same
  // order as their names tuple.
  std::vector<PyObject*> stack;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.get()); ++i) {
    stack.push_back(PyTuple_GET_ITEM(args.get(), i));
  }
  PyRef names = PyRef::steal(PyTuple_New(PyDict_GET_SIZE(kwargs.get())));
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t position = 0, index = 0;
  while (PyDict_Next(kwargs.get(), &position, &key, &value)) {
    // PyTuple_SET_ITEM steals a reference, but PyDict_Next lends the key, so a new reference is
    // made for the tuple.
    PyTuple_SET_ITEM(names.get(), index++, Py_NewRef(key));
    stack.push_back(value);
  }
  // With no keywords the names tuple is passed as null, the same way the interpreter calls such a
  // method.
  auto parsed = kApprove.parse(stack.data(), PyTuple_GET_SIZE(args.get()),
                               index == 0 ? nullptr : names.get());
  if (!parsed) return take_error();
  std::string text;
  // Each slot is rendered with a trailing space; an omitted optional slot is a null pointer shown
  // as "<null>". For example, "(1,)" and "{}" give "1 <null> <null> ".
  for (PyObject* item : *parsed) text += repr(item) + " ";
  return text;
}

TEST(ParseArguments, MatchesPositionalAndKeywordArguments) {
  struct Case {
    const char* positional;
    const char* keywords;
    std::string expected;
  };
  // Keywords are matched by name, not by dict order: {'expires_at': None, 'request': 2} fills
  // slots 0 and 2, giving "2 <null> None ". An explicit None is a value, distinct from an omitted
  // argument.
  const Case cases[] = {
      {"(1,)", "{}", "1 <null> <null> "},
      {"(1, 's')", "{'expires_at': 5}", "1 's' 5 "},
      {"()", "{'expires_at': None, 'request': 2}", "2 <null> None "},
      {"()", "{}", "TypeError: approve() missing required argument 'request'"},
      {"()", "{'scope': 's'}", "TypeError: approve() missing required argument 'request'"},
      {"(1, 2, 3, 4)", "{}", "TypeError: approve() takes at most 3 arguments (4 given)"},
      {"(1,)", "{'request': 2}", "TypeError: approve() got multiple values for argument 'request'"},
      {"(1,)", "{'bogus': 2}", "TypeError: approve() got an unexpected keyword argument 'bogus'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse(c.positional, c.keywords), c.expected) << c.positional << " " << c.keywords;
  }
}

// Every conversion message names this function and argument, as in "open() argument 'value' ...".
constexpr ArgumentName kWhere{"open", "value"};

template <class T>
std::string render(const PyResult<T>& result) {
  if (!result) return take_error();
  if constexpr (std::is_same_v<T, std::string>) {
    return *result;
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return std::to_string(*result);
  } else if constexpr (std::is_same_v<T, PyObject*>) {
    return repr(*result);
  } else {
    if (!*result) return "<none>";
    if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) {
      return std::to_string(**result);
    } else {
      return **result;
    }
  }
}

using Converter = std::function<std::string(PyObject*)>;

// Each converter is wrapped behind one signature so a single case table can mix result types.
const Converter kStr = [](PyObject* v) { return render(to_str(v, kWhere)); };
const Converter kOptionalStr = [](PyObject* v) { return render(to_optional_str(v, kWhere)); };
const Converter kU64 = [](PyObject* v) { return render(to_u64(v, kWhere)); };
const Converter kOptionalU64 = [](PyObject* v) { return render(to_optional_u64(v, kWhere)); };
const Converter kBytes = [](PyObject* v) { return render(to_bytes(v, kWhere)); };
const Converter kPath = [](PyObject* v) { return render(to_path(v, kWhere)); };
const Converter kOptionalPath = [](PyObject* v) { return render(to_optional_path(v, kWhere)); };
// to_instance accepts subtypes: True passes as an int and is rendered by repr as "True".
const Converter kInt = [](PyObject* v) { return render(to_instance(v, &PyLong_Type, kWhere)); };

TEST(ConvertArgument, NamesTheArgumentAndRefusesBytesForText) {
  struct Case {
    const char* name;
    const Converter* convert;
    const char* value;
    std::string expected;
  };
  const Case cases[] = {
      {"str", &kStr, "'abc'", "abc"},
      {"str as UTF-8", &kStr, "'\\u00e9'", "\xc3\xa9"},
      {"str refuses bytes", &kStr, "b'abc'",
       "TypeError: open() argument 'value' must be str, not bytes"},
      {"str refuses None", &kStr, "None",
       "TypeError: open() argument 'value' must be str, not NoneType"},
      // A lone surrogate has no UTF-8 form; the refusal names the argument like a wrong type.
      {"lone surrogate", &kStr, "'\\udc80'",
       "ValueError: open() argument 'value' must not contain surrogate characters"},
      {"optional str None", &kOptionalStr, "None", "<none>"},
      {"optional str", &kOptionalStr, "'x'", "x"},
      {"optional str refuses int", &kOptionalStr, "3",
       "TypeError: open() argument 'value' must be str or None, not int"},

      {"u64 max", &kU64, "2**64 - 1", "18446744073709551615"},
      {"u64 zero", &kU64, "0", "0"},
      {"u64 negative", &kU64, "-1",
       "OverflowError: open() argument 'value' must be between 0 and 18446744073709551615"},
      {"u64 too large", &kU64, "2**64",
       "OverflowError: open() argument 'value' must be between 0 and 18446744073709551615"},
      {"u64 refuses float", &kU64, "1.0",
       "TypeError: open() argument 'value' must be int, not float"},
      {"optional u64 None", &kOptionalU64, "None", "<none>"},
      {"optional u64", &kOptionalU64, "7", "7"},
      {"optional u64 refuses str", &kOptionalU64, "'7'",
       "TypeError: open() argument 'value' must be int or None, not str"},

      {"bytes", &kBytes, "b'a\\x00b'", std::string("a\0b", 3)},
      {"bytearray", &kBytes, "bytearray(b'ab')", "ab"},
      {"list of ints", &kBytes, "[97, 0, 255]", std::string("a\0\xff", 3)},
      {"tuple of ints", &kBytes, "(97, 98)", "ab"},
      {"bytes refuses str", &kBytes, "'ab'",
       "TypeError: open() argument 'value' must be bytes, bytearray or a sequence of integers, "
       "not str"},
      {"bytes refuses int", &kBytes, "5",
       "TypeError: open() argument 'value' must be bytes, bytearray or a sequence of integers, "
       "not int"},
      {"item above 255", &kBytes, "[256]",
       "ValueError: open() argument 'value' items must be in range(0, 256)"},
      {"negative item", &kBytes, "[-1]",
       "ValueError: open() argument 'value' items must be in range(0, 256)"},
      {"huge item", &kBytes, "[2**70]",
       "ValueError: open() argument 'value' items must be in range(0, 256)"},
      {"non-int item", &kBytes, "['a']",
       "TypeError: open() argument 'value' items must be integers, not str"},
      {"indexable but not iterable", &kBytes,
       "type('S', (), {'__getitem__': lambda s, i: 1, '__len__': lambda s: 1, "
       "'__iter__': None})()",
       "TypeError: open() argument 'value' must be bytes, bytearray or a sequence of integers, "
       "not S"},

      {"path str", &kPath, "'/tmp/a'", "/tmp/a"},
      {"path-like", &kPath, "pathlib.PurePosixPath('/tmp/b')", "/tmp/b"},
      {"path bytes undecoded by the OS", &kPath, "'/tmp/\\udcff'", "/tmp/\xff"},
      {"path with a surrogate that is no escaped byte", &kPath, "'/tmp/\\ud800'",
       "ValueError: open() argument 'value' must not contain surrogate characters"},
      {"path refuses bytes", &kPath, "b'/tmp'",
       "TypeError: open() argument 'value' must be str or os.PathLike, not bytes"},
      {"path refuses int", &kPath, "3",
       "TypeError: open() argument 'value' must be str or os.PathLike, not int"},
      {"path-like giving bytes", &kPath, "type('P', (), {'__fspath__': lambda self: b'/x'})()",
       "TypeError: open() argument 'value' must be str or os.PathLike giving str, not bytes"},
      {"path-like that fails", &kPath, "type('P', (), {'__fspath__': lambda self: 1 / 0})()",
       "ZeroDivisionError: division by zero"},
      {"optional path None", &kOptionalPath, "None", "<none>"},
      {"optional path", &kOptionalPath, "'/x'", "/x"},

      {"instance", &kInt, "3", "3"},
      {"instance of subtype", &kInt, "True", "True"},
      {"instance refuses other type", &kInt, "'3'",
       "TypeError: open() argument 'value' must be int, not str"},
  };
  for (const Case& c : cases) {
    PyRef value = eval(c.value);
    // ASSERT stops the test when a case's expression itself fails to evaluate, so no converter
    // runs on null.
    ASSERT_TRUE(value) << c.name;
    EXPECT_EQ((*c.convert)(value.get()), c.expected) << c.name;
    // Success or refusal, no exception may stay pending after a case; a refusal's exception is
    // consumed by take_error inside render.
    EXPECT_EQ(PyErr_Occurred(), nullptr) << c.name;
  }
}

}  // namespace
}  // namespace burrowkit::python
