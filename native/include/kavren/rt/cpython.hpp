// Every use of CPython's private API or struct layouts, in one place, each beside a public-API
// path. KAVREN_CPYTHON_INTERNALS picks the private path on the interpreter versions it was checked
// against; any other version (or -DKAVREN_PUBLIC_API_ONLY) builds the public path, so a new
// interpreter needs this one file read, not the whole runtime.
//
//   PyObject* d = rt::py::type_lookup(Py_TYPE(o), name);   // borrowed or null, never raises
//   nb::object v = rt::py::own_dict_get(o, name);           // instance __dict__ entry or invalid
//   PyObject* r = rt::py::dict_new_presized(7);
//   bool same = rt::py::str_equal(a, b);                    // exact str objects only
#pragma once
#include <Python.h>

#include <cstring>

#include <nanobind/nanobind.h>

#if PY_VERSION_HEX < 0x030A0000
static inline PyObject* Py_NewRef(PyObject* o) {
  Py_INCREF(o);
  return o;
}
static inline PyObject* Py_XNewRef(PyObject* o) {
  Py_XINCREF(o);
  return o;
}
#endif

#if !defined(KAVREN_PUBLIC_API_ONLY) && PY_VERSION_HEX >= 0x03090000 && PY_VERSION_HEX < 0x030E0000
#define KAVREN_CPYTHON_INTERNALS 1
#else
#define KAVREN_CPYTHON_INTERNALS 0
#endif

namespace kavren::rt::py {
namespace nb = nanobind;

// An attribute found on the type's MRO without running descriptors: borrowed, or null (no error
// set) when absent.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) noexcept {
#if KAVREN_CPYTHON_INTERNALS
  return _PyType_Lookup(type, name);
#else
  PyObject* mro = type->tp_mro;
  if (!mro) return nullptr;
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyObject* found = nullptr;
  for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(mro); i < n && !found; ++i) {
    PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
    if (dict) found = PyDict_GetItemWithError(dict, name);
    if (!found) PyErr_Clear();
  }
  PyErr_Restore(t, v, tb);
  return found;  // held by the type's dictionary, as _PyType_Lookup's result is
#endif
}

// obj.__dict__[name] when the object has an instance dictionary holding it: an owned reference,
// or an invalid object when absent. Raises what the lookup raised.
inline nb::object own_dict_get(PyObject* obj, PyObject* name) {
#if KAVREN_CPYTHON_INTERNALS
  PyObject** dict = _PyObject_GetDictPtr(obj);
  if (!dict || !*dict) return nb::object();
  PyObject* v = PyDict_GetItemWithError(*dict, name);
  if (v) return nb::borrow(v);
#else
  if (Py_TYPE(obj)->tp_dictoffset == 0) return nb::object();
  PyObject* dict = PyObject_GenericGetDict(obj, nullptr);
  if (!dict) throw nb::python_error();
  PyObject* v = PyDict_GetItemWithError(dict, name);
  nb::object out = v ? nb::borrow(v) : nb::object();
  Py_DECREF(dict);
  if (v) return out;
#endif
  if (PyErr_Occurred()) throw nb::python_error();
  return nb::object();
}

// A new dict sized for `n` entries. New reference, or null with the error set.
inline PyObject* dict_new_presized(Py_ssize_t n) {
#if KAVREN_CPYTHON_INTERNALS
  return n > 5 ? _PyDict_NewPresized(n) : PyDict_New();
#else
  (void)n;
  return PyDict_New();
#endif
}

// Whether two exact str objects hold the same text. Equal texts share length and width, so the
// characters are compared only then.
inline bool str_equal(PyObject* x, PyObject* y) noexcept {
  if (x == y) return true;
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(x) < 0 || PyUnicode_READY(y) < 0) {
    PyErr_Clear();
    return PyUnicode_Compare(x, y) == 0;
  }
#endif
#if KAVREN_CPYTHON_INTERNALS
  Py_ssize_t n = PyUnicode_GET_LENGTH(x);
  if (n != PyUnicode_GET_LENGTH(y) || PyUnicode_KIND(x) != PyUnicode_KIND(y)) return false;
  return std::memcmp(PyUnicode_DATA(x), PyUnicode_DATA(y), static_cast<std::size_t>(n) * PyUnicode_KIND(x)) == 0;
#else
  int r = PyUnicode_Compare(x, y);
  if (r == -1 && PyErr_Occurred()) PyErr_Clear();
  return r == 0;
#endif
}

// Readies a str for the PyUnicode_* accessors: only interpreters before 3.12 keep unready texts.
inline int str_ready(PyObject* s) noexcept {
#if PY_VERSION_HEX < 0x030C0000
  return PyUnicode_READY(s);
#else
  (void)s;
  return 0;
#endif
}

// A code object's co_flags; -1 with the error set on failure.
inline int code_flags(PyObject* code) {
#if KAVREN_CPYTHON_INTERNALS
  if (PyCode_Check(code)) return reinterpret_cast<PyCodeObject*>(code)->co_flags;
#endif
  PyObject* f = PyObject_GetAttrString(code, "co_flags");
  if (!f) return -1;
  long v = PyLong_AsLong(f);
  Py_DECREF(f);
  return v == -1 && PyErr_Occurred() ? -1 : static_cast<int>(v);
}

// StopIteration's value (new reference; None when it has none), or null with an error set.
inline PyObject* stop_iteration_value(PyObject* exc) {
#if KAVREN_CPYTHON_INTERNALS
  if (PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(PyExc_StopIteration))) {
    PyObject* v = reinterpret_cast<PyStopIterationObject*>(exc)->value;
    return Py_NewRef(v ? v : Py_None);
  }
  return Py_NewRef(Py_None);
#else
  PyObject* v = PyObject_GetAttrString(exc, "value");
  if (!v && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return Py_NewRef(Py_None);
  }
  return v;
#endif
}

// Sends `value` into an iterator as `yield from` does: 1 with *out yielded, 0 with *out returned,
// -1 with the error set.
inline int iter_send(PyObject* it, PyObject* value, PyObject** out) {
#if PY_VERSION_HEX >= 0x030A0000
  switch (PyIter_Send(it, value, out)) {
    case PYGEN_NEXT: return 1;
    case PYGEN_RETURN: return 0;
    default: return -1;
  }
#else
  PyObject* r;
#if KAVREN_CPYTHON_INTERNALS
  if (PyGen_CheckExact(it) || PyCoro_CheckExact(it))
    r = _PyGen_Send(reinterpret_cast<PyGenObject*>(it), value);
  else
#endif
  if (value == Py_None && Py_TYPE(it)->tp_iternext)
    r = Py_TYPE(it)->tp_iternext(it);
  else
    r = PyObject_CallMethod(it, "send", "O", value);
  if (r) {
    *out = r;
    return 1;
  }
  if (!PyErr_Occurred()) {
    *out = Py_NewRef(Py_None);
    return 0;
  }
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return -1;
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  PyObject* result = v ? stop_iteration_value(v) : Py_NewRef(Py_None);
  Py_XDECREF(t);
  Py_XDECREF(v);
  Py_XDECREF(tb);
  if (!result) return -1;
  *out = result;
  return 0;
#endif
}

// obj.<name> when it exists: 1 with *out set (new reference), 0 with *out null and no error when
// the attribute is missing, -1 with the error set.
inline int get_optional_attr(PyObject* obj, PyObject* name, PyObject** out) {
#if PY_VERSION_HEX >= 0x030D0000
  return PyObject_GetOptionalAttr(obj, name, out);
#elif KAVREN_CPYTHON_INTERNALS
  return _PyObject_LookupAttr(obj, name, out);
#else
  *out = PyObject_GetAttr(obj, name);
  if (*out) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
#endif
}

// A special method as `with`/`await` find it: looked up on the type and bound to the object. An
// owned reference, or an invalid object (no error set) when the type has none.
inline nb::object lookup_special(PyObject* obj, PyObject* name) {
  PyObject* d = type_lookup(Py_TYPE(obj), name);
  if (!d) return nb::object();
  Py_INCREF(d);
  descrgetfunc get = Py_TYPE(d)->tp_descr_get;
  if (!get) return nb::steal(d);
  PyObject* bound = get(d, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj)));
  Py_DECREF(d);
  if (!bound) throw nb::python_error();
  return nb::steal(bound);
}

}  // namespace kavren::rt::py
