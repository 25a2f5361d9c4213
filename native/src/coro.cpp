// The coroutine bridge: C++20 frames that await Python awaitables with `yield from` semantics,
// surfacing to Python as coroutine objects and asynchronous generators.
#include <utility>

#include "internal.hpp"

#include <structmember.h>

namespace kavren::rt {
namespace detail {
namespace {

// Tested against a generator's co_flags in await_iter; types.coroutine sets this bit to make a
// generator awaitable.
constexpr int kIterableCoroutineFlag = 0x100;

// The result of driving one Python iterator. Yield and Return put a new reference in `*out`.
enum class Status { Yield, Return, Error };
// The result of running a native frame. Yield is a value for the event loop, passed up from an
// awaitable, while Item is a value an async generator produces for its consumer.
enum class Outcome { Yield, Item, Return, Error };

// With an error set: a StopIteration becomes the iterator's return value, anything else stays.
Status fetch_return(PyObject** out) {
  // tp_iternext may return null without an error when it is exhausted, which counts as returning
  // None.
  if (!PyErr_Occurred()) {
    *out = Py_NewRef(Py_None);
    return Status::Return;
  }
  // The error stays set for the caller to capture or pass on.
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return Status::Error;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  // Borrowed, possibly from `value`. `*out` therefore takes its own reference before `value` is
  // released.
  PyObject* result = Py_None;
  if (value && PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(PyExc_StopIteration))) {
    PyObject* v = reinterpret_cast<PyStopIterationObject*>(value)->value;
    if (v) result = v;
  }
  *out = Py_NewRef(result);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return Status::Return;
}

Status send_to(PyObject* it, PyObject* value, PyObject** out) {
#if PY_VERSION_HEX >= 0x030A0000
  // PyIter_Send tells a yield from a return by its result code, so no StopIteration has to be
  // unpacked here.
  switch (PyIter_Send(it, value, out)) {
    case PYGEN_NEXT: return Status::Yield;
    case PYGEN_RETURN: return Status::Return;
    default: return Status::Error;
  }
#else
  PyObject* r;
  // Before 3.10 there are three ways in: generators and coroutines take the value directly, None
  // to another iterator is a plain next step, and anything else goes through a send() method
  // looked up by name.
  if (PyGen_CheckExact(it) || PyCoro_CheckExact(it))
    r = _PyGen_Send(reinterpret_cast<PyGenObject*>(it), value);
  else if (value == Py_None && Py_TYPE(it)->tp_iternext)
    r = Py_TYPE(it)->tp_iternext(it);
  else
    r = PyObject_CallMethod(it, "send", "O", value);
  if (r) {
    *out = r;
    return Status::Yield;
  }
  // Null covers both an ordinary end and a failure; fetch_return tells them apart.
  return fetch_return(out);
#endif
}

// Calls it.throw(exc). `missing` reports an iterator without a throw method (no error set then).
Status throw_to(PyObject* it, PyObject* exc, PyObject** out, bool* missing) {
  PyObject* meth = PyObject_GetAttrString(it, "throw");
  if (!meth) {
    // Just a missing attribute is forgiven. An error raised by the lookup itself, for example from
    // a property, is passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Status::Error;
    PyErr_Clear();
    *missing = true;
    return Status::Error;
  }
  PyObject* r = PyObject_CallOneArg(meth, exc);
  Py_DECREF(meth);
  // The iterator handled the exception and yielded again, so the await is still in progress.
  if (r) {
    *out = r;
    return Status::Yield;
  }
  return fetch_return(out);
}

// it.close() when it has one; -1 with the error set when closing raised.
int close_iter(PyObject* it) {
  PyObject* meth = PyObject_GetAttrString(it, "close");
  if (!meth) {
    // An iterator without close() has nothing to shut down, which counts as success; other lookup
    // errors do not.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  PyObject* r = PyObject_CallNoArgs(meth);
  Py_DECREF(meth);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// The iterator that `await o` drives, as the interpreter finds it.
PyObject* await_iter(PyObject* o) {
  // A native interpreter coroutine is its own iterator, so a new reference to it is enough.
  if (PyCoro_CheckExact(o)) return Py_NewRef(o);
  if (PyGen_CheckExact(o)) {
    PyObject* code = PyObject_GetAttrString(o, "gi_code");
    if (!code) return nullptr;
    int flags = reinterpret_cast<PyCodeObject*>(code)->co_flags;
    Py_DECREF(code);
    // A generator without the bit goes on to the am_await check, which generators fail with a
    // TypeError.
    if (flags & kIterableCoroutineFlag) return Py_NewRef(o);
  }
  unaryfunc am_await = Py_TYPE(o)->tp_as_async ? Py_TYPE(o)->tp_as_async->am_await : nullptr;
  if (!am_await) {
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(o)->tp_name);
    return nullptr;
  }
  PyObject* it = am_await(o);
  if (!it) return nullptr;
  // `await` requires an iterator here, and a coroutine object isn't one, so this gets its own
  // message ahead of the general check.
  if (PyCoro_CheckExact(it)) {
    Py_DECREF(it);
    PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
    return nullptr;
  }
  if (!PyIter_Check(it)) {
    PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it)->tp_name);
    Py_DECREF(it);
    return nullptr;
  }
  return it;
}

// PyErr_SetObject takes its own references, so the caller still owns `exc` afterwards.
void set_error(PyObject* exc) { PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc); }

// Reads the frame's slots after it stopped. For a finished frame a stored exception wins over a
// result, and a missing result means None. For a suspended one the filled slot tells whether the
// value is for the event loop or the consumer. Every slot is emptied when read, so ownership moves
// to `*out` and the next stop starts from empty slots.
Outcome after_resume(std::coroutine_handle<> h, Frame& f, PyObject** out) {
  if (h.done()) {
    if (f.exc) {
      restore(std::exchange(f.exc, nullptr));
      return Outcome::Error;
    }
    *out = f.result.is_valid() ? f.result.release().ptr() : Py_NewRef(Py_None);
    return Outcome::Return;
  }
  if (f.yielded) {
    *out = std::exchange(f.yielded, nullptr);
    return Outcome::Yield;
  }
  if (f.item) {
    *out = std::exchange(f.item, nullptr);
    return Outcome::Item;
  }
  // Suspending with neither slot filled leaves nothing to hand out, so it is reported as an error.
  PyErr_SetString(PyExc_SystemError, "native frame suspended without a value");
  return Outcome::Error;
}

// Delivers a sent value, or a thrown exception instance `exc`, at the frame's suspension point
// (down to the awaitable it delegates to, if any) and runs the frame to its next one.
Outcome step(std::coroutine_handle<> h, Frame& f, PyObject* value, PyObject* exc, PyObject** out) {
  // The frame is waiting on a Python awaitable, so that delegate receives the value or exception
  // before the C++ body does.
  if (f.inner) {
    PyObject* o = nullptr;
    Status st = Status::Error;
    bool missing = false;
    // Subclasses of GeneratorExit count too. In this case `st` stays Error, so the body always
    // sees an exception after the delegate is closed.
    bool closing = exc && PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit);
    if (closing) {
      // Like `yield from`: close the delegate, then raise GeneratorExit (or close's own error) here.
      if (close_iter(f.inner) == 0) set_error(exc);
    } else if (exc) {
      st = throw_to(f.inner, exc, &o, &missing);
      // The delegate can't receive exceptions, so this one is raised in the body at its co_await
      // instead.
      if (missing) set_error(exc);
    } else {
      st = send_to(f.inner, value, &o);
    }
    // The delegate is still waiting. Its new value goes straight up and the C++ frame isn't
    // touched.
    if (!closing && !missing && st == Status::Yield) {
      *out = o;
      return Outcome::Yield;
    }
    // The awaiter and delegate slots are cleared before resuming, since the body may start another
    // await that fills them again.
    PyAwaiter* a = std::exchange(f.awaiter, nullptr);
    Py_CLEAR(f.inner);
    if (!closing && !missing && st == Status::Return)
      a->result = nb::steal(o);
    else
      a->error.emplace();
  } else if (exc) {
    // The default-constructed nb::python_error in `pending` captures the current Python error, so
    // it has to be set first.
    set_error(exc);
    f.pending.emplace();
  }
  h.resume();
  return after_resume(h, f, out);
}

void set_stop_iteration(PyObject* value) {
  if (value == Py_None) {
    PyErr_SetNone(PyExc_StopIteration);
    return;
  }
  // Raising with an instance keeps the value whole. If (1, 2) were passed directly, Python would
  // build StopIteration(1, 2), whose value is 1.
  PyObject* e = PyObject_CallOneArg(PyExc_StopIteration, value);
  if (!e) return;
  PyErr_SetObject(PyExc_StopIteration, e);
  Py_DECREF(e);
}

// Turns throw()'s (type[, value[, traceback]]) into one exception instance, as generators do.
PyObject* make_exception(PyObject* type, PyObject* value, PyObject* tb) {
  // An explicit None traceback is the same as leaving it out.
  if (tb == Py_None) tb = nullptr;
  if (tb && !PyTraceBack_Check(tb)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return nullptr;
  }
  PyObject* inst = nullptr;
  if (PyExceptionClass_Check(type)) {
    // For example, throw(KeyError, "k") builds KeyError("k"), and throw(OSError, (2, "gone"))
    // spreads the tuple into OSError(2, "gone"). An existing instance of the class is used
    // unchanged, and no value at all calls the class without arguments.
    if (value && PyObject_IsInstance(value, type) == 1)
      inst = Py_NewRef(value);
    else if (!value || value == Py_None)
      inst = PyObject_CallNoArgs(type);
    else if (PyTuple_Check(value))
      inst = PyObject_Call(type, value, nullptr);
    else
      inst = PyObject_CallOneArg(type, value);
    if (!inst) return nullptr;
  } else if (PyExceptionInstance_Check(type)) {
    if (value && value != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    inst = Py_NewRef(type);
  } else {
    PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(type)->tp_name);
    return nullptr;
  }
  if (tb) PyException_SetTraceback(inst, tb);
  return inst;
}

// On success `*inst` holds a new reference that the caller must release or pass on. Absent
// arguments reach make_exception as null.
bool parse_throw_args(PyObject* const* args, Py_ssize_t nargs, PyObject** inst) {
  if (nargs < 1 || nargs > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
    return false;
  }
  *inst = make_exception(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
  return *inst != nullptr;
}

// Wrapper plumbing shared by the coroutine and the async-generator step: an `advance` returns 1
// with a value to yield to the event loop, 0 with the return value, or -1 with an error set.
using Advance = int (*)(PyObject* self, PyObject* value, PyObject* exc, PyObject** out);

// Maps the three-way result to the iterator convention: a yielded value is returned as it is, and
// a return value becomes the value of a StopIteration, after which the reference is dropped. For
// -1 the error is already set and null is enough.
PyObject* finish_as_iterator(int r, PyObject* out) {
  if (r == 1) return out;
  if (r == 0) {
    set_stop_iteration(out);
    Py_DECREF(out);
  }
  return nullptr;
}

// `advance` is a template argument so that each instantiation is a plain C function that fits a
// type slot or method table.
template <Advance advance>
PyObject* iternext(PyObject* self) {
  PyObject* out = nullptr;
  // As two arguments of one call, `out` could be read before advance() had written it, as C++
  // leaves their order open.
  int r = advance(self, Py_None, nullptr, &out);  // before reading `out`
  return finish_as_iterator(r, out);
}

template <Advance advance>
PyObject* send_method(PyObject* self, PyObject* value) {
  PyObject* out = nullptr;
  int r = advance(self, value, nullptr, &out);
  return finish_as_iterator(r, out);
}

// advance() borrows `inst`, so this function releases it whatever the outcome.
template <Advance advance>
PyObject* throw_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  PyObject* inst;
  if (!parse_throw_args(args, nargs, &inst)) return nullptr;
  PyObject* out = nullptr;
  int r = advance(self, Py_None, inst, &out);
  Py_DECREF(inst);
  return finish_as_iterator(r, out);
}

#if PY_VERSION_HEX >= 0x030A0000
// The fast path for PyIter_Send: a return value travels in `*result` and no StopIteration object
// is created.
template <Advance advance>
PySendResult am_send(PyObject* self, PyObject* value, PyObject** result) {
  switch (advance(self, value, nullptr, result)) {
    case 1: return PYGEN_NEXT;
    case 0: return PYGEN_RETURN;
    default: *result = nullptr; return PYGEN_ERROR;
  }
}
#endif

// Shared by the await, iterator and async-iterator slots, where the object itself is the answer.
PyObject* return_self(PyObject* self) { return Py_NewRef(self); }

// Reports the references a suspended frame holds so the collector can find cycles through it.
// Values in C++ locals are out of its reach, but the stored call arguments are visited.
int visit_frame(Frame& f, visitproc visit, void* arg) {
  Py_VISIT(f.inner);
  Py_VISIT(f.yielded);
  Py_VISIT(f.item);
  if (f.result.is_valid()) Py_VISIT(f.result.ptr());
  if (f.args)
    for (std::size_t i = 0; i < f.args->size(); ++i) Py_VISIT((*f.args)[i].ptr());
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Coroutine objects

enum State : std::uint8_t { kCreated, kSuspended, kFinished };

// The Python object that owns one native frame: a coroutine or an asynchronous generator.
template <class Promise>
struct FrameObject {
  // Must stay first, since the object is cast to and from PyObject* throughout.
  PyObject_HEAD
  std::coroutine_handle<Promise> h;
  PyObject* name;
  PyObject* qualname;
  // The list head for weak references; its offset is given to the type through weaklist_member.
  PyObject* weaklist;
  // Holds a State and moves forward from created through suspended to finished. A created frame
  // may go straight to finished without running its body.
  std::uint8_t state;
  bool running;  // a coroutine's step is executing; an async generator's step is in progress
  bool hooked;     // async generators: the event loop's hooks were consulted
  PyObject* finalizer;  // async generators: the hook that closes a dropped generator on its loop
};
using CoroObject = FrameObject<Coro::promise_type>;
using AGenObject = FrameObject<AsyncGen::promise_type>;

// Can be called repeatedly. The state is set and the handle emptied before destroy(), because
// destroying C++ locals can release Python objects whose clean-up runs code that comes back to
// this object; it then finds a finished frame and doesn't destroy it twice.
template <class Obj>
void finish_frame(Obj* o) {
  o->state = kFinished;
  if (o->h) std::exchange(o->h, {}).destroy();
}

template <class Obj>
void frame_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<Obj*>(self);
  // The finalizer runs first, while the object is still whole and tracked, because it may execute
  // Python code that stores a new reference to it.
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
  // Untracked before the fields are torn down, so a collection triggered by the clean-up can't
  // traverse a half-cleared object.
  PyObject_GC_UnTrack(self);
  if (o->weaklist) PyObject_ClearWeakRefs(self);
  finish_frame(o);
  Py_CLEAR(o->name);
  Py_CLEAR(o->qualname);
  Py_CLEAR(o->finalizer);
  // Instances of heap types own a reference to their type. It is read before the memory goes and
  // released after.
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// The type is visited because instances of a heap type hold a reference to it. After finish_frame
// the handle is null and there is no promise to look into.
template <class Obj>
int frame_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* o = reinterpret_cast<Obj*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(o->finalizer);
  if (o->h) return visit_frame(o->h.promise(), visit, arg);
  return 0;
}

template <class Obj>
int frame_clear(PyObject* self) {
  auto* o = reinterpret_cast<Obj*>(self);
  // A frame can't be destroyed while its own code is on the stack.
  if (!o->running) finish_frame(o);
  return 0;
}

template <class Obj>
PyObject* get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<Obj*>(self)->name); }
template <class Obj>
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<Obj*>(self)->qualname); }
template <class Obj>
PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(reinterpret_cast<Obj*>(self)->running); }
// Native frames have no Python frame object, so cr_frame and ag_frame are None even while the body
// is suspended.
PyObject* get_no_frame(PyObject*, void*) { return Py_NewRef(Py_None); }

// Takes ownership of `h` in every case: the new object keeps it, or a failed allocation destroys
// it before raising.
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
  o->running = false;
  o->hooked = false;
  o->finalizer = nullptr;
  // PyObject_GC_New leaves the fields uninitialised, so tracking waits until each one that
  // traversal reads has been set.
  PyObject_GC_Track(reinterpret_cast<PyObject*>(o));
  return nb::steal(reinterpret_cast<PyObject*>(o));
}

// Like the interpreter's own frames: a StopIteration (or StopAsyncIteration) escaping the body
// becomes RuntimeError(message), with the original as its cause.
void replace_stop(const char* message) {
  // Assumes an error is set. Fetching it clears the indicator, so that the RuntimeError can be
  // raised, fetched and normalised into an instance that accepts a cause.
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  PyErr_SetString(PyExc_RuntimeError, message);
  PyObject *t2, *v2, *tb2;
  PyErr_Fetch(&t2, &v2, &tb2);
  PyErr_NormalizeException(&t2, &v2, &tb2);
  PyException_SetCause(v2, Py_NewRef(v));
  // This setter steals too and receives the last reference to `v`, which is why `v` isn't released
  // with the others.
  PyException_SetContext(v2, v);
  Py_XDECREF(t);
  Py_XDECREF(tb);
  PyErr_Restore(t2, v2, tb2);
}

// The one place a coroutine's body is run from; send, throw, close, iteration and am_send end up
// here. It checks the state, runs one step, and destroys the frame as soon as the body has
// returned or failed. Return codes follow Advance.
int coro_advance(PyObject* self, PyObject* value, PyObject* exc, PyObject** out) {
  auto* c = reinterpret_cast<CoroObject*>(self);
  // Catches a body that, directly or through other code, tries to drive its own coroutine.
  if (c->running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return -1;
  }
  // There is no frame left to receive anything: a thrown exception comes straight back, and a send
  // is refused.
  if (c->state == kFinished) {
    if (exc)
      set_error(exc);
    else
      PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return -1;
  }
  if (c->state == kCreated) {
    if (exc) {  // thrown before the first step: the body never runs
      finish_frame(c);
      set_error(exc);
      return -1;
    }
    // The state is still created, so a later send(None) can start the coroutine normally.
    if (value != Py_None) {
      PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
      return -1;
    }
    c->state = kSuspended;
  }
  c->running = true;
  Outcome o = step(c->h, c->h.promise(), value, exc, out);
  c->running = false;
  switch (o) {
    case Outcome::Yield:
      return 1;
    case Outcome::Return:
      // The result has already moved into `*out`, so the frame can go.
      finish_frame(c);
      return 0;
    case Outcome::Item:
      // The item is released here, then the case below finishes the frame and reports the
      // SystemError.
      Py_DECREF(*out);
      PyErr_SetString(PyExc_SystemError, "a coroutine cannot yield items");
      [[fallthrough]];
    case Outcome::Error:
      finish_frame(c);
      // Left as it is, a StopIteration would look to the awaiting code like a normal return.
      if (PyErr_ExceptionMatches(PyExc_StopIteration)) replace_stop("coroutine raised StopIteration");
      return -1;
  }
  return -1;
}

// Throws GeneratorExit into a suspended body so that its clean-up runs. A coroutine that never
// started is just discarded, and closing a finished one does nothing. Closing from inside the
// running body fails with coro_advance's ValueError.
PyObject* coro_close(PyObject* self, PyObject*) {
  auto* c = reinterpret_cast<CoroObject*>(self);
  if (c->state == kCreated) {
    finish_frame(c);
    Py_RETURN_NONE;
  }
  if (c->state == kFinished) Py_RETURN_NONE;
  PyObject* ge = PyObject_CallNoArgs(PyExc_GeneratorExit);
  if (!ge) return nullptr;
  PyObject* out = nullptr;
  int r = coro_advance(self, Py_None, ge, &out);
  Py_DECREF(ge);
  // The body awaited again instead of ending. The yielded value is dropped and the frame
  // destroyed, so the coroutine can't be continued after this error.
  if (r == 1) {
    Py_DECREF(out);
    finish_frame(c);
    PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    return nullptr;
  }
  if (r == 0) {
    Py_DECREF(out);
    Py_RETURN_NONE;
  }
  // The exception thrown in came back out, which is the normal way for a close to end.
  if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return nullptr;
}

void coro_finalize(PyObject* self) {
  auto* c = reinterpret_cast<CoroObject*>(self);
  if (c->state == kFinished || !c->h) return;
  PyObject *t, *v, *tb;
  // A finalizer can run while another exception is on its way; that one is set aside here and
  // restored at the end.
  PyErr_Fetch(&t, &v, &tb);
  if (c->state == kCreated) {
    // If filters turn the warning into an exception, there is no caller to receive it, so it goes
    // to the unraisable hook.
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", c->qualname) < 0)
      PyErr_WriteUnraisable(self);
    finish_frame(c);
  } else if (!c->running) {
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

PyObject* coro_get_await(PyObject* self, void*) {
  auto* c = reinterpret_cast<CoroObject*>(self);
  // After the frame is finished the handle is null, so cr_await gives None rather than reading a
  // destroyed promise.
  PyObject* inner = c->h ? c->h.promise().inner : nullptr;
  return Py_NewRef(inner ? inner : Py_None);
}

// The throw entry takes an argument array and so has a different signature. The cast through void
// (*)() avoids a compiler warning, and METH_FASTCALL tells Python how to call it.
PyMethodDef coro_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(send_method<coro_advance>), METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(throw_method<coro_advance>)),
     METH_FASTCALL, nullptr},
    {"close", coro_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name<CoroObject>, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname<CoroObject>, nullptr, nullptr, nullptr},
    {"cr_running", get_running<CoroObject>, nullptr, nullptr, nullptr},
    {"cr_await", coro_get_await, nullptr, nullptr, nullptr},
    {"cr_frame", get_no_frame, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec recognises this member name and uses the offset to make the type weakly
// referenceable.
PyMemberDef weaklist_member(Py_ssize_t offset) {
  return {"__weaklistoffset__", T_PYSSIZET, offset, READONLY, nullptr};
}

// ---------------------------------------------------------------------------------------------
// Asynchronous generators and the awaitables their __anext__, asend, athrow and aclose return

enum Mode : std::uint8_t { kSend, kThrow, kClose };

// One awaitable for one operation on the generator, which it keeps alive through `gen`. While its
// state is kSuspended it owns the generator's `running` flag, and whatever ends it must give the
// flag back. For aclose(), `value` holds the GeneratorExit to throw.
struct AStep {
  PyObject_HEAD
  AGenObject* gen;
  PyObject* value;  // asend's value or athrow's exception instance
  std::uint8_t mode;
  std::uint8_t state;  // kCreated: not started, kSuspended: in progress, kFinished: done
};

// Returns the complete error message for an operation started while another is still in progress.
const char* step_name(std::uint8_t mode) {
  return mode == kSend ? "anext(): asynchronous generator is already running"
         : mode == kThrow ? "athrow(): asynchronous generator is already running"
                          : "aclose(): asynchronous generator is already running";
}

// Translates a frame's outcome into what the awaiting code sees. A Yield keeps the step in
// progress and the generator reserved; any other outcome ends both. If the body produces item 5,
// this returns 0 with 5, so `await` evaluates to 5 while the generator stays suspended for the
// next request.
int astep_finish(AStep* s, Outcome o, PyObject** out) {
  AGenObject* g = s->gen;
  if (o == Outcome::Yield) return 1;
  g->running = false;
  s->state = kFinished;
  switch (o) {
    case Outcome::Item:
      // During aclose() the body should have ended; producing an item instead is an error and the
      // item is dropped.
      if (s->mode == kClose) {
        Py_DECREF(*out);
        PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
        return -1;
      }
      return 0;
    case Outcome::Return:
      finish_frame(g);
      // The end of the body is announced by StopAsyncIteration, which carries no value, so the
      // result is released.
      Py_DECREF(*out);
      if (s->mode == kClose) {
        *out = Py_NewRef(Py_None);
        return 0;
      }
      PyErr_SetNone(PyExc_StopAsyncIteration);
      return -1;
    default:
      finish_frame(g);
      // For aclose(), either exception escaping the body means it ended as asked, so the await
      // gives None.
      if (s->mode == kClose &&
          (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopAsyncIteration))) {
        PyErr_Clear();
        *out = Py_NewRef(Py_None);
        return 0;
      }
      // Unchanged, StopAsyncIteration would quietly end an `async for`, and StopIteration would
      // pass for this awaitable's return value. Both become RuntimeError to keep the failure
      // visible.
      if (PyErr_ExceptionMatches(PyExc_StopAsyncIteration))
        replace_stop("async generator raised StopAsyncIteration");
      else if (PyErr_ExceptionMatches(PyExc_StopIteration))
        replace_stop("async generator raised StopIteration");
      return -1;
  }
}

// Drives one generator operation. The first call checks the generator's state, reserves it and
// enters the body according to the mode; later calls carry the event loop's values and exceptions
// to whatever the body is awaiting.
int astep_advance(PyObject* self, PyObject* value, PyObject* exc, PyObject** out) {
  auto* s = reinterpret_cast<AStep*>(self);
  AGenObject* g = s->gen;
  if (s->state == kFinished) {
    PyErr_SetString(PyExc_RuntimeError, s->mode == kSend ? "cannot reuse already awaited __anext__()/asend()"
                                                         : "cannot reuse already awaited aclose()/athrow()");
    return -1;
  }
  if (s->state == kSuspended) return astep_finish(s, step(g->h, g->h.promise(), value, exc, out), out);

  // First step of this awaitable: act on the generator.
  if (exc) {
    // The generator hasn't been touched by this step, so it stays usable for others.
    s->state = kFinished;
    set_error(exc);
    return -1;
  }
  // Two overlapping operations would resume the same frame. The refused step stays in its created
  // state and can be tried again once the other has ended.
  if (g->running) {
    PyErr_SetString(PyExc_RuntimeError, step_name(s->mode));
    return -1;
  }
  s->state = kSuspended;
  PyObject* thrown = nullptr;
  switch (s->mode) {
    case kSend:
      // A finished generator answers each further request with the end-of-iteration signal.
      if (g->state == kFinished) {
        s->state = kFinished;
        PyErr_SetNone(PyExc_StopAsyncIteration);
        return -1;
      }
      // No `yield` is waiting yet to receive a value, so the first request must carry None.
      if (g->state == kCreated && s->value != Py_None) {
        s->state = kFinished;
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started async generator");
        return -1;
      }
      break;
    case kThrow:
      // There is no suspended `yield` to throw at. A generator that hasn't started is finished and
      // the exception raised directly; one already finished reports the end of iteration.
      if (g->state != kSuspended) {
        s->state = kFinished;
        if (g->state == kCreated) {
          finish_frame(g);
          set_error(s->value);
        } else {
          PyErr_SetNone(PyExc_StopAsyncIteration);
        }
        return -1;
      }
      thrown = s->value;
      break;
    case kClose:
      // Nothing has to be unwound in the body, so aclose() succeeds at once without running it.
      if (g->state != kSuspended) {
        finish_frame(g);
        s->state = kFinished;
        *out = Py_NewRef(Py_None);
        return 0;
      }
      thrown = s->value;
      break;
  }
  // Set before the body runs, so operations started from within it meet the `running` check.
  g->state = kSuspended;
  g->running = true;
  return astep_finish(s, step(g->h, g->h.promise(), Py_None, thrown, out), out);
}

PyObject* astep_close(PyObject* self, PyObject*) {
  auto* s = reinterpret_cast<AStep*>(self);
  // A step in this state is the one that set the flag. Clearing it unconditionally would free the
  // generator while a different step is still using it.
  if (s->state == kSuspended) s->gen->running = false;
  s->state = kFinished;
  Py_RETURN_NONE;
}

void astep_dealloc(PyObject* self) {
  auto* s = reinterpret_cast<AStep*>(self);
  PyObject_GC_UnTrack(self);
  // An abandoned step would otherwise leave the generator marked as running and have it refuse
  // later operations.
  if (s->state == kSuspended && s->gen) s->gen->running = false;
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

PyMethodDef astep_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(send_method<astep_advance>), METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(throw_method<astep_advance>)),
     METH_FASTCALL, nullptr},
    {"close", astep_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Takes over the reference to `value`, on failure too, so callers never release it. The generator
// gets a reference of its own and can't disappear while the step exists.
PyObject* new_step(PyObject* gen, std::uint8_t mode, PyObject* value) {
  auto* s = PyObject_GC_New(AStep, types().async_step);
  if (!s) {
    Py_XDECREF(value);
    return nullptr;
  }
  s->gen = reinterpret_cast<AGenObject*>(Py_NewRef(gen));
  s->value = value;  // stolen
  s->mode = mode;
  s->state = kCreated;
  PyObject_GC_Track(reinterpret_cast<PyObject*>(s));
  return reinterpret_cast<PyObject*>(s);
}

// Like the interpreter's own async generators: the first use hands the generator to the running
// event loop's hooks (sys.set_asyncgen_hooks), so that the loop closes it at shutdown, and keeps
// the loop's finalizer for a generator dropped before it finished.
bool init_hooks(PyObject* self) {
  auto* g = reinterpret_cast<AGenObject*>(self);
  if (g->hooked) return true;
  // Set before the hooks are called, so a hook that uses the generator doesn't come back in here,
  // and a failed attempt isn't repeated.
  g->hooked = true;
  // The function is looked up once and kept for the life of the process. It is still called for
  // each generator, because the hooks belong to the current thread.
  static PyObject* get_hooks = nullptr;
  if (!get_hooks) {
    PyObject* sys = PyImport_ImportModule("sys");
    if (!sys) return false;
    get_hooks = PyObject_GetAttrString(sys, "get_asyncgen_hooks");
    Py_DECREF(sys);
    if (!get_hooks) return false;
  }
  PyObject* hooks = PyObject_CallNoArgs(get_hooks);
  if (!hooks) return false;
  PyObject* firstiter = PySequence_GetItem(hooks, 0);
  // The pair is (firstiter, finalizer). The second is fetched if the first succeeded, so one null
  // check covers both failures.
  PyObject* finalizer = firstiter ? PySequence_GetItem(hooks, 1) : nullptr;
  Py_DECREF(hooks);
  if (!finalizer) {
    Py_XDECREF(firstiter);
    return false;
  }
  // Stored before firstiter is called, so the generator keeps its finalizer even if that call
  // raises.
  if (finalizer != Py_None) g->finalizer = Py_NewRef(finalizer);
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

// The hooks run when the awaitable is requested, not when it is first awaited. __anext__ is the
// same operation as asend(None).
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
  if (!parse_throw_args(args, nargs, &inst)) return nullptr;
  // The step takes over `inst`, so there is no release here.
  return new_step(self, kThrow, inst);
}
PyObject* agen_aclose(PyObject* self, PyObject*) {
  if (!init_hooks(self)) return nullptr;
  // Created in advance and owned by the step, which throws it if the body turns out to be
  // suspended when awaited.
  PyObject* ge = PyObject_CallNoArgs(PyExc_GeneratorExit);
  if (!ge) return nullptr;
  return new_step(self, kClose, ge);
}

// Runs when a generator is dropped. With a loop's finalizer hook the work is handed to that loop;
// without one, a suspended body gets a single GeneratorExit step here. An error already in flight
// is saved and restored around either path.
void agen_finalize(PyObject* self) {
  auto* g = reinterpret_cast<AGenObject*>(self);
  if (!g->h) return;
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  if (g->finalizer && g->state != kFinished) {
    // The loop that first ran it closes it (the call may keep the generator alive for that).
    PyObject* finalizer = g->finalizer;
    // Emptied before the call, so the hook is handed this generator once; the local variable keeps
    // it alive meanwhile.
    g->finalizer = nullptr;
    PyObject* r = PyObject_CallOneArg(finalizer, self);
    Py_DECREF(finalizer);
    if (r)
      Py_DECREF(r);
    else
      PyErr_WriteUnraisable(self);
    PyErr_Restore(t, v, tb);
    // The frame isn't destroyed here because the hook may have kept the generator to close it
    // later. If it didn't, deallocation destroys the frame.
    return;
  }
  if (g->state == kSuspended && !g->running) {
    // Closed without an event loop: run its clean-up up to the first real suspension.
    PyObject* ge = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (ge) {
      PyObject* step_obj = new_step(self, kClose, ge);
      if (step_obj) {
        PyObject* out = nullptr;
        // A result of 1 means the clean-up awaits something that needs a loop. The value is
        // dropped and the frame destroyed below, so the rest of that clean-up doesn't run.
        int r = astep_advance(step_obj, Py_None, nullptr, &out);
        if (r >= 0) Py_XDECREF(out);
        if (r < 0) PyErr_WriteUnraisable(self);
        Py_DECREF(step_obj);
      } else {
        PyErr_WriteUnraisable(self);
      }
    } else {
      PyErr_WriteUnraisable(self);
    }
  }
  finish_frame(g);
  PyErr_Restore(t, v, tb);
}

PyObject* agen_repr(PyObject* self) {
  return PyUnicode_FromFormat("<async_generator object %U at %p>", reinterpret_cast<AGenObject*>(self)->qualname,
                              self);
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
    {"ag_running", get_running<AGenObject>, nullptr, nullptr, nullptr},
    {"ag_frame", get_no_frame, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* make_type(PyType_Spec* spec) {
  PyObject* tp = PyType_FromSpec(spec);
  if (!tp) raise_current();
  return reinterpret_cast<PyTypeObject*>(tp);
}

// Lets isinstance checks against collections.abc accept these types, although they don't inherit
// from its classes.
void register_abc(const char* abc, PyTypeObject* tp) {
  nb::module_::import_("collections.abc").attr(abc).attr("register")(nb::handle(reinterpret_cast<PyObject*>(tp)));
}

}  // namespace

// Creates the three types and stores them in types(), where new_step and the wrap functions read
// them, so it must run before any frame is wrapped. PyType_FromSpec copies the member table, so
// that array may be local, but keeps pointers to the method and getset tables, which therefore
// live at namespace scope.
void init_coroutine_types(nb::module_&) {
  constexpr unsigned long flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  {
    PyMemberDef members[] = {weaklist_member(offsetof(CoroObject, weaklist)), {nullptr, 0, 0, 0, nullptr}};
    // Since awaiting returns the object itself, it needs tp_iternext to pass as the iterator that
    // `await` expects.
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
    PyType_Spec spec = {"kavren.native_coroutine", sizeof(CoroObject), 0, flags, slots};
    types().coroutine = make_type(&spec);
  }
  {
    // There is no finalizer: dropping a step runs no Python clean-up in the generator and just
    // releases its reservation.
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(astep_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(astep_traverse)},
        {Py_tp_iternext, reinterpret_cast<void*>(iternext<astep_advance>)},
        {Py_tp_iter, reinterpret_cast<void*>(return_self)},
        {Py_am_await, reinterpret_cast<void*>(return_self)},
#if PY_VERSION_HEX >= 0x030A0000
        {Py_am_send, reinterpret_cast<void*>(am_send<astep_advance>)},
#endif
        {Py_tp_methods, astep_methods},
        {0, nullptr},
    };
    PyType_Spec spec = {"kavren.native_async_generator_step", sizeof(AStep), 0, flags, slots};
    types().async_step = make_type(&spec);
  }
  {
    PyMemberDef members[] = {weaklist_member(offsetof(AGenObject, weaklist)), {nullptr, 0, 0, 0, nullptr}};
    // The generator has no tp_iternext of its own. Consumers go through am_anext, and the step it
    // returns is what gets driven.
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
    PyType_Spec spec = {"kavren.native_async_generator", sizeof(AGenObject), 0, flags, slots};
    types().async_generator = make_type(&spec);
  }
  register_abc("Coroutine", types().coroutine);
  // What aclose() and friends return is driven like a coroutine, so asyncio can run it as a task.
  register_abc("Coroutine", types().async_step);
  register_abc("AsyncGenerator", types().async_generator);
}

}  // namespace detail

namespace {
// A few freed frames per size class of 64 bytes, up to 4 KiB; all use is under the GIL.
constexpr std::size_t kGranule = 64, kClasses = 64, kKeep = 8;
// A stack of raw blocks: entries below `count` are free for reuse, and the last one freed is
// handed out first.
struct FreeList {
  void* blocks[kKeep];
  std::size_t count = 0;
};
FreeList free_lists[kClasses];

// Rounds up: 1 to 64 bytes give class 1, 65 gives class 2 and 4032 gives class 63. From class 64
// on, frames bypass the lists.
std::size_t size_class(std::size_t size) { return (size + kGranule - 1) / kGranule; }
}  // namespace

// A new block gets the full size of its class, so any frame of that class can reuse it. A request
// for 100 bytes allocates 128, which later serves one for 120.
void* frame_alloc(std::size_t size) {
  std::size_t c = size_class(size);
  if (c < kClasses && free_lists[c].count) return free_lists[c].blocks[--free_lists[c].count];
  return ::operator new(c < kClasses ? c * kGranule : size);
}

// `size` must fall in the same class as the size asked for at allocation, or the block would land
// in a list whose users expect more room. A class keeps up to 8 blocks; beyond that they go back
// to the heap.
void frame_free(void* p, std::size_t size) noexcept {
  std::size_t c = size_class(size);
  if (c < kClasses && free_lists[c].count < kKeep) {
    free_lists[c].blocks[free_lists[c].count++] = p;
    return;
  }
  ::operator delete(p);
}

// Starts the awaitable and sends it the first None right away. If it returns or fails without
// yielding, false lets the body carry on at once with `result` or `error` filled in, and the event
// loop isn't involved.
bool PyAwaiter::await_suspend(std::coroutine_handle<>) {
  PyObject* it = detail::await_iter(awaitable.ptr());
  if (!it) {
    error.emplace();
    return false;
  }
  PyObject* out = nullptr;
  switch (detail::send_to(it, Py_None, &out)) {
    case detail::Status::Yield:
      // The frame now owns the iterator and the yielded value. The stored awaiter pointer stays
      // valid because the awaiter lives in the suspended coroutine's frame, and step() writes the
      // final outcome through it.
      frame->inner = it;
      frame->yielded = out;
      frame->awaiter = this;
      return true;
    case detail::Status::Return:
      Py_DECREF(it);
      result = nb::steal(out);
      return false;
    default:
      Py_DECREF(it);
      error.emplace();
      return false;
  }
}

// Ownership of `h` passes to the Python object. The body hasn't started from Python's point of
// view, and dropping the object unawaited gives the usual warning.
nb::object wrap_coroutine(std::coroutine_handle<Coro::promise_type> h, nb::handle name, nb::handle qualname) {
  return detail::wrap_frame<detail::CoroObject>(detail::types().coroutine, h, name, qualname);
}

// Ownership of `h` passes in the same way. The event loop's hooks are consulted at the first
// operation, not here.
nb::object wrap_async_generator(std::coroutine_handle<AsyncGen::promise_type> h, nb::handle name,
                                nb::handle qualname) {
  return detail::wrap_frame<detail::AGenObject>(detail::types().async_generator, h, name, qualname);
}

}  // namespace kavren::rt
