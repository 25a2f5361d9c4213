// Python errors seen from C++: the "ordinary error" rule, texts built in Python's own string space,
// and error builders kept cold (out of line, off the hot path):
//
//   if (!entry.is_valid()) rt::raise_cat(PyExc_ValueError, {nb::str("Invalid model type: "), rt::text(type)});
//   if (n < 0) rt::raise_format(PyExc_ValueError, "negative count %zd", n);
//
// A C++ exception leaving a runtime callable reaches Python as the error a Python user expects:
// std::out_of_range as IndexError, std::invalid_argument/domain_error/length_error as ValueError,
// std::overflow_error/range_error as OverflowError, std::bad_alloc as MemoryError,
// std::system_error as OSError; rt::as_python_error() gives the same mapping as an nb::python_error.
#pragma once
#include <nanobind/nanobind.h>

#include <exception>
#include <initializer_list>

#include "cpython.hpp"

#define KAVREN_COLD __attribute__((cold, noinline))

namespace kavren::rt {
namespace nb = nanobind;

// An ordinary error is an instance of Exception. Cancellation, GeneratorExit,
// KeyboardInterrupt and SystemExit are not, and handlers must re-raise them.
inline bool is_ordinary(const nb::python_error& e) noexcept { return e.matches(PyExc_Exception); }

// The exception instance a caught error carries (normalised when the raiser left it lazy).
nb::object error_value(const nb::python_error& e);

// str() of the caught error, as Python shows it.
nb::str error_text(const nb::python_error& e);

// Raises `type(message)` as a C++ exception that the runtime turns back into the Python error.
[[noreturn]] KAVREN_COLD void raise(PyObject* type, const char* message);
[[noreturn]] KAVREN_COLD void raise(PyObject* type, nb::handle message);

// Raises `type(cat(parts))`: the message joined from Python texts.
[[noreturn]] KAVREN_COLD void raise_cat(PyObject* type, std::initializer_list<nb::handle> parts);

// Raises `type(message)` with a PyUnicode_FromFormat message.
[[noreturn]] KAVREN_COLD void raise_format(PyObject* type, const char* format, ...);

// Throws the error currently set in the interpreter (a SystemError if, wrongly, none is set).
[[noreturn]] KAVREN_COLD void raise_current();

// The Python error a caught C++ exception stands for (see the mapping above).
nb::python_error as_python_error(std::exception_ptr exc) noexcept;

// Joins Python texts; every part must be a str. Keeps surrogates and every other code point intact.
nb::str cat(std::initializer_list<nb::handle> parts);

// The truth of a value, as `if value:` tests it.
bool truthy(nb::handle value);

// str(obj) and repr(obj) as Python texts.
nb::str text(nb::handle obj);
nb::str text_repr(nb::handle obj);

// A reference kept for the life of the process: never released, so no destructor runs after
// the interpreter has gone. Use it for module-level caches (loggers, imported classes, constants).
class Global {
 public:
  void set(nb::object o) noexcept { ptr_ = o.release().ptr(); }
  nb::handle get() const noexcept { return ptr_; }
  PyObject* ptr() const noexcept { return ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

 private:
  PyObject* ptr_ = nullptr;
};

}  // namespace kavren::rt
