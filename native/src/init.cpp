#include "internal.hpp"

namespace kavren::rt {

namespace detail {

Types& types() {
  static Types t;
  return t;
}

PyObject* intern_kept(const char* text) {
  PyObject* o = PyUnicode_InternFromString(text);
  if (!o) throw nb::python_error();
  return o;  // the reference is kept for the life of the process
}

namespace {

// Like nanobind's own internals: one capsule per interpreter, in the interpreter's state
// dictionary, under a key that names the layout version.
#define KAVREN_TYPES_KEY_(abi) "__kavren_runtime_types_v" #abi "__"
#define KAVREN_TYPES_KEY(abi) KAVREN_TYPES_KEY_(abi)
constexpr const char* kKey = KAVREN_TYPES_KEY(3);
static_assert(kTypesAbi == 3, "update the capsule key with the layout version");

PyObject* state_dict() {
  PyObject* d = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (!d) raise(PyExc_SystemError, "the interpreter has no state dictionary");
  return d;
}

bool adopt_shared() {
  PyObject* key = PyUnicode_FromString(kKey);
  if (!key) raise_current();
  PyObject* found = PyDict_GetItemWithError(state_dict(), key);  // borrowed; the dict keeps it
  Py_DECREF(key);
  if (!found) {
    if (PyErr_Occurred()) raise_current();
    return false;
  }
  auto* shared = static_cast<Types*>(PyCapsule_GetPointer(found, kKey));
  if (!shared) raise_current();
  if (shared->abi != kTypesAbi || shared->size != sizeof(Types))
    raise(PyExc_ImportError, "kavren modules built against different runtime layouts");
  types() = *shared;
  return true;
}

void publish() {
  auto* shared = new Types(types());
  PyObject* capsule = PyCapsule_New(shared, kKey, [](PyObject* c) {
    delete static_cast<Types*>(PyCapsule_GetPointer(c, kKey));
  });
  if (!capsule) {
    delete shared;
    raise_current();
  }
  int r = PyDict_SetItemString(state_dict(), kKey, capsule);
  Py_DECREF(capsule);
  if (r < 0) raise_current();
}

}  // namespace
}  // namespace detail

void init(nb::module_&) {
  if (detail::types().function) return;
  if (detail::adopt_shared()) return;
  detail::init_function_type();
  detail::init_coroutine_types();
  detail::publish();
}

}  // namespace kavren::rt
