// The native coroutine object: a C++ frame seen from Python as a coroutine, with the interpreter's
// rules for send, throw, close, reuse after exhaustion, re-entry and finalisation.
#include "frame_object.hpp"

#include <structmember.h>

namespace kavren::rt {
namespace detail {
namespace {

// Presents a native frame to Python as a coroutine. Sending, throwing, iterating and closing a
// suspended coroutine funnel into coro_advance, which returns 1 with an awaited value, 0 with the
// return value or -1 with an error set. It rejects an executing or finished object before
// advance_frame resumes the frame and records its new state. Finalisation warns about a coroutine
// that was never started and closes one left suspended.
int coro_advance(PyObject* self, PyObject* value, PyObject* exc, PyObject** out) {
  auto* c = reinterpret_cast<CoroObject*>(self);
  if (c->executing) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return -1;
  }
  if (c->state == kFinished) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return -1;
  }
  if (c->state == kCreated) {
    if (exc) {  // raised where the body starts, before any of it runs
      // Destroying the frame releases what it holds and can run Python code, so it comes before
      // the error is set.
      finish_frame(c);
      set_error(exc);
      if (PyErr_ExceptionMatches(PyExc_StopIteration)) replace_stop("coroutine raised StopIteration");
      return -1;
    }
    // A refused value leaves the state at kCreated, so a later send(None) can still start the
    // body.
    if (value != Py_None) {
      PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
      return -1;
    }
  }
  switch (advance_frame(c, "coroutine", value, exc, true, out)) {
    case Outcome::Yield:
      return 1;
    case Outcome::Return:
      return 0;
    case Outcome::Item:
      // advance_frame finishes a frame only on Return or Error. After an Item the frame is still
      // suspended and out owns a value, so both are released here.
      Py_DECREF(*out);
      finish_frame(c);
      PyErr_SetString(PyExc_SystemError, "a coroutine cannot yield items");
      return -1;
    case Outcome::Error:
      // Left as it is, a StopIteration from the body would look to the awaiting code like a normal
      // return.
      if (PyErr_ExceptionMatches(PyExc_StopIteration)) replace_stop("coroutine raised StopIteration");
      return -1;
  }
  return -1;
}

PyObject* coro_close(PyObject* self, PyObject*) {
  auto* c = reinterpret_cast<CoroObject*>(self);
  if (c->executing) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return nullptr;
  }
  // A created frame has run no body code to unwind, and a finished one has no handle left, so
  // closing twice just returns None.
  if (c->state != kSuspended) {
    finish_frame(c);
    Py_RETURN_NONE;
  }
  PyObject* ge = PyObject_CallNoArgs(PyExc_GeneratorExit);
  if (!ge) return nullptr;
  PyObject* out = nullptr;
  int r = coro_advance(self, Py_None, ge, &out);
  Py_DECREF(ge);
  if (r == 1) {  // it went on awaiting: the frame stays suspended, as the interpreter leaves it
    Py_DECREF(out);
    PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    return nullptr;
  }
  if (r == 0) {
    Py_DECREF(out);
    Py_RETURN_NONE;
  }
  // GeneratorExit coming back out means the body unwound as asked, so close succeeds. Other errors
  // go on to the caller.
  if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return nullptr;
}

void coro_finalize(PyObject* self) {
  auto* c = reinterpret_cast<CoroObject*>(self);
  if (c->state == kFinished || !c->h || c->executing) return;
  PyObject *t, *v, *tb;
  // Finalisation can happen while another exception is in flight. It is set aside so that the
  // warning or the body's cleanup neither sees nor replaces it.
  PyErr_Fetch(&t, &v, &tb);
  if (c->state == kCreated) {
    // A warning filter can turn the warning into an exception, which a finaliser cannot propagate,
    // so it is reported as unraisable.
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", c->qualname) < 0)
      PyErr_WriteUnraisable(self);
  } else {
    PyObject* r = coro_close(self, nullptr);
    if (r)
      Py_DECREF(r);
    else
      PyErr_WriteUnraisable(self);
  }
  PyErr_Restore(t, v, tb);
}

PyObject* coro_repr(PyObject* self) {
  return PyUnicode_FromFormat("<coroutine object %U at %p>", reinterpret_cast<CoroObject*>(self)->qualname, self);
}

PyObject* coro_get_running(PyObject* self, void*) {
  return PyBool_FromLong(reinterpret_cast<CoroObject*>(self)->executing);
}

// throw has the METH_FASTCALL signature, so its pointer passes through void (*)() on the way to
// PyCFunction. The flag tells the interpreter how to call it and must match the function.
PyMethodDef coro_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(send_method<coro_advance>), METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(throw_method<coro_advance>)),
     METH_FASTCALL, nullptr},
    {"close", coro_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// No entry has a setter, so these are read-only. cr_await is None when the frame delegates to
// nothing or is gone.
PyGetSetDef coro_getset[] = {
    {"__name__", get_name<CoroObject>, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname<CoroObject>, nullptr, nullptr, nullptr},
    {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
    {"cr_await", get_await<CoroObject>, nullptr, nullptr, nullptr},
    {"cr_frame", get_no_frame, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject* make_coroutine_type() {
  PyMemberDef members[] = {{"__weaklistoffset__", T_PYSSIZET, offsetof(CoroObject, weaklist), READONLY, nullptr},
                           {nullptr, 0, 0, 0, nullptr}};
  // The object is its own await iterator. am_send hands over a return value without building a
  // StopIteration, which iternext and send need.
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(frame_dealloc<CoroObject>)},
      {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
      {Py_tp_traverse, reinterpret_cast<void*>(frame_traverse<CoroObject>)},
      {Py_tp_clear, reinterpret_cast<void*>(frame_clear<CoroObject>)},
      {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
      {Py_tp_iternext, reinterpret_cast<void*>(iternext<coro_advance>)},
      {Py_am_await, reinterpret_cast<void*>(return_self)},
#if PY_VERSION_HEX >= 0x030A0000
      {Py_am_send, reinterpret_cast<void*>(am_send<coro_advance>)},
#endif
      {Py_tp_methods, coro_methods},
      {Py_tp_getset, coro_getset},
      {Py_tp_members, members},
      {0, nullptr},
  };
  PyType_Spec spec = {"kavren.native_coroutine", sizeof(CoroObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                      slots};
  return make_type(&spec);
}

}  // namespace detail

// Takes ownership of h even on failure: wrap_frame destroys it if the allocation fails, so the
// caller must not.
nb::object wrap_coroutine(std::coroutine_handle<Coro::promise_type> h, nb::handle name, nb::handle qualname) {
  return detail::wrap_frame<detail::CoroObject>(detail::types().coroutine, h, name, qualname);
}

}  // namespace kavren::rt
