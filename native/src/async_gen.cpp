// The native asynchronous generator and the awaitables its __anext__, asend, athrow and aclose
// return, with the interpreter's rules: a step in progress ("running") is kept apart from a frame
// on the C stack ("executing"); a throw into a step that has not started still reaches the
// generator; a dropped generator goes to the event loop's finaliser hook, or is closed here.
#include "frame_object.hpp"

#include <structmember.h>

namespace kavren::rt {
namespace detail {
namespace {

constexpr const char* kKind = "async generator";

// ---- the generator's frame, as gen_send / gen_throw drive it

// An error or return leaving the body, as the interpreter reports it for async generators.
Outcome finished_body(Outcome o, PyObject** out) {
  if (o == Outcome::Return) {
    Py_DECREF(*out);
    PyErr_SetNone(PyExc_StopAsyncIteration);
    return Outcome::Error;
  }
  if (o == Outcome::Error) {
    if (PyErr_ExceptionMatches(PyExc_StopIteration))
      replace_stop("async generator raised StopIteration");
    else if (PyErr_ExceptionMatches(PyExc_StopAsyncIteration))
      replace_stop("async generator raised StopAsyncIteration");
  }
  return o;
}

Outcome frame_send(AGenObject* g, PyObject* value, PyObject** out) {
  if (g->executing) {
    PyErr_SetString(PyExc_ValueError, "async generator already executing");
    return Outcome::Error;
  }
  if (g->state == kFinished) {
    PyErr_SetNone(PyExc_StopAsyncIteration);
    return Outcome::Error;
  }
  if (g->state == kCreated && value != Py_None) {
    PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started async generator");
    return Outcome::Error;
  }
  return finished_body(advance_frame(g, kKind, value, nullptr, true, out), out);
}

Outcome frame_throw(AGenObject* g, PyObject* exc, bool close_delegate, PyObject** out) {
  if (g->executing) {
    PyErr_SetString(PyExc_ValueError, "async generator already executing");
    return Outcome::Error;
  }
  if (g->state == kFinished) {
    set_error(exc);
    return Outcome::Error;
  }
  if (g->state == kCreated) {  // raised where the body starts, before any of it runs
    finish_frame(g);
    set_error(exc);
    return finished_body(Outcome::Error, out);
  }
  return finished_body(advance_frame(g, kKind, Py_None, exc, close_delegate, out), out);
}

// async_gen_unwrap_value: an item ends the step with that value, an error ends it with the error.
int unwrap(AGenObject* g, Outcome o, PyObject**) {
  switch (o) {
    case Outcome::Yield:
      return 1;
    case Outcome::Item:
      g->running_async = false;
      return 0;
    default:
      if (PyErr_ExceptionMatches(PyExc_StopAsyncIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit))
        g->closed = true;
      g->running_async = false;
      return -1;
  }
}

// gen_close: what finalisation without an event loop does.
int frame_close(AGenObject* g) {
  if (g->state != kSuspended) {
    finish_frame(g);
    return 0;
  }
  PyObject* ge = PyObject_CallNoArgs(PyExc_GeneratorExit);
  if (!ge) return -1;
  PyObject* out = nullptr;
  Outcome o = frame_throw(g, ge, true, &out);
  Py_DECREF(ge);
  if (o == Outcome::Yield || o == Outcome::Item) {
    Py_DECREF(out);
    PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
    return -1;
  }
  if (o == Outcome::Return) Py_DECREF(out);
  if (o == Outcome::Error) {
    if (!PyErr_ExceptionMatches(PyExc_StopAsyncIteration) && !PyErr_ExceptionMatches(PyExc_GeneratorExit)) return -1;
    PyErr_Clear();
  }
  return 0;
}

// ---- the step awaitables

enum Mode : std::uint8_t { kSend, kThrow, kClose };
enum StepState : std::uint8_t { kInit, kIter, kClosed };

struct AStep {
  PyObject_HEAD
  AGenObject* gen;
  PyObject* value;  // asend's value, athrow's exception instance, or aclose's GeneratorExit
  std::uint8_t mode;
  std::uint8_t state;
};

int reuse_error(AStep* s) {
  PyErr_SetString(PyExc_RuntimeError, s->mode == kSend ? "cannot reuse already awaited __anext__()/asend()"
                                                       : "cannot reuse already awaited aclose()/athrow()");
  return -1;
}

int ignored_exit(AStep* s) {
  s->gen->running_async = false;
  s->state = kClosed;
  PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
  return -1;
}

// The end of an aclose() step: the generator's own end (StopAsyncIteration, GeneratorExit) is the
// awaitable's return; any other error is raised. An end reached through the step's throw() leaves
// the generator marked running (and, before 3.12, the step open), as the interpreter does.
int close_ended(AStep* s, bool thrown, PyObject** out) {
  if (!thrown) {
    s->gen->running_async = false;
    s->state = kClosed;
  }
#if PY_VERSION_HEX >= 0x030C0000
  s->state = kClosed;
#endif
  if (PyErr_ExceptionMatches(PyExc_StopAsyncIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
    PyErr_Clear();
    *out = Py_NewRef(Py_None);
    return 0;
  }
  return -1;
}

int close_outcome(AStep* s, Outcome o, bool thrown, PyObject** out) {
  switch (o) {
    case Outcome::Yield:
      return 1;
    case Outcome::Item:
      Py_DECREF(*out);
      return ignored_exit(s);
    case Outcome::Return:
      Py_DECREF(*out);
      PyErr_SetNone(PyExc_StopAsyncIteration);
      return close_ended(s, thrown, out);
    default:
      return close_ended(s, thrown, out);
  }
}

// The end of an asend() or athrow() step. Before 3.12 the interpreter leaves an athrow() step
// open when it ends by throw() or after its first send; its next send then reports the ended
// generator (a None return) rather than a reuse.
int throw_outcome(AStep* s, Outcome o, PyObject** out) {
  int r = unwrap(s->gen, o, out);
#if PY_VERSION_HEX < 0x030C0000
  if (s->mode == kThrow) return r;
#endif
  if (r != 1) s->state = kClosed;
  return r;
}

// send(value) on an __anext__()/asend() awaitable.
int asend_send(AStep* s, PyObject* value, PyObject** out) {
  AGenObject* g = s->gen;
  if (s->state == kInit) {
    if (g->running_async) {
      PyErr_SetString(PyExc_RuntimeError, "anext(): asynchronous generator is already running");
      return -1;
    }
    if (value == Py_None) value = s->value;
    s->state = kIter;
  }
  g->running_async = true;
  int r = unwrap(g, frame_send(g, value, out), out);
  if (r != 1) s->state = kClosed;
  return r;
}

// send(value) on an athrow()/aclose() awaitable.
int athrow_send(AStep* s, PyObject* value, PyObject** out) {
  AGenObject* g = s->gen;
#if PY_VERSION_HEX < 0x030A0000
  bool ended = g->state == kFinished || g->executing;  // 3.9 takes a frame on the stack for an ended one
#else
  bool ended = g->state == kFinished;
#endif
  if (ended) {
    s->state = kClosed;
    *out = Py_NewRef(Py_None);
    return 0;
  }
  if (s->state == kInit) {
    if (g->running_async) {
      s->state = kClosed;
      PyErr_SetString(PyExc_RuntimeError, s->mode == kClose ? "aclose(): asynchronous generator is already running"
                                                            : "athrow(): asynchronous generator is already running");
      return -1;
    }
    if (g->closed) {
      s->state = kClosed;
      PyErr_SetNone(PyExc_StopAsyncIteration);
      return -1;
    }
    if (value != Py_None) {
      PyErr_SetString(PyExc_RuntimeError, "can't send non-None value to a just-started coroutine");
      return -1;
    }
    s->state = kIter;
    g->running_async = true;
    if (s->mode == kClose) {
      g->closed = true;
      return close_outcome(s, frame_throw(g, s->value, false, out), false, out);
    }
    int r = unwrap(g, frame_throw(g, s->value, false, out), out);
    if (r != 1) s->state = kClosed;
    return r;
  }
  Outcome o = frame_send(g, value, out);
  if (s->mode == kClose) return close_outcome(s, o, false, out);
  return throw_outcome(s, o, out);
}

int astep_advance(PyObject* self, PyObject* value, PyObject* exc, PyObject** out) {
  auto* s = reinterpret_cast<AStep*>(self);
  if (s->state == kClosed || !s->gen) return reuse_error(s);
  if (!exc) return s->mode == kSend ? asend_send(s, value, out) : athrow_send(s, value, out);
  // A throw reaches the generator whether or not this step has started, as it does in Python.
  Outcome o = frame_throw(s->gen, exc, true, out);
  if (s->mode == kClose) return close_outcome(s, o, true, out);
  return throw_outcome(s, o, out);
}

PyObject* astep_close(PyObject* self, PyObject*) {
  auto* s = reinterpret_cast<AStep*>(self);
#if PY_VERSION_HEX >= 0x030C0000
  // Newer interpreters close the step by throwing GeneratorExit through it.
  if (s->state == kClosed || !s->gen) Py_RETURN_NONE;
  PyObject* ge = PyObject_CallNoArgs(PyExc_GeneratorExit);
  if (!ge) return nullptr;
  PyObject* out = nullptr;
  int r = astep_advance(self, Py_None, ge, &out);
  Py_DECREF(ge);
  s->state = kClosed;
  if (r >= 0) {
    Py_DECREF(out);
    if (r == 0) Py_RETURN_NONE;
    PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    return nullptr;
  }
  if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_StopAsyncIteration) ||
      PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return nullptr;
#else
  // The step is abandoned; a generator it left running stays running (later steps are refused),
  // as the interpreter's own async generators behave here.
  s->state = kClosed;
  Py_RETURN_NONE;
#endif
}

void astep_dealloc(PyObject* self) {
  auto* s = reinterpret_cast<AStep*>(self);
  PyObject_GC_UnTrack(self);
  Py_CLEAR(s->gen);
  Py_CLEAR(s->value);
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

int astep_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* s = reinterpret_cast<AStep*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<PyObject*>(s->gen));
  Py_VISIT(s->value);
  return 0;
}

int astep_clear(PyObject* self) {
  auto* s = reinterpret_cast<AStep*>(self);
  if (s->gen && s->gen->executing) return 0;  // on the C stack: the step still drives it
  s->state = kClosed;
  Py_CLEAR(s->gen);
  Py_CLEAR(s->value);
  return 0;
}

PyMethodDef astep_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(send_method<astep_advance>), METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(throw_method<astep_advance>)),
     METH_FASTCALL, nullptr},
    {"close", astep_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* new_step(PyObject* gen, std::uint8_t mode, PyObject* value) {
  auto* s = PyObject_GC_New(AStep, types().async_step);
  if (!s) {
    Py_XDECREF(value);
    return nullptr;
  }
  s->gen = reinterpret_cast<AGenObject*>(Py_NewRef(gen));
  s->value = value;  // stolen
  s->mode = mode;
  s->state = kInit;
  PyObject_GC_Track(reinterpret_cast<PyObject*>(s));
  return reinterpret_cast<PyObject*>(s);
}

// ---- the generator object

// Like the interpreter's own async generators: the first use hands the generator to the running
// event loop's hooks (sys.set_asyncgen_hooks), so that the loop closes it at shutdown, and keeps
// the loop's finaliser for a generator dropped before it finished.
bool init_hooks(PyObject* self) {
  auto* g = reinterpret_cast<AGenObject*>(self);
  if (g->hooked) return true;
  g->hooked = true;
  nb::object hooks;
  try {
    hooks = nb::module_::import_("sys").attr("get_asyncgen_hooks")();
  } catch (nb::python_error& e) {
    e.restore();
    return false;
  }
  PyObject* firstiter = PySequence_GetItem(hooks.ptr(), 0);
  if (!firstiter) return false;
  PyObject* finalizer = PySequence_GetItem(hooks.ptr(), 1);
  if (!finalizer) {
    Py_DECREF(firstiter);
    return false;
  }
  if (finalizer != Py_None) Py_XSETREF(g->finalizer, Py_NewRef(finalizer));
  Py_DECREF(finalizer);
  bool ok = true;
  if (firstiter != Py_None) {
    PyObject* r = PyObject_CallOneArg(firstiter, self);
    ok = r != nullptr;
    Py_XDECREF(r);
  }
  Py_DECREF(firstiter);
  return ok;
}

PyObject* agen_anext(PyObject* self) {
  if (!init_hooks(self)) return nullptr;
  return new_step(self, kSend, Py_NewRef(Py_None));
}
PyObject* agen_asend(PyObject* self, PyObject* value) {
  if (!init_hooks(self)) return nullptr;
  return new_step(self, kSend, Py_NewRef(value));
}
PyObject* agen_athrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (!init_hooks(self)) return nullptr;
  PyObject* inst;
  if (!parse_throw_args("athrow", args, nargs, &inst)) return nullptr;
  return new_step(self, kThrow, inst);
}
PyObject* agen_aclose(PyObject* self, PyObject*) {
  if (!init_hooks(self)) return nullptr;
  PyObject* ge = PyObject_CallNoArgs(PyExc_GeneratorExit);
  if (!ge) return nullptr;
  return new_step(self, kClose, ge);
}

void agen_finalize(PyObject* self) {
  auto* g = reinterpret_cast<AGenObject*>(self);
  if (!g->h || g->state == kFinished || g->executing) return;
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  if (g->finalizer && !g->closed) {
    // The loop that first ran it closes it (the call may keep the generator alive for that).
    PyObject* finalizer = g->finalizer;
    g->finalizer = nullptr;
    PyObject* r = PyObject_CallOneArg(finalizer, self);
    Py_DECREF(finalizer);
    if (r)
      Py_DECREF(r);
    else
      PyErr_WriteUnraisable(self);
  } else if (frame_close(g) < 0) {
    // No loop to hand it to: its clean-up runs here, up to the first real suspension.
    PyErr_WriteUnraisable(self);
  }
  PyErr_Restore(t, v, tb);
}

PyObject* agen_repr(PyObject* self) {
  return PyUnicode_FromFormat("<async_generator object %U at %p>", reinterpret_cast<AGenObject*>(self)->qualname,
                              self);
}

PyObject* agen_get_running(PyObject* self, void*) {
  return PyBool_FromLong(reinterpret_cast<AGenObject*>(self)->running_async);
}

PyMethodDef agen_methods[] = {
    {"asend", agen_asend, METH_O, nullptr},
    {"athrow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(agen_athrow)), METH_FASTCALL, nullptr},
    {"aclose", agen_aclose, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef agen_getset[] = {
    {"__name__", get_name<AGenObject>, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname<AGenObject>, nullptr, nullptr, nullptr},
    {"ag_running", agen_get_running, nullptr, nullptr, nullptr},
    {"ag_await", get_await<AGenObject>, nullptr, nullptr, nullptr},
    {"ag_frame", get_no_frame, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject* make_async_step_type() {
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(astep_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(astep_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(astep_clear)},
      {Py_tp_iternext, reinterpret_cast<void*>(iternext<astep_advance>)},
      {Py_tp_iter, reinterpret_cast<void*>(return_self)},
      {Py_am_await, reinterpret_cast<void*>(return_self)},
#if PY_VERSION_HEX >= 0x030A0000
      {Py_am_send, reinterpret_cast<void*>(am_send<astep_advance>)},
#endif
      {Py_tp_methods, astep_methods},
      {0, nullptr},
  };
  PyType_Spec spec = {"kavren.native_async_generator_step", sizeof(AStep), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
  return make_type(&spec);
}

PyTypeObject* make_async_generator_type() {
  PyMemberDef members[] = {{"__weaklistoffset__", T_PYSSIZET, offsetof(AGenObject, weaklist), READONLY, nullptr},
                           {nullptr, 0, 0, 0, nullptr}};
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(frame_dealloc<AGenObject>)},
      {Py_tp_finalize, reinterpret_cast<void*>(agen_finalize)},
      {Py_tp_traverse, reinterpret_cast<void*>(frame_traverse<AGenObject>)},
      {Py_tp_clear, reinterpret_cast<void*>(frame_clear<AGenObject>)},
      {Py_tp_repr, reinterpret_cast<void*>(agen_repr)},
      {Py_am_aiter, reinterpret_cast<void*>(return_self)},
      {Py_am_anext, reinterpret_cast<void*>(agen_anext)},
      {Py_tp_methods, agen_methods},
      {Py_tp_getset, agen_getset},
      {Py_tp_members, members},
      {0, nullptr},
  };
  PyType_Spec spec = {"kavren.native_async_generator", sizeof(AGenObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                      slots};
  return make_type(&spec);
}

}  // namespace detail

nb::object wrap_async_generator(std::coroutine_handle<AsyncGen::promise_type> h, nb::handle name,
                                nb::handle qualname) {
  return detail::wrap_frame<detail::AGenObject>(detail::types().async_generator, h, name, qualname);
}

}  // namespace kavren::rt
