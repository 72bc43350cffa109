// `PermissionRequest`, `PermissionEscalationRequest` and `LocalIpcEndpoint`: typed,
// non-authoritative descriptions of what a launch needs and of what a relaunch would
// need in addition. Nothing here grants anything or touches a file.
#include <string>
#include <string_view>
#include <utility>

#include "arguments.hpp"
#include "burrowkit/base/quote.hpp"
#include "burrowkit/permissions/capability.hpp"
#include "burrowkit/permissions/enums.hpp"
#include "classes.hpp"
#include "conversions.hpp"
#include "docstring.hpp"
#include "escalation_objects.hpp"
#include "methods.hpp"
#include "permission_objects.hpp"
#include "py_ref.hpp"
#include "static_type.hpp"
#include "values.hpp"

namespace burrowkit::python {
namespace {

using permissions::PermissionRequest;
using permissions::PermissionSet;
using EscalationObject = ClosableObject<EscalationValue>;
using EndpointObject = ValueObject<std::pair<std::string, std::string>>;

// The TypeError text for one wrong item. For example, a launch given an int in argv yields
// "launch() argument 'argv' items must be str, not int".
std::string item_wrong_type(ArgumentName where, std::string_view expected, PyObject* item) {
  std::string message(where.function);
  message += "() argument '";
  message += where.name;
  message += "' items must be ";
  message += expected;
  message += ", not ";
  message += short_type_name(Py_TYPE(item));
  return message;
}

// The items of a sequence argument; a str or bytes is not taken for a sequence of items.
PyResult<PyRef> sequence_items(PyObject* value, ArgumentName where, std::string_view expected) {
  // The message is built before any check because it serves twice: as the direct refusal and as
  // PySequence_Fast's error text.
  std::string message(where.function);
  message += "() argument '";
  message += where.name;
  message += "' must be ";
  message += expected;
  message += " or None, not ";
  message += short_type_name(Py_TYPE(value));
  // A str or bytes is a sequence, but splitting it into characters or ints is never wanted here,
  // so it is refused whole, like any non-sequence.
  if (PyUnicode_Check(value) || PyBytes_Check(value) || !PySequence_Check(value)) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return py_error();
  }
  // The same refusal for an object that indexes but cannot be iterated.
  PyRef items = PyRef::steal(PySequence_Fast(value, message.c_str()));
  // The result is a list or a tuple holding every item. The converters read its items by pointer
  // for as long as this reference lives.
  if (!items) return py_error();
  return items;
}

// ---- LocalIpcEndpoint ----

PyGetSetDef endpoint_getset[] = {
    {"kind",
     [](PyObject* self, void*) {
       // The first string of the pair: "unix_socket" or "windows_named_pipe", as chosen by
       // `request_local_ipc`.
       return text_object(object_cast<EndpointObject>(self)->value.first).release();
     },
     nullptr, "Stable endpoint kind: `unix_socket` or `windows_named_pipe`.", nullptr},
    {"value",
     [](PyObject* self, void*) {
       // The endpoint after its five-byte prefix, possibly empty.
       return text_object(object_cast<EndpointObject>(self)->value.second).release();
     },
     nullptr, "Validated native endpoint value without the transport prefix.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The class has getters and no setters or methods, so an endpoint cannot change after
// `request_local_ipc` creates it.
StaticType endpoint_class({
    .name = "burrowkit._burrowkit.LocalIpcEndpoint",
    .doc = "One typed local-IPC endpoint requested by a preflight plan.",
    .basicsize = sizeof(EndpointObject),
    .dealloc = dealloc_native_object<EndpointObject>,
    .getset = endpoint_getset,
});

// ---- shared by both request classes ----

PyObject* filesystem_list(const PermissionSet& set) {
  // The list is sized up front and its slots are filled in order. If a step fails midway, the
  // PyRef drops the list with its unfilled slots still null, which list deallocation allows.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(set.filesystem.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < set.filesystem.size(); ++i) {
    const auto& capability = set.filesystem[i];
    // The operation label comes from `permissions::to_string`, e.g. "read" or "map-executable".
    PyRef operation = text_object(permissions::to_string(capability.operation));
    if (!operation) return nullptr;
    PyRef path = text_object(capability.path);
    if (!path) return nullptr;
    // PyTuple_Pack takes its own references, so `operation` and `path` are released at the end of
    // each pass. PyList_SET_ITEM then steals the pair's only reference.
    PyObject* pair = PyTuple_Pack(2, operation.get(), path.get());
    if (pair == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return list.release();
}

PyObject* network_list(const PermissionSet& set) {
  // Same pattern as `filesystem_list`. Every network endpoint is listed in stored order, including
  // the "unix:" and "pipe:" ones that `local_ipc` reports separately.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(set.network.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < set.network.size(); ++i) {
    PyRef endpoint = text_object(set.network[i].endpoint);
    if (!endpoint) return nullptr;
    // `release` hands the reference to the slot, which PyList_SET_ITEM steals.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), endpoint.release());
  }
  return list.release();
}

// Shared by both request classes. A failed `serialize` is raised as the permission error built
// from the core's error, and a success becomes a str.
template <class T>
PyObject* json_text(const T& value) {
  auto json = value.serialize();
  if (!json) return permission_error(json.error()).raise();
  return text_object(*json).release();
}

// ---- PermissionRequest ----

template <class F>
PyObject* request_accessor(PyObject* self, F read) {
  // The shared borrow lasts until this function returns, so a `close` from another thread cannot
  // drop the value while `read` runs. A closed request raises the "is closed" error instead.
  auto request = hold<PermissionRequest>(self, ClosedKind::Request);
  if (!request) return nullptr;
  return read(**request);
}

PyObject* request_json(PyObject* self, PyObject*) {
  return request_accessor(self, [](const PermissionRequest& r) { return json_text(r); });
}
PyObject* request_tool_id(PyObject* self, PyObject*) {
  return request_accessor(
      self, [](const PermissionRequest& r) { return text_object(r.tool_id()).release(); });
}
PyObject* request_tool_version(PyObject* self, PyObject*) {
  return request_accessor(
      self, [](const PermissionRequest& r) { return text_object(r.tool_version()).release(); });
}
PyObject* request_platform(PyObject* self, PyObject*) {
  return request_accessor(self, [](const PermissionRequest& r) {
    return text_object(permissions::to_string(r.platform())).release();
  });
}
PyObject* request_digest(PyObject* self, PyObject*) {
  return request_accessor(
      self, [](const PermissionRequest& r) { return text_object(r.digest()).release(); });
}
// Each call creates a new GrantId object, so two calls give distinct objects; hosts compare their
// `hex` texts.
PyObject* request_grant_id(PyObject* self, PyObject*) {
  return request_accessor(
      self, [](const PermissionRequest& r) { return new_grant_id(r.grant_id()).release(); });
}
PyObject* request_filesystem(PyObject* self, PyObject*) {
  return request_accessor(
      self, [](const PermissionRequest& r) { return filesystem_list(r.capabilities()); });
}
PyObject* request_network(PyObject* self, PyObject*) {
  return request_accessor(
      self, [](const PermissionRequest& r) { return network_list(r.capabilities()); });
}

// "unix:" and "pipe:" endpoints, exactly spelled, in stored order; the rest after the
// five bytes is the value, possibly empty ("unix://enabled" gives "//enabled").
PyObject* request_local_ipc(PyObject* self, PyObject*) {
  // The return type is spelled out because one path returns `nullptr` and the other a PyObject*,
  // which would not deduce to one type.
  return request_accessor(self, [](const PermissionRequest& r) -> PyObject* {
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& capability : r.capabilities().network) {
      std::string_view endpoint = capability.endpoint;
      // Both prefixes are exactly five bytes, which is why one `substr(5)` serves both. The match
      // is case-sensitive: "unix:/tmp/s" gives ("unix_socket", "/tmp/s"), while "UNIX:/tmp/s" is
      // skipped.
      const char* kind = endpoint.starts_with("unix:")   ? "unix_socket"
                         : endpoint.starts_with("pipe:") ? "windows_named_pipe"
                                                         : nullptr;
      // Endpoints without either prefix are left out, so this list can be shorter than
      // `network()`.
      if (kind == nullptr) continue;
      PyRef item = new_native_object<EndpointObject>(local_ipc_endpoint_type(), std::string(kind),
                                                     std::string(endpoint.substr(5)));
      // A failed creation or append abandons the partial list, which its PyRef drops, and the set
      // error is passed on.
      if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

// The identity fields and the number of capabilities; a closed request says so rather
// than raising, as `repr` must not fail.
PyObject* request_repr(PyObject* self) {
  // Takes no borrow, only reads the value with the lock held. A closed request gives the fixed
  // text instead of raising.
  const PermissionRequest* request = value_of<PermissionRequest>(self);
  if (request == nullptr) return PyUnicode_FromString("<PermissionRequest (closed)>");
  PyRef tool_id = text_object(request->tool_id());
  PyRef tool_version = text_object(request->tool_version());
  PyRef platform = text_object(permissions::to_string(request->platform()));
  PyRef grant_id = text_object(request->grant_id().to_hex());
  // All four texts are converted before any check. If any one fails, null is returned with that
  // error set and the PyRefs release the rest.
  if (!tool_id || !tool_version || !platform || !grant_id) return nullptr;
  // `%R` applies repr, so the texts appear quoted. A request with two filesystem and no network
  // capabilities shows "filesystem=2 network=0".
  return PyUnicode_FromFormat(
      "<PermissionRequest tool_id=%R tool_version=%R platform=%R grant_id=%R filesystem=%zd "
      "network=%zd>",
      tool_id.get(), tool_version.get(), platform.get(), grant_id.get(),
      static_cast<Py_ssize_t>(request->capabilities().filesystem.size()),
      static_cast<Py_ssize_t>(request->capabilities().network.size()));
}

// Every reader is a no-argument method rather than a property, so each read goes through `hold`
// and fails once the request is closed.
PyMethodDef request_methods[] = {
    {"json", request_json, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("json($self)",
                             "Returns the stable JSON representation used by host adapters.")},
    {"tool_id", request_tool_id, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("tool_id($self)", "Returns the requesting tool identifier.")},
    {"tool_version", request_tool_version, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("tool_version($self)", "Returns the tool version.")},
    {"platform", request_platform, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("platform($self)", "Returns the selected platform.")},
    {"digest", request_digest, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("digest($self)", "Returns the request digest.")},
    {"grant_id", request_grant_id, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("grant_id($self)",
                             "Returns the stable ID used by the persistent grant store.")},
    {"filesystem", request_filesystem, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("filesystem($self)",
                             "Returns filesystem capabilities as `(operation, path)` pairs. "
                             "Operation\nlabels are `read`, `write`, `deny`, and "
                             "`map-executable`.")},
    {"network", request_network, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("network($self)", "Returns requested network endpoints.")},
    {"local_ipc", request_local_ipc, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("local_ipc($self)", "Returns typed local-IPC endpoint declarations.")},
    BURROWKIT_CLOSABLE_METHODS(PermissionRequest,
                               "Releases the request and makes later operations fail closed."),
    {nullptr, nullptr, 0, nullptr},
};

// The class has no getters, so nothing reads the request without the closed check.
StaticType request_class({
    .name = "burrowkit._burrowkit.PermissionRequest",
    .doc = "A structured, non-authoritative permission request for one launch plan.",
    .basicsize = sizeof(RequestObject),
    .dealloc = dealloc_native_object<RequestObject>,
    .methods = request_methods,
    .repr = request_repr,
});

// ---- PermissionEscalationRequest ----

template <class F>
PyObject* escalation_accessor(PyObject* self, F read) {
  // The borrow is taken on the EscalationValue, and the request inside it is read through
  // `escalation_request_of` while the borrow is held.
  auto escalation = hold<EscalationValue>(self, ClosedKind::EscalationRequest);
  if (!escalation) return nullptr;
  return read(escalation_request_of(**escalation));
}

using permissions::PermissionEscalationRequest;

PyObject* escalation_json(PyObject* self, PyObject*) {
  return escalation_accessor(self,
                             [](const PermissionEscalationRequest& e) { return json_text(e); });
}
PyObject* escalation_reason(PyObject* self, PyObject*) {
  return escalation_accessor(
      self, [](const PermissionEscalationRequest& e) { return text_object(e.reason()).release(); });
}
PyObject* escalation_filesystem(PyObject* self, PyObject*) {
  // Only the additional capabilities, what a relaunch would need beyond the launch, not the full
  // set.
  return escalation_accessor(
      self, [](const PermissionEscalationRequest& e) { return filesystem_list(e.additional()); });
}
PyObject* escalation_network(PyObject* self, PyObject*) {
  // Like `network_list` for requests, this includes any local-IPC endpoints among the additions.
  return escalation_accessor(
      self, [](const PermissionEscalationRequest& e) { return network_list(e.additional()); });
}

// Mirrors `request_repr`: no borrow is taken, a closed object gives a fixed text, and otherwise
// only the reason and the counts of additions are shown.
PyObject* escalation_repr(PyObject* self) {
  const EscalationValue* escalation = value_of<EscalationValue>(self);
  if (escalation == nullptr) {
    return PyUnicode_FromString("<PermissionEscalationRequest (closed)>");
  }
  const PermissionEscalationRequest& request = escalation_request_of(*escalation);
  PyRef reason = text_object(request.reason());
  if (!reason) return nullptr;
  return PyUnicode_FromFormat("<PermissionEscalationRequest reason=%R filesystem=%zd network=%zd>",
                              reason.get(),
                              static_cast<Py_ssize_t>(request.additional().filesystem.size()),
                              static_cast<Py_ssize_t>(request.additional().network.size()));
}

// Unlike the request class, no `local_ipc` method is offered here; local-IPC additions appear only
// in `network()`.
PyMethodDef escalation_methods[] = {
    {"json", escalation_json, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("json($self)",
                             "Returns the exact expanded request sent to the trusted host.")},
    {"reason", escalation_reason, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("reason($self)",
                             "Returns the human-readable reason for the requested expansion.")},
    {"filesystem", escalation_filesystem, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("filesystem($self)",
                             "Returns additional filesystem capabilities as `(operation, path)`.")},
    {"network", escalation_network, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("network($self)",
                             "Returns additional network and local-IPC endpoints.")},
    BURROWKIT_CLOSABLE_METHODS(EscalationValue,
                               "Releases the request and makes later operations fail closed."),
    {nullptr, nullptr, 0, nullptr},
};

// The class object is only created when `get()` is first called, by way of the accessor functions
// below.
StaticType escalation_class({
    .name = "burrowkit._burrowkit.PermissionEscalationRequest",
    .doc = "A validated permission expansion that must be approved before relaunch.",
    .basicsize = sizeof(EscalationObject),
    .dealloc = dealloc_native_object<EscalationObject>,
    .methods = escalation_methods,
    .repr = escalation_repr,
});

}  // namespace

// These accessors feed `new_native_object`, which gives back an empty reference when the type it
// is handed is null.
PyTypeObject* permission_request_type() { return request_class.get(); }
PyTypeObject* local_ipc_endpoint_type() { return endpoint_class.get(); }
PyTypeObject* permission_escalation_request_type() { return escalation_class.get(); }

// The request is moved into a closable object, which starts open with a fresh borrow flag.
PyRef new_permission_request(PermissionRequest request) {
  return new_native_object<RequestObject>(permission_request_type(), std::move(request));
}

// The escalation value is moved into its own closable object, which starts open with a fresh
// borrow flag.
PyRef new_escalation_request(EscalationValue escalation) {
  return new_native_object<EscalationObject>(permission_escalation_request_type(),
                                             std::move(escalation));
}

// Only the shape is checked here: each item must be a 2-tuple of str. The operation label is
// passed on unchecked by this function.
PyResult<FilesystemPairs> to_filesystem_pairs(PyObject* value, ArgumentName where) {
  static constexpr std::string_view kItem = "(str, str) tuples";
  auto items = sequence_items(value, where, "a sequence of (str, str) tuples");
  if (!items) return py_error();
  // `item` points into the list or tuple held by `items`, which stays alive until this function
  // returns.
  Py_ssize_t count = PySequence_Fast_GET_SIZE(items->get());
  PyObject** item = PySequence_Fast_ITEMS(items->get());
  FilesystemPairs pairs;
  pairs.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    // The shape is checked before any conversion, so a wrong item gets the "items must be (str,
    // str) tuples" message. Tuple and str subclasses pass these checks.
    if (!PyTuple_Check(item[i]) || PyTuple_GET_SIZE(item[i]) != 2 ||
        !PyUnicode_Check(PyTuple_GET_ITEM(item[i], 0)) ||
        !PyUnicode_Check(PyTuple_GET_ITEM(item[i], 1))) {
      PyErr_SetString(PyExc_TypeError, item_wrong_type(where, kItem, item[i]).c_str());
      return py_error();
    }
    // `to_str` can still fail on a str, and its error is passed on with no partial result.
    auto operation = to_str(PyTuple_GET_ITEM(item[i], 0), where);
    if (!operation) return py_error();
    auto path = to_str(PyTuple_GET_ITEM(item[i], 1), where);
    if (!path) return py_error();
    // Pairs keep sequence order and duplicates. An empty sequence gives an empty vector.
    pairs.emplace_back(std::move(*operation), std::move(*path));
  }
  return pairs;
}

// Also converts launch `argv`, so its messages say "a sequence of str" whichever argument is
// meant.
PyResult<std::vector<std::string>> to_endpoints(PyObject* value, ArgumentName where) {
  auto items = sequence_items(value, where, "a sequence of str");
  if (!items) return py_error();
  Py_ssize_t count = PySequence_Fast_GET_SIZE(items->get());
  PyObject** item = PySequence_Fast_ITEMS(items->get());
  std::vector<std::string> endpoints;
  endpoints.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    // Only str items are accepted. Bytes or path-like objects are refused with the "items must be
    // str" message.
    if (!PyUnicode_Check(item[i])) {
      PyErr_SetString(PyExc_TypeError, item_wrong_type(where, "str", item[i]).c_str());
      return py_error();
    }
    auto endpoint = to_str(item[i], where);
    if (!endpoint) return py_error();
    // Endpoints keep sequence order and duplicates. An empty sequence gives an empty vector.
    endpoints.push_back(std::move(*endpoint));
  }
  return endpoints;
}

}  // namespace burrowkit::python
