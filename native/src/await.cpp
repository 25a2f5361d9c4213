// Awaiting Python awaitables from C++: a co_await delegates to the awaitable's iterator as
// `yield from` does. What the iterator yields goes up to the event loop; send, throw and close
// come down to it; its return value or error resumes the body at the co_await.
#include "frame_object.hpp"

namespace kavren::rt {
namespace detail {
namespace {

constexpr int kIterableCoroutineFlag = 0x100;

// Yield and Return come with a new reference in `*out`; Error leaves the Python error set, except
// when throw_to reports `missing`.
enum class Status { Yield, Return, Error };

// With an error set: a StopIteration becomes the iterator's return value, anything else stays.
Status fetch_return(PyObject** out) {
  // A null result with no error set is how tp_iternext signals plain exhaustion, so the iterator's
  // value is None.
  if (!PyErr_Occurred()) {
    *out = Py_NewRef(Py_None);
    return Status::Return;
  }
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return Status::Error;
  PyObject *type, *value, *tb;
  // The fetch clears the error and hands over three references, which are released below whatever
  // the value turns out to be.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyObject* result = value ? py::stop_iteration_value(value) : Py_NewRef(Py_None);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  if (!result) return Status::Error;
  *out = result;
  return Status::Return;
}

Status send_to(PyObject* it, PyObject* value, PyObject** out) {
  switch (py::iter_send(it, value, out)) {
    case 1: return Status::Yield;
    case 0: return Status::Return;
    default: return Status::Error;
  }
}

// Calls it.throw(exc). `missing` reports an iterator without a throw method (no error set then).
Status throw_to(PyObject* it, PyObject* exc, PyObject** out, bool* missing) {
  PyObject* meth;
  if (py::get_optional_attr(it, name<"throw">().ptr(), &meth) < 0) return Status::Error;
  if (!meth) {
    *missing = true;
    return Status::Error;
  }
  PyObject* r = PyObject_CallOneArg(meth, exc);
  Py_DECREF(meth);
  // A throw() that returns means the iterator caught the exception and yielded again, so the await
  // goes on.
  if (r) {
    *out = r;
    return Status::Yield;
  }
  return fetch_return(out);
}

// it.close() when it has one; -1 with the error set when closing raised.
int close_iter(PyObject* it) {
  PyObject* meth;
  if (py::get_optional_attr(it, name<"close">().ptr(), &meth) < 0) return -1;
  if (!meth) return 0;
  PyObject* r = PyObject_CallNoArgs(meth);
  Py_DECREF(meth);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// The iterator that `await o` drives, as the interpreter finds it.
PyObject* await_iter(PyObject* o) {
  if (PyCoro_CheckExact(o)) return Py_NewRef(o);
  if (PyGen_CheckExact(o)) {
    PyObject* code = PyObject_GetAttrString(o, "gi_code");
    if (!code) return nullptr;
    int flags = py::code_flags(code);
    Py_DECREF(code);
    if (flags < 0) return nullptr;
    // A generator is awaited directly when its code has this bit, which types.coroutine sets.
    // Other generators fall through to the slot check and end in its TypeError.
    if (flags & kIterableCoroutineFlag) return Py_NewRef(o);
  }
  unaryfunc am_await = Py_TYPE(o)->tp_as_async ? Py_TYPE(o)->tp_as_async->am_await : nullptr;
  if (!am_await) {
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(o)->tp_name);
    return nullptr;
  }
  PyObject* it = am_await(o);
  if (!it) return nullptr;
  if (PyCoro_CheckExact(it)) {
    Py_DECREF(it);
    PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
    return nullptr;
  }
  if (!PyIter_Check(it)) {
    // The message reads the type name through `it`, so the reference is dropped afterwards.
    PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it)->tp_name);
    Py_DECREF(it);
    return nullptr;
  }
  return it;
}

// Turns what the frame left in its slots into an Outcome. A finished frame is checked first, then
// a value for the event loop, then an item. Slots are emptied as they are read, which passes
// ownership to `*out` and keeps a stale value from being reported after the next resume.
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
  PyErr_SetString(PyExc_SystemError, "native frame suspended without a value");
  return Outcome::Error;
}

// make_exception's work for throw(type[, value[, traceback]]).
PyObject* make_exception(PyObject* type, PyObject* value, PyObject* tb) {
  if (tb == Py_None) tb = nullptr;
  if (tb && !PyTraceBack_Check(tb)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return nullptr;
  }
  PyObject* inst = nullptr;
  // With a class, throw(ValueError, "x") builds ValueError("x"), throw(ValueError, (1, 2)) builds
  // ValueError(1, 2), and a value that is already a ValueError is used as it is.
  if (PyExceptionClass_Check(type)) {
    int is = value ? PyObject_IsInstance(value, type) : 0;
    if (is < 0) return nullptr;
    if (is)
      inst = Py_NewRef(value);
    else if (!value || value == Py_None)
      inst = PyObject_CallNoArgs(type);
    else if (PyTuple_Check(value))
      inst = PyObject_Call(type, value, nullptr);
    else
      inst = PyObject_CallOneArg(type, value);
    if (!inst) return nullptr;
    // A class can override __new__ and return something else, which could not be raised.
    if (!PyExceptionInstance_Check(inst)) {
      PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", type,
                   Py_TYPE(inst)->tp_name);
      Py_DECREF(inst);
      return nullptr;
    }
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
  if (tb && PyException_SetTraceback(inst, tb) < 0) {
    Py_DECREF(inst);
    return nullptr;
  }
  return inst;
}

}  // namespace

// Raises `exc` with the traceback it already carries. PyErr_Restore steals its three arguments, so
// the new references leave the caller's own untouched.
void set_error(PyObject* exc) {
  PyObject* tb = PyException_GetTraceback(exc);
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), Py_NewRef(exc), tb);
}

void set_stop_iteration(PyObject* value) {
  if (value == Py_None) {
    PyErr_SetNone(PyExc_StopIteration);
    return;
  }
  // An instance, so that a tuple or an exception as the value stays whole.
  PyObject* e = PyObject_CallOneArg(PyExc_StopIteration, value);
  // Building the instance failed; that error stays set and takes the place of the StopIteration.
  if (!e) return;
  PyErr_SetObject(PyExc_StopIteration, e);
  Py_DECREF(e);
}

// Needs an error to be set. It swaps that error for RuntimeError(message), with the original as
// cause and context, so that a stop exception escaping a body isn't mistaken for a normal end.
void replace_stop(const char* message) {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  // Just the instance survives as the cause, so the separately fetched traceback has to be
  // attached to it.
  if (tb && v) PyException_SetTraceback(v, tb);
  PyErr_SetString(PyExc_RuntimeError, message);
  PyObject *t2, *v2, *tb2;
  PyErr_Fetch(&t2, &v2, &tb2);
  PyErr_NormalizeException(&t2, &v2, &tb2);
  if (v2 && v) {
    // Both setters steal a reference, so each gets a new one and `v` is still released below.
    PyException_SetCause(v2, Py_NewRef(v));
    PyException_SetContext(v2, Py_NewRef(v));
  }
  Py_XDECREF(t);
  Py_XDECREF(v);
  Py_XDECREF(tb);
  PyErr_Restore(t2, v2, tb2);
}

// On true, `*inst` is a new reference the caller must release; on false a Python error is set.
bool parse_throw_args(const char* method, PyObject* const* args, Py_ssize_t nargs, PyObject** inst) {
  if (nargs < 1) {
    PyErr_Format(PyExc_TypeError, "%s expected at least 1 argument, got %zd", method, nargs);
    return false;
  }
  if (nargs > 3) {
    PyErr_Format(PyExc_TypeError, "%s expected at most 3 arguments, got %zd", method, nargs);
    return false;
  }
#if PY_VERSION_HEX >= 0x030C0000
  // When a warning filter turns the deprecation into an exception, PyErr_WarnEx returns -1 and the
  // throw fails with it.
  if (nargs > 1 &&
      PyErr_WarnEx(PyExc_DeprecationWarning,
                   "the (type, exc, tb) signature of throw() is deprecated, use the single-arg signature instead.",
                   1) < 0)
    return false;
#endif
  *inst = make_exception(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
  return *inst != nullptr;
}

// Py_VISIT skips null slots and returns from this function as soon as a visit gives a nonzero
// result.
int visit_frame(Frame& f, visitproc visit, void* arg) {
  Py_VISIT(f.inner);
  Py_VISIT(f.yielded);
  Py_VISIT(f.item);
  Py_VISIT(f.sent);
  Py_VISIT(f.result.ptr());
  if (f.args)
    for (std::size_t i = 0; i < f.args->size(); ++i) Py_VISIT((*f.args)[i].ptr());
  return 0;
}

// Delivers `value` or `exc` to a suspended frame. If the frame is awaiting, the delegate in
// f.inner gets it first, and the C++ body isn't resumed as long as the delegate keeps yielding.
// Once the delegate ends, its result or error is stored in the waiting PyAwaiter and the body
// continues from its co_await.
Outcome step(std::coroutine_handle<> h, Frame& f, PyObject* value, PyObject* exc, bool close_delegate,
             PyObject** out) {
  if (f.inner) {
    PyObject* o = nullptr;
    Status st = Status::Error;
    bool missing = false;
    // Without `close_delegate`, a GeneratorExit is thrown into the delegate like any other
    // exception.
    bool closing = close_delegate && exc && PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit);
    if (closing) {
      // Like `yield from`: close the delegate, then raise GeneratorExit (or close's own error) here.
      if (close_iter(f.inner) == 0) set_error(exc);
    } else if (exc) {
      st = throw_to(f.inner, exc, &o, &missing);
      if (missing) set_error(exc);
    } else {
      st = send_to(f.inner, value, &o);
    }
    if (!closing && !missing && st == Status::Yield) {
      *out = o;
      return Outcome::Yield;
    }
    // Both slots are emptied before the resume below, because the body may reach another co_await
    // and fill them again.
    PyAwaiter* a = std::exchange(f.awaiter, nullptr);
    Py_CLEAR(f.inner);
    if (!closing && !missing && st == Status::Return)
      a->result = nb::steal(o);
    else
      a->error.emplace();
  } else if (exc) {
    // Set as the current Python error first, since the default-constructed nb::python_error in
    // `pending` captures it from there.
    set_error(exc);
    f.pending.emplace();
  } else if (value != Py_None) {
    // A sent value is kept for the body when no delegate is there to take it; an earlier one still
    // in the slot is released.
    Py_XSETREF(f.sent, Py_NewRef(value));
  }
  h.resume();
  return after_resume(h, f, out);
}

PyTypeObject* make_type(PyType_Spec* spec) {
  PyObject* tp = PyType_FromSpec(spec);
  if (!tp) raise_current();
  return reinterpret_cast<PyTypeObject*>(tp);
}

// Makes isinstance checks against the abstract class succeed without inheriting from it.
void register_abc(const char* abc, PyTypeObject* tp) {
  nb::module_::import_("collections.abc").attr(abc).attr("register")(nb::handle(reinterpret_cast<PyObject*>(tp)));
}

}  // namespace detail

// Makes the first send at once. Returning false resumes the body without suspending, so an
// awaitable that finishes or fails immediately never reaches the event loop. On a yield, the frame
// takes over `it` and `out` and remembers this awaiter, which stays alive inside the suspended
// coroutine and is where step() later stores the outcome.
bool PyAwaiter::await_suspend(std::coroutine_handle<>) {
  PyObject* it = detail::await_iter(awaitable.ptr());
  if (!it) {
    error.emplace();
    return false;
  }
  PyObject* out = nullptr;
  switch (detail::send_to(it, Py_None, &out)) {
    case detail::Status::Yield:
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

}  // namespace kavren::rt
