/*
 * Runs an asynchronous context manager from C++. Construction looks up both protocol methods
 * before either is called, enter() calls the first, and exit() calls the second with the error's
 * type, value and traceback, or with three Nones. Both calls hand back an awaitable that has yet
 * to be awaited. The one from exit() carries a pointer to the caller's error slot, which
 * await_resume() later empties by swallowing or rethrowing the error, so that slot must outlive
 * the await.
 */
#include <kavren/rt/async_with.hpp>

#include "internal.hpp"

namespace kavren::rt {
namespace {

// From 3.11 on this raises TypeError with the manager's type name; before that, AttributeError
// with the bare method name.
[[noreturn]] KAVREN_COLD void no_protocol(PyObject* manager, const char* method, bool exit_missing) {
#if PY_VERSION_HEX >= 0x030B0000
  (void)method;
  PyErr_Format(PyExc_TypeError,
               exit_missing ? "'%.200s' object does not support the asynchronous context manager protocol "
                              "(missed __aexit__ method)"
                            : "'%.200s' object does not support the asynchronous context manager protocol",
               Py_TYPE(manager)->tp_name);
#else
  (void)manager;
  (void)method;
  (void)exit_missing;
  PyErr_SetString(PyExc_AttributeError, method);
#endif
  throw nb::python_error();
}

// Sets `earlier` as the __context__ of the error now raised, unless that error is `earlier` itself.
void chain(nb::python_error& now, const nb::python_error& earlier) {
  nb::object a = error_value(now), b = error_value(earlier);
  if (a.is_valid() && b.is_valid() && !a.is(b) && PyExceptionInstance_Check(a.ptr())) {
    PyObject* ctx = PyException_GetContext(a.ptr());
    // An existing context is kept. PyException_SetContext steals its argument, hence the
    // release().
    if (!ctx) PyException_SetContext(a.ptr(), b.release().ptr());
    Py_XDECREF(ctx);
  }
}

}  // namespace

AsyncWith::AsyncWith(nb::handle manager) {
  enter_ = py::lookup_special(manager.ptr(), name<"__aenter__">().ptr());
  if (!enter_.is_valid()) no_protocol(manager.ptr(), "__aenter__", false);
  exit_ = py::lookup_special(manager.ptr(), name<"__aexit__">().ptr());
  if (!exit_.is_valid()) no_protocol(manager.ptr(), "__aexit__", true);
}

nb::object AsyncWith::enter() {
  PyObject* r = PyObject_CallNoArgs(enter_.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

AsyncExit AsyncWith::exit(std::optional<nb::python_error>& error) {
  PyObject* r;
  if (error) {
    nb::object value = error_value(*error);
    nb::object tb = error->traceback();
    PyObject* args[] = {reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), value.ptr(),
                        tb.is_valid() ? tb.ptr() : Py_None};
    r = PyObject_Vectorcall(exit_.ptr(), args, 3, nullptr);
  } else {
    PyObject* args[] = {Py_None, Py_None, Py_None};
    r = PyObject_Vectorcall(exit_.ptr(), args, 3, nullptr);
  }
  if (!r) {
    nb::python_error now;
    if (error) chain(now, *error);
    throw now;
  }
  return AsyncExit{nb::steal(r), &error};
}

nb::object AsyncExitAwaiter::await_resume() {
  // When awaiting __aexit__ failed, its error gets the body's error as context before the base
  // call runs.
  if (this->error && *this->error && PyAwaiter::error) chain(*PyAwaiter::error, **this->error);
  nb::object result = PyAwaiter::await_resume();
  if (*this->error) {
    if (!truthy(result)) {
      // Moved out first, so the caller's slot is already empty when the error leaves.
      nb::python_error e = std::move(**this->error);
      this->error->reset();
      throw e;
    }
    this->error->reset();  // suppressed
  }
  return result;
}

}  // namespace kavren::rt
