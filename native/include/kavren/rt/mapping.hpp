// Reading mappings as Python code does, with the plain dict's own table as the fast path:
//
//   nb::object target = rt::get(result, rt::name<"target">());          // result.get("target")
//   nb::object role = rt::get(entry, rt::name<"role">(), default_role);  // entry.get("role", d)
//   if (nb::object v = rt::get_item(d, key); v.is_valid()) ...           // d[key] or absent
//   nb::object run = rt::global(module_dict, "subprocess").attr("run");   // a module-level name
//
// Every result is an owned reference. A dict subclass or any other mapping has its own `get` (or
// `__contains__`/`__getitem__`) called, so an override is obeyed, and whatever it raises reaches
// the caller.
#pragma once
#include <nanobind/nanobind.h>

#include "cpython.hpp"
#include "names.hpp"

namespace kavren::rt {
namespace nb = nanobind;

// The value a plain dict holds for `key` (owned), or an invalid object when absent.
inline nb::object dict_get(nb::handle dict, nb::handle key) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* v;
  int r = PyDict_GetItemRef(dict.ptr(), key.ptr(), &v);
  if (r < 0) throw nb::python_error();
  return r ? nb::steal(v) : nb::object();
#else
  PyObject* v = PyDict_GetItemWithError(dict.ptr(), key.ptr());
  if (v) return nb::borrow(v);
  if (PyErr_Occurred()) throw nb::python_error();
  return nb::object();
#endif
}

// mapping.get(key, dflt).
inline nb::object get(nb::handle mapping, nb::handle key, nb::handle dflt = Py_None) {
  if (PyDict_CheckExact(mapping.ptr())) {
    nb::object v = dict_get(mapping, key);
    return v.is_valid() ? v : nb::borrow(dflt);
  }
  if (dflt.ptr() == Py_None) return call_method(mapping, name<"get">(), key);
  return call_method(mapping, name<"get">(), key, dflt);
}

// mapping[key] when `key in mapping`, else an invalid object: for registries that may be any
// Mapping, where absence is an answer rather than an error.
inline nb::object get_item(nb::handle mapping, nb::handle key) {
  if (PyDict_CheckExact(mapping.ptr())) return dict_get(mapping, key);
  int known = PySequence_Contains(mapping.ptr(), key.ptr());
  if (known < 0) throw nb::python_error();
  if (!known) return nb::object();
  PyObject* v = PyObject_GetItem(mapping.ptr(), key.ptr());
  if (!v) throw nb::python_error();
  return nb::steal(v);
}

// A module-level name as the module's own code reads it: from its namespace at the moment of use,
// so that whoever replaces it there is obeyed. NameError, as Python gives, when it is gone.
inline nb::object global(nb::handle module_dict, nb::handle name) {
  nb::object v = dict_get(module_dict, name);
  if (v.is_valid()) return v;
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
  throw nb::python_error();
}

inline nb::object global(nb::handle module_dict, const char* name) { return global(module_dict, intern(name)); }

}  // namespace kavren::rt
