// What the oldest supported interpreter (3.9) lacks of the C API used here.
#pragma once
#include <Python.h>

#if PY_VERSION_HEX < 0x030A0000
static inline PyObject* Py_NewRef(PyObject* o) {
  Py_INCREF(o);
  return o;
}
#endif
