// `GrantId`: the 32-byte id of one exact request. No equality of its own: hosts compare
// the `hex` texts.
#include "arguments.hpp"
#include "classes.hpp"
#include "conversions.hpp"
#include "docstring.hpp"
#include "methods.hpp"
#include "permission_objects.hpp"
#include "static_type.hpp"
#include "values.hpp"

namespace burrowkit::python {
namespace {

PyObject* from_hex(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameters<1> parameters{"from_hex", {"value"}, 1};
  auto given = parameters.parse(args, nargs, kwnames);
  if (!given) return nullptr;
  auto text = to_str((*given)[0], parameters[0]);
  if (!text) return nullptr;
  auto id = permissions::GrantId::from_hex(*text);
  // The core's own "invalid grant id", in the class a host catches for store ids.
  if (!id) return raise_error(ExceptionClass::BurrowkitInvalidGrantIdError, id.error().message());
  return new_grant_id(*id).release();
}

PyObject* hex(PyObject* self, PyObject*) {
  return text_object(object_cast<GrantIdObject>(self)->value.to_hex()).release();
}

// The expression that makes an equal id: ids are identities, not secrets.
PyObject* grant_id_repr(PyObject* self) {
  return text_object("GrantId.from_hex('" + object_cast<GrantIdObject>(self)->value.to_hex() + "')")
      .release();
}

PyMethodDef grant_id_methods[] = {
    {"from_hex", fast(from_hex), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     BURROWKIT_SIGNATURE_DOC("from_hex(value)", "Parses a stable hexadecimal grant ID.")},
    {"hex", hex, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("hex($self)", "Returns the canonical lowercase hexadecimal ID.")},
    {nullptr, nullptr, 0, nullptr},
};

StaticType grant_id_class({
    .name = "burrowkit._burrowkit.GrantId",
    .doc = "Stable identity of one exact permission request.",
    .basicsize = sizeof(GrantIdObject),
    .dealloc = dealloc_native_object<GrantIdObject>,
    .methods = grant_id_methods,
    .str = [](PyObject* self) { return hex(self, nullptr); },
    .repr = grant_id_repr,
});

}  // namespace

PyTypeObject* grant_id_type() { return grant_id_class.get(); }

PyRef new_grant_id(const permissions::GrantId& id) {
  return new_native_object<GrantIdObject>(grant_id_type(), id);
}

}  // namespace burrowkit::python
