// Runtime-private: what the coroutine and the async-generator objects share. A frame object owns
// one C++ coroutine frame; `advance_frame` is the one place that resumes it, as the interpreter's
// gen_send_ex does for its own frames.
#pragma once
#include <cstdint>
#include <utility>

#include "internal.hpp"

namespace kavren::rt::detail {

enum class Outcome { Yield, Item, Return, Error };

enum FrameState : std::uint8_t { kCreated, kSuspended, kFinished };

// The Python object that owns one native frame: a coroutine or an asynchronous generator.
template <class Promise>
struct FrameObject {
  PyObject_HEAD
  std::coroutine_handle<Promise> h;
  PyObject* name;
  PyObject* qualname;
  PyObject* weaklist;
  std::uint8_t state;   // of the frame: created, suspended, finished
  bool executing;       // a step of the body is on the C stack: nothing may enter the frame
  bool running_async;   // async generators: an asend/athrow/aclose awaitable is in progress
  bool closed;          // async generators: closed or exhausted, as the interpreter's ag_closed
  bool hooked;          // async generators: the event loop's hooks were consulted
  PyObject* finalizer;  // async generators: the hook that closes a dropped generator on its loop
};
using CoroObject = FrameObject<Coro::promise_type>;
using AGenObject = FrameObject<AsyncGen::promise_type>;

// ---- await.cpp: delegation to Python awaitables

// Delivers a sent value, or a thrown exception instance `exc`, at the frame's suspension point
// (down to the awaitable it delegates to, if any) and runs the frame to its next one. With
// `close_delegate`, a GeneratorExit closes the delegate instead of being thrown into it.
Outcome step(std::coroutine_handle<> h, Frame& f, PyObject* value, PyObject* exc, bool close_delegate,
             PyObject** out);

// Turns throw()'s arguments into one exception instance, as generators do; false with the error set.
bool parse_throw_args(const char* method, PyObject* const* args, Py_ssize_t nargs, PyObject** inst);

// Raises the exception instance.
void set_error(PyObject* exc);

// With a StopIteration (or StopAsyncIteration) set: replaces it by RuntimeError(message) caused by
// it, keeping its traceback, as the interpreter does for an error escaping a generator.
void replace_stop(const char* message);

void set_stop_iteration(PyObject* value);

int visit_frame(Frame& f, visitproc visit, void* arg);

// ---- frame objects

template <class Obj>
void finish_frame(Obj* o) noexcept {
  o->state = kFinished;
  if (o->h) std::exchange(o->h, {}).destroy();
}

// Resumes the frame once (gen_send_ex): refuses a frame that is executing, and turns a StopIteration
// escaping the body into RuntimeError. `kind` names the object in messages ("coroutine" or
// "async generator").
template <class Obj>
Outcome advance_frame(Obj* o, const char* kind, PyObject* value, PyObject* exc, bool close_delegate,
                      PyObject** out) {
  if (o->executing) {
    PyErr_Format(PyExc_ValueError, "%s already executing", kind);
    return Outcome::Error;
  }
  if (Py_EnterRecursiveCall(" while awaiting a native coroutine")) return Outcome::Error;
  if (o->state == kCreated) o->state = kSuspended;
  o->executing = true;
  Outcome r = step(o->h, o->h.promise(), value, exc, close_delegate, out);
  o->executing = false;
  Py_LeaveRecursiveCall();
  if (r != Outcome::Yield && r != Outcome::Item) finish_frame(o);
  return r;
}

template <class Obj>
void frame_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<Obj*>(self);
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
  PyObject_GC_UnTrack(self);
  if (o->weaklist) PyObject_ClearWeakRefs(self);
  finish_frame(o);
  Py_CLEAR(o->name);
  Py_CLEAR(o->qualname);
  Py_CLEAR(o->finalizer);
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

template <class Obj>
int frame_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* o = reinterpret_cast<Obj*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(o->name);
  Py_VISIT(o->qualname);
  Py_VISIT(o->finalizer);
  if (o->h) return visit_frame(o->h.promise(), visit, arg);
  return 0;
}

// The garbage collector breaks a cycle: the frame (and all it holds) goes, unless it is executing.
template <class Obj>
int frame_clear(PyObject* self) {
  auto* o = reinterpret_cast<Obj*>(self);
  Py_CLEAR(o->finalizer);
  if (!o->executing) finish_frame(o);
  return 0;
}

template <class Obj, class Handle>
nb::object wrap_frame(PyTypeObject* type, Handle h, nb::handle name, nb::handle qualname) {
  auto* o = PyObject_GC_New(Obj, type);
  if (!o) {
    h.destroy();
    raise_current();
  }
  o->h = h;
  o->name = Py_NewRef(name.ptr());
  o->qualname = Py_NewRef(qualname.ptr());
  o->weaklist = nullptr;
  o->state = kCreated;
  o->executing = false;
  o->running_async = false;
  o->closed = false;
  o->hooked = false;
  o->finalizer = nullptr;
  PyObject_GC_Track(reinterpret_cast<PyObject*>(o));
  return nb::steal(reinterpret_cast<PyObject*>(o));
}

// ---- Python-facing plumbing shared by the coroutine and the async-generator step: an `Advance`
// returns 1 with a value to yield to the event loop, 0 with the return value, or -1 with an error.
using Advance = int (*)(PyObject* self, PyObject* value, PyObject* exc, PyObject** out);

inline PyObject* finish_as_iterator(int r, PyObject* out) {
  if (r == 1) return out;
  if (r == 0) {
    set_stop_iteration(out);
    Py_DECREF(out);
  }
  return nullptr;
}

template <Advance advance>
PyObject* iternext(PyObject* self) {
  PyObject* out = nullptr;
  int r = advance(self, Py_None, nullptr, &out);
  return finish_as_iterator(r, out);
}

template <Advance advance>
PyObject* send_method(PyObject* self, PyObject* value) {
  PyObject* out = nullptr;
  int r = advance(self, value, nullptr, &out);
  return finish_as_iterator(r, out);
}

template <Advance advance>
PyObject* throw_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  PyObject* inst;
  if (!parse_throw_args("throw", args, nargs, &inst)) return nullptr;
  PyObject* out = nullptr;
  int r = advance(self, Py_None, inst, &out);
  Py_DECREF(inst);
  return finish_as_iterator(r, out);
}

#if PY_VERSION_HEX >= 0x030A0000
template <Advance advance>
PySendResult am_send(PyObject* self, PyObject* value, PyObject** result) {
  switch (advance(self, value, nullptr, result)) {
    case 1: return PYGEN_NEXT;
    case 0: return PYGEN_RETURN;
    default: *result = nullptr; return PYGEN_ERROR;
  }
}
#endif

inline PyObject* return_self(PyObject* self) { return Py_NewRef(self); }
inline PyObject* get_no_frame(PyObject*, void*) { return Py_NewRef(Py_None); }

template <class Obj>
PyObject* get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<Obj*>(self)->name); }
template <class Obj>
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<Obj*>(self)->qualname); }

// What the frame awaits now (the iterator it delegates to), or None.
template <class Obj>
PyObject* get_await(PyObject* self, void*) {
  auto* o = reinterpret_cast<Obj*>(self);
  PyObject* inner = o->h ? o->h.promise().inner : nullptr;
  return Py_NewRef(inner ? inner : Py_None);
}

PyTypeObject* make_type(PyType_Spec* spec);
void register_abc(const char* abc, PyTypeObject* tp);

}  // namespace kavren::rt::detail
