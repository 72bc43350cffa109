// One-time readying of the module's class type objects.
#include "static_type.hpp"

namespace burrowkit::python {

PyTypeObject* StaticType::get() {
  return cell_.get_or_create([this]() -> PyTypeObject* {
    // Static type objects are never freed, so they start with one reference of their own.
    object_.ob_base.ob_base.ob_refcnt = 1;
    object_.tp_name = spec_.name;
    object_.tp_doc = spec_.doc;
    object_.tp_basicsize = spec_.basicsize;
    object_.tp_dealloc = spec_.dealloc;
    object_.tp_methods = spec_.methods;
    object_.tp_getset = spec_.getset;
    object_.tp_str = spec_.str;
    object_.tp_repr = spec_.repr;
    object_.tp_new = spec_.constructor;
    object_.tp_flags = Py_TPFLAGS_DEFAULT;
    if (spec_.constructor == nullptr) object_.tp_flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    if (PyType_Ready(&object_) < 0) return nullptr;
    return &object_;
  });
}

}  // namespace burrowkit::python
