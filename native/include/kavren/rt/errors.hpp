// Python errors seen from C++: the "ordinary error" rule, texts built in Python's own string space.
#pragma once
#include <nanobind/nanobind.h>

#include <initializer_list>

#include "compat.hpp"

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
[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise(PyObject* type, nb::handle message);

// Throws the error currently set in the interpreter.
[[noreturn]] void raise_current();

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
