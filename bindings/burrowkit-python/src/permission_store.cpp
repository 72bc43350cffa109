// `PermissionStore` and the values of its listings: `GrantPageCursor`, `GrantSummary`,
// `GrantPage` and `RevokeResult`. Every file operation runs without the interpreter lock
// on copies of the native values; the store object itself keeps only its path and a
// shared reference to the core store, which locks the file anew for every operation.
#include <cerrno>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "burrowkit/base/os_error.hpp"
#include "burrowkit/permissions/store.hpp"
#include "classes.hpp"
#include "conversions.hpp"
#include "docstring.hpp"
#include "gil.hpp"
#include "methods.hpp"
#include "permission_objects.hpp"
#include "static_type.hpp"
#include "values.hpp"

namespace burrowkit::python {
namespace {

using permissions::GrantPageCursor;
using permissions::GrantSummary;
using CursorObject = ValueObject<GrantPageCursor>;
using SummaryObject = ValueObject<GrantSummary>;
using PageObject = ValueObject<permissions::GrantPage>;
using RevokeResultObject = ValueObject<permissions::RevokeOutcome>;

// Until closed, the core store, shared with the calls in flight; the path as given stays
// readable after close.
using StoreValue = std::shared_ptr<const permissions::PermissionStore>;
// new_native_object does not construct path: open_store placement-constructs it and dealloc_store
// destroys it, so it lives outside the closable value and survives close.
struct StoreObject : ClosableObject<StoreValue> {
  std::string path;
};

// path is destroyed by hand before the shared native teardown frees the object's memory. This
// relies on open_store constructing path right after creation, with no failing step in between.
void dealloc_store(PyObject* object) {
  object_cast<StoreObject>(object)->path.~basic_string();
  dealloc_native_object<StoreObject>(object);
}

// Only a LockFailed error whose source is an OsError carrying EINTR counts as interrupted. Any
// other kind, a missing source or another errno returns false.
bool interrupted_lock(const permissions::StoreError& error) {
  if (error.kind() != permissions::StoreError::Kind::LockFailed) return false;
  const auto* cause = dynamic_cast<const base::OsError*>(error.source().get());
  return cause != nullptr && cause->code() == EINTR;
}

// A store call without the interpreter lock. A signal ends the wait for the store's lock,
// and the interpreter's handlers then run: a handler that raises (KeyboardInterrupt) ends
// the call with its exception. When none raises, the call starts over: an operation that
// failed to take the lock has neither read nor changed the store file.
template <class F>
std::invoke_result_t<F&> run_store_call(F&& operation) {
  // The loop ends on success, on any error other than an interrupted lock, or when
  // PyErr_CheckSignals reports that a handler raised. Only an interrupted lock with no raising
  // handler repeats the same operation.
  for (;;) {
    auto result = without_gil(operation);
    if (result || !interrupted_lock(result.error()) || PyErr_CheckSignals() != 0) return result;
  }
}

// The handler's exception, already set, stands for the interrupted lock.
PyObject* raise(const permissions::StoreError& error) {
  // run_store_call hands back an interrupted-lock error only after PyErr_CheckSignals returned
  // nonzero, so the pending exception is kept and not replaced by a store error.
  if (interrupted_lock(error) && PyErr_Occurred() != nullptr) return nullptr;
  return store_error(error).raise();
}

// ---- GrantPageCursor ----

PyObject* cursor_token(PyObject* self, PyObject*) {
  // Each call builds a new str from the cursor's token text.
  return text_object(object_cast<CursorObject>(self)->value.to_token()).release();
}

PyObject* cursor_from_token(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameters<1> parameters{"from_token", {"value"}, 1};
  auto given = parameters.parse(args, nargs, kwnames);
  if (!given) return nullptr;
  auto text = to_str((*given)[0], parameters[0]);
  if (!text) return nullptr;
  // A malformed token fails here, before any store is touched, and is reported with the store's
  // exception type.
  auto cursor = GrantPageCursor::from_token(*text);
  if (!cursor) return store_error(cursor.error()).raise();
  // The new object gets its own copy of the parsed cursor.
  return new_native_object<CursorObject>(grant_page_cursor_type(), *cursor).release();
}

// from_token is registered with METH_STATIC, so it is called on the class and its first argument
// is unused.
PyMethodDef cursor_methods[] = {
    {"token", cursor_token, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("token($self)", "Returns the opaque cursor token.")},
    {"from_token", fast(cursor_from_token), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     BURROWKIT_SIGNATURE_DOC("from_token(value)",
                             "Parses a cursor token returned by a previous page.")},
    {nullptr, nullptr, 0, nullptr},
};

StaticType cursor_class({
    .name = "burrowkit._burrowkit.GrantPageCursor",
    .doc = "Opaque cursor for one permission-store snapshot.",
    .basicsize = sizeof(CursorObject),
    .dealloc = dealloc_native_object<CursorObject>,
    .methods = cursor_methods,
});

// ---- GrantSummary ----

const GrantSummary& summary(PyObject* self) { return object_cast<SummaryObject>(self)->value; }

// Every getter builds a fresh Python object from the stored summary on each access. The setter
// slots are null, so the attributes are read-only.
PyGetSetDef summary_getset[] = {
    {"id", [](PyObject* self, void*) { return new_grant_id(summary(self).id).release(); }, nullptr,
     "Stable grant ID.", nullptr},
    {"tool_id", [](PyObject* self, void*) { return text_object(summary(self).tool_id).release(); },
     nullptr, "Tool identifier.", nullptr},
    {"tool_version",
     [](PyObject* self, void*) { return text_object(summary(self).tool_version).release(); },
     nullptr, "Tool version.", nullptr},
    {"platform",
     [](PyObject* self, void*) {
       // platform and scope are native enumerations converted to text through
       // permissions::to_string.
       return text_object(permissions::to_string(summary(self).platform)).release();
     },
     nullptr, "Target platform.", nullptr},
    {"architecture",
     [](PyObject* self, void*) { return text_object(summary(self).architecture).release(); },
     nullptr, "Target architecture.", nullptr},
    {"scope",
     [](PyObject* self, void*) {
       return text_object(permissions::to_string(summary(self).scope)).release();
     },
     nullptr, "Grant scope.", nullptr},
    {"issued_at",
     [](PyObject* self, void*) { return PyLong_FromUnsignedLongLong(summary(self).issued_at); },
     nullptr, "Issuance timestamp.", nullptr},
    {"expires_at",
     [](PyObject* self, void*) { return optional_u64_object(summary(self).expires_at).release(); },
     nullptr, "Optional expiration timestamp.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

StaticType summary_class({
    .name = "burrowkit._burrowkit.GrantSummary",
    .doc = "Safe metadata for one persistent permission grant.",
    .basicsize = sizeof(SummaryObject),
    .dealloc = dealloc_native_object<SummaryObject>,
    .getset = summary_getset,
});

// ---- GrantPage ----

PyObject* page_entries(PyObject* self, void*) {
  // Each read of entries builds a new list of new GrantSummary objects, each holding a copy of one
  // entry, so two reads never share objects.
  const auto& entries = object_cast<PageObject>(self)->value.entries;
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(entries.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    PyRef entry = new_native_object<SummaryObject>(grant_summary_type(), entries[i]);
    // If one summary cannot be created, PyRef drops the list together with the items already
    // placed in it.
    if (!entry) return nullptr;
    // PyList_SET_ITEM steals the reference and performs no check. Slot i is in range and still
    // empty because the list was created with entries.size() slots.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), entry.release());
  }
  return list.release();
}

PyObject* page_next_cursor(PyObject* self, void*) {
  const auto& next = object_cast<PageObject>(self)->value.next_cursor;
  // A page with no next cursor is the last one, and it yields None.
  if (!next) Py_RETURN_NONE;
  return new_native_object<CursorObject>(grant_page_cursor_type(), *next).release();
}

PyGetSetDef page_getset[] = {
    {"entries", page_entries, nullptr, "Page entries.", nullptr},
    {"next_cursor", page_next_cursor, nullptr, "Cursor for the next page, if any.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

StaticType page_class({
    .name = "burrowkit._burrowkit.GrantPage",
    .doc = "One bounded page of persistent-grant metadata.",
    .basicsize = sizeof(PageObject),
    .dealloc = dealloc_native_object<PageObject>,
    .getset = page_getset,
});

// ---- RevokeResult ----

PyObject* revoke_value(PyObject* self, PyObject*) {
  bool revoked =
      object_cast<RevokeResultObject>(self)->value == permissions::RevokeOutcome::Revoked;
  // Any outcome other than Revoked is reported as not-found.
  return text_object(revoked ? "revoked" : "not-found").release();
}

PyMethodDef revoke_result_methods[] = {
    {"value", revoke_value, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("value($self)", "Returns `revoked` or `not-found`.")},
    {nullptr, nullptr, 0, nullptr},
};

// str() of a RevokeResult returns the same text as value().
StaticType revoke_result_class({
    .name = "burrowkit._burrowkit.RevokeResult",
    .doc = "Result of removing one persistent grant.",
    .basicsize = sizeof(RevokeResultObject),
    .dealloc = dealloc_native_object<RevokeResultObject>,
    .methods = revoke_result_methods,
    .str = [](PyObject* self) { return revoke_value(self, nullptr); },
});

// ---- PermissionStore ----

PyObject* open_store(PyTypeObject* type, PyObject* path_argument, ArgumentName where) {
  // A relative path is refused with a store error before the core store is asked to open anything.
  auto path = to_path(path_argument, where);
  if (!path) return nullptr;
  if (!path->starts_with('/')) {
    return store_error(permissions::StoreError::path_not_absolute(*path)).raise();
  }
  // The path is captured by reference and still owned here, so it can be moved into the object
  // afterwards.
  auto store = without_gil([&path] { return permissions::PermissionStore::open(*path); });
  if (!store) return store_error(store.error()).raise();
  // The core store is moved behind a shared pointer to const, so calls in flight can keep it alive
  // and only use it read-only.
  PyRef object = new_native_object<StoreObject>(
      type, std::make_shared<const permissions::PermissionStore>(std::move(*store)));
  if (!object) return nullptr;
  // Placement-new is required because the path field's memory is raw until this line, and
  // dealloc_store destroys it unconditionally.
  new (&object_cast<StoreObject>(object.get())->path) std::string(std::move(*path));
  return object.release();
}

PyObject* new_store(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The constructor passes the type it was called on, so subclasses get instances of their own
  // type. The static open always builds a plain PermissionStore.
  static constexpr Parameters<1> parameters{"PermissionStore", {"path"}, 1};
  auto given = parameters.parse_call(args, kwargs);
  if (!given) return nullptr;
  return open_store(type, (*given)[0], parameters[0]);
}

PyObject* store_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameters<1> parameters{"open", {"path"}, 1};
  auto given = parameters.parse(args, nargs, kwnames);
  if (!given) return nullptr;
  return open_store(permission_store_type(), (*given)[0], parameters[0]);
}

PyObject* store_path(PyObject* self, PyObject*) {
  // The path stays readable after close: only the core store is dropped.
  return path_object(object_cast<StoreObject>(self)->path).release();
}

// The frame every file operation shares: the store held (shared borrow, not closed),
// its core store taken by reference so that a later close does not pull it away.
PyResult<std::pair<Held<StoreValue>, std::shared_ptr<const permissions::PermissionStore>>>
hold_store(PyObject* self) {
  // A closed store fails here with the store's closed error. On success the Held value stays in
  // the pair so the borrow lasts for the whole operation.
  auto held = hold<StoreValue>(self, ClosedKind::Store);
  if (!held) return py_error();
  // Copying the shared pointer keeps the core store alive even if close runs while the lock is
  // released.
  auto store = **held;
  return std::pair{std::move(*held), std::move(store)};
}

PyObject* store_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameters<1> parameters{"get", {"request"}, 1};
  auto given = parameters.parse(args, nargs, kwnames);
  if (!given) return nullptr;
  // Failures are reported in this order: wrong type, failed borrow of the request, closed store,
  // closed request.
  auto request_object = to_instance((*given)[0], permission_request_type(), parameters[0]);
  if (!request_object) return nullptr;
  auto request_borrow = borrow<permissions::PermissionRequest>(*request_object);
  if (!request_borrow) return nullptr;
  auto store = hold_store(self);
  if (!store) return nullptr;
  auto request = hold<permissions::PermissionRequest>(*request_object, ClosedKind::Request);
  if (!request) return nullptr;

  // The request is copied while the interpreter lock is held, so the store call without the lock
  // never reads the Python object.
  permissions::PermissionRequest copy = **request;
  auto found = run_store_call([&] { return store->second->get(copy); });
  if (!found) return raise(found.error());
  // An empty result means no matching grant is stored, and it yields None.
  if (!*found) Py_RETURN_NONE;
  return new_permission_grant(std::move(**found)).release();
}

PyObject* store_put(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameters<2> parameters{"put", {"grant", "request"}, 2};
  auto given = parameters.parse(args, nargs, kwnames);
  if (!given) return nullptr;
  auto grant_object = to_instance((*given)[0], permission_grant_type(), parameters[0]);
  if (!grant_object) return nullptr;
  auto request_object = to_instance((*given)[1], permission_request_type(), parameters[1]);
  if (!request_object) return nullptr;
  auto grant_borrow = borrow<permissions::PermissionGrant>(*grant_object);
  if (!grant_borrow) return nullptr;
  auto request_borrow = borrow<permissions::PermissionRequest>(*request_object);
  if (!request_borrow) return nullptr;
  auto store = hold_store(self);
  if (!store) return nullptr;
  // The grant's closed state is reported before the request's.
  auto grant = hold<permissions::PermissionGrant>(*grant_object, ClosedKind::Grant);
  if (!grant) return nullptr;
  auto request = hold<permissions::PermissionRequest>(*request_object, ClosedKind::Request);
  if (!request) return nullptr;

  // Both values are copied before the lock is released, for the same reason as in get.
  permissions::PermissionGrant grant_copy = **grant;
  permissions::PermissionRequest request_copy = **request;
  auto stored = run_store_call([&] { return store->second->put(grant_copy, request_copy); });
  if (!stored) return raise(stored.error());
  Py_RETURN_NONE;
}

PyObject* store_list_page(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  static constexpr Parameters<2> parameters{"list_page", {"page_size", "cursor"}, 0};
  auto given = parameters.parse(args, nargs, kwnames);
  if (!given) return nullptr;
  // 50 applies only when page_size is omitted. A passed None goes through to_u64, while the cursor
  // treats an absent value as "start from the first page".
  std::uint64_t page_size = 50;
  if ((*given)[0] != nullptr) {
    auto size = to_u64((*given)[0], parameters[0]);
    if (!size) return nullptr;
    page_size = *size;
  }
  std::optional<GrantPageCursor> cursor;
  if (!is_absent((*given)[1])) {
    auto cursor_object = to_instance((*given)[1], grant_page_cursor_type(), parameters[1]);
    if (!cursor_object) return nullptr;
    // The cursor value is copied out of its object, so the Python cursor can be reused for another
    // call.
    cursor = object_cast<CursorObject>(*cursor_object)->value;
  }
  auto store = hold_store(self);
  if (!store) return nullptr;

  // create checks the size and cursor before any file access. Its error is raised directly, since
  // no lock wait was involved.
  auto request = permissions::GrantPageRequest::create(page_size, std::move(cursor));
  if (!request) return store_error(request.error()).raise();
  auto page = run_store_call([&] { return store->second->list_page(*request); });
  if (!page) return raise(page.error());
  return new_native_object<PageObject>(grant_page_type(), std::move(*page)).release();
}

PyObject* store_revoke(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameters<1> parameters{"revoke", {"id"}, 1};
  auto given = parameters.parse(args, nargs, kwnames);
  if (!given) return nullptr;
  auto id_object = to_instance((*given)[0], grant_id_type(), parameters[0]);
  if (!id_object) return nullptr;
  // The id is copied while the lock is held, before the store call runs without it.
  permissions::GrantId id = object_cast<GrantIdObject>(*id_object)->value;
  auto store = hold_store(self);
  if (!store) return nullptr;

  auto outcome = run_store_call([&] { return store->second->revoke(id); });
  if (!outcome) return raise(outcome.error());
  // The outcome is wrapped in a RevokeResult, whose value() reads revoked or not-found.
  return new_native_object<RevokeResultObject>(revoke_result_type(), *outcome).release();
}

PyObject* store_revoke_all(PyObject* self, PyObject*) {
  auto store = hold_store(self);
  if (!store) return nullptr;
  // Only the failure of revoke_all matters here; on success the result carries nothing that is
  // passed back.
  auto revoked = run_store_call([&] { return store->second->revoke_all(); });
  if (!revoked) return raise(revoked.error());
  Py_RETURN_NONE;
}

// path is the one method that works after close. Every file operation goes through hold_store and
// fails once the store is closed.
PyMethodDef store_methods[] = {
    {"open", fast(store_open), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     BURROWKIT_SIGNATURE_DOC("open(path)",
                             "Opens a host-owned permission store at an absolute path.")},
    {"path", store_path, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("path($self)", "Returns the configured store path.")},
    {"get", fast(store_get), METH_FASTCALL | METH_KEYWORDS,
     BURROWKIT_SIGNATURE_DOC("get($self, request)",
                             "Returns a valid persisted grant for the exact request, if present.")},
    {"put", fast(store_put), METH_FASTCALL | METH_KEYWORDS,
     BURROWKIT_SIGNATURE_DOC("put($self, grant, request)",
                             "Persists a persistent grant after validating it against the "
                             "request.")},
    {"list_page", fast(store_list_page), METH_FASTCALL | METH_KEYWORDS,
     BURROWKIT_SIGNATURE_DOC("list_page($self, page_size=50, cursor=None)",
                             "Lists one bounded page of safe persistent-grant summaries.")},
    {"revoke", fast(store_revoke), METH_FASTCALL | METH_KEYWORDS,
     BURROWKIT_SIGNATURE_DOC("revoke($self, id)",
                             "Revokes one persistent grant for future launches.")},
    {"revoke_all", store_revoke_all, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("revoke_all($self)",
                             "Revokes all persistent grants while retaining the store file.")},
    BURROWKIT_CLOSABLE_METHODS(StoreValue,
                               "Releases the store and makes later operations fail closed."),
    {nullptr, nullptr, 0, nullptr},
};

// dealloc_store is needed instead of the generic teardown because of the separately constructed
// path field.
StaticType store_class({
    .name = "burrowkit._burrowkit.PermissionStore",
    .doc = BURROWKIT_SIGNATURE_DOC("PermissionStore(path)",
                                   "Host-owned persistent permission grant store."),
    .basicsize = sizeof(StoreObject),
    .dealloc = dealloc_store,
    .methods = store_methods,
    .constructor = new_store,
});

}  // namespace

// The type objects live in this file's anonymous namespace, and other files reach them only
// through these accessors.
PyTypeObject* grant_page_cursor_type() { return cursor_class.get(); }
PyTypeObject* grant_summary_type() { return summary_class.get(); }
PyTypeObject* grant_page_type() { return page_class.get(); }
PyTypeObject* revoke_result_type() { return revoke_result_class.get(); }
PyTypeObject* permission_store_type() { return store_class.get(); }

}  // namespace burrowkit::python
