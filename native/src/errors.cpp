/*
 * Moves errors between C++ exceptions and the interpreter's error indicator. The raising functions
 * set the indicator and throw nb::python_error, which takes the pending error over; restore goes
 * the other way, choosing a Python type for a caught C++ exception. The string and truth helpers
 * wrap C API calls and report failure through raise_current, so they return a valid result or
 * throw. The GIL must be held throughout.
 */
#include <cerrno>
#include <cstdarg>
#include <stdexcept>
#include <system_error>

#include "internal.hpp"

namespace kavren::rt {

nb::object error_value(const nb::python_error& e) {
  nb::handle v = e.value();
  if (v.is_valid() && PyExceptionInstance_Check(v.ptr())) return nb::borrow(v);
  // Raised lazily (type plus a raw value): normalise a copy so the caught error stays intact.
  PyObject* type = e.type().ptr();
  PyObject* value = v.ptr();
  PyObject* tb = e.traceback().release().ptr();
  // PyErr_NormalizeException replaces references it owns, while type and value are only borrowed
  // from e. The traceback is already owned through release().
  Py_XINCREF(type);
  Py_XINCREF(value);
  PyErr_NormalizeException(&type, &value, &tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  // Without a value the result is None, so error_text gives "None".
  if (!value) return nb::none();
  return nb::steal(value);
}

nb::str error_text(const nb::python_error& e) { return text(error_value(e)); }

void raise(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw nb::python_error();
}

void raise(PyObject* type, nb::handle message) {
  // An instance, so the error carries exactly this text even for KeyError-like types.
  PyObject* exc = PyObject_CallOneArg(type, message.ptr());
  // If building the exception fails, that failure is thrown in place of the requested error.
  if (!exc) throw nb::python_error();
  PyErr_SetObject(type, exc);
  Py_DECREF(exc);
  throw nb::python_error();
}

void raise_cat(PyObject* type, std::initializer_list<nb::handle> parts) { raise(type, cat(parts)); }

void raise_format(PyObject* type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // This takes the C API's format codes, such as %U for a str object, not the full printf set.
  PyObject* message = PyUnicode_FromFormatV(format, args);
  va_end(args);
  if (!message) throw nb::python_error();
  // raise leaves by throwing, so the owner is what releases the message.
  nb::object owned = nb::steal(message);
  raise(type, owned);
}

void raise_current() {
  // nb::python_error needs a pending error to take over, so a call that failed without setting one
  // gets a SystemError.
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  throw nb::python_error();
}

// exc must hold an exception, since rethrowing a null pointer is undefined.
nb::python_error as_python_error(std::exception_ptr exc) noexcept {
  detail::restore(std::move(exc));
  return nb::python_error();
}

nb::str cat(std::initializer_list<nb::handle> parts) {
  // One allocation of the final width, filled part by part.
  Py_ssize_t length = 0;
  // The widest character bound fixes the storage of the result. For "ab" and "é" the length is 3
  // and the bounds are 127 and 255, so one byte per character is enough. No parts give an empty
  // string.
  Py_UCS4 widest = 0;
  for (nb::handle p : parts) {
    // The length and width macros read the str layout directly, so the type is checked first.
    if (!PyUnicode_Check(p.ptr())) {
      PyErr_Format(PyExc_TypeError, "expected str instance, %.80s found", Py_TYPE(p.ptr())->tp_name);
      raise_current();
    }
    if (py::str_ready(p.ptr()) < 0) raise_current();
    length += PyUnicode_GET_LENGTH(p.ptr());
    Py_UCS4 w = PyUnicode_MAX_CHAR_VALUE(p.ptr());
    if (w > widest) widest = w;
  }
  PyObject* out = PyUnicode_New(length, widest);
  if (!out) raise_current();
  Py_ssize_t at = 0;
  for (nb::handle p : parts) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(p.ptr());
    // Each part lands where the previous one ended: "ab" at 0, then "é" at 2. On failure the
    // partly filled string is dropped before throwing.
    if (n && PyUnicode_CopyCharacters(out, at, p.ptr(), 0, n) < 0) {
      Py_DECREF(out);
      raise_current();
    }
    at += n;
  }
  return nb::steal<nb::str>(out);
}

bool truthy(nb::handle value) {
  // Truth testing can run Python code and fail; -1 is kept apart from false and thrown.
  int r = PyObject_IsTrue(value.ptr());
  if (r < 0) raise_current();
  return r != 0;
}

nb::str text(nb::handle obj) {
  PyObject* s = PyObject_Str(obj.ptr());
  if (!s) raise_current();
  return nb::steal<nb::str>(s);
}

nb::str text_repr(nb::handle obj) {
  PyObject* s = PyObject_Repr(obj.ptr());
  if (!s) raise_current();
  return nb::steal<nb::str>(s);
}

}  // namespace kavren::rt

#include "internal.hpp"

namespace kavren::rt::detail {

// The first matching handler wins, so specific types must stay above std::exception, which would
// otherwise catch them and make them all RuntimeError.
void restore(std::exception_ptr exc) noexcept {
  try {
    std::rethrow_exception(exc);
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const nb::builtin_exception& e) {
    PyObject* type = PyExc_RuntimeError;
    // Kinds not listed keep the RuntimeError default.
    switch (e.type()) {
      case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
      case nb::exception_type::index_error: type = PyExc_IndexError; break;
      case nb::exception_type::key_error: type = PyExc_KeyError; break;
      case nb::exception_type::value_error: type = PyExc_ValueError; break;
      case nb::exception_type::type_error: type = PyExc_TypeError; break;
      case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
      case nb::exception_type::import_error: type = PyExc_ImportError; break;
      case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
      default: break;
    }
    PyErr_SetString(type, e.what());
  } catch (const std::bad_cast&) {
    PyErr_SetString(PyExc_TypeError, "value of an unexpected type");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::out_of_range& e) {
    PyErr_SetString(PyExc_IndexError, e.what());
  } catch (const std::invalid_argument& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::domain_error& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::length_error& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::overflow_error& e) {
    PyErr_SetString(PyExc_OverflowError, e.what());
  } catch (const std::range_error& e) {
    PyErr_SetString(PyExc_OverflowError, e.what());
  } catch (const std::system_error& e) {
    // OSError(errno, strerror) picks the matching subclass (FileNotFoundError, ...).
    if (e.code().category() == std::generic_category() || e.code().category() == std::system_category()) {
      // PyErr_SetFromErrno reads the global errno, so the code is stored there first. Codes from
      // other categories are not errno values and keep only their text.
      errno = e.code().value();
      PyErr_SetFromErrno(PyExc_OSError);
    } else {
      PyErr_SetString(PyExc_OSError, e.what());
    }
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    // Reached by thrown values outside the std::exception hierarchy, such as an int.
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

}  // namespace kavren::rt::detail
