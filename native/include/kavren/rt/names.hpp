// Interned names, looked up by their text where they are used, instead of a struct of fields:
//
//   nb::object v = rt::getattr(obj, rt::name<"model_type">());
//   rt::call_method(obj, rt::name<"check">(), prompt);
//
// Each name is interned once, on first use, and kept for the life of the process (an interned
// str outlives every module anyway). rt::intern(text) does the same for a text known only at
// run time.
#pragma once
#include <nanobind/nanobind.h>

#include <cstddef>

#include "cpython.hpp"

namespace kavren::rt {
namespace nb = nanobind;

// A string literal usable as a template argument.
template <std::size_t N>
struct Literal {
  char text[N];
  constexpr Literal(const char (&s)[N]) {  // NOLINT: implicit by design
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};

namespace detail {
PyObject* intern_kept(const char* text);  // raises nb::python_error on failure
}

// The interned str for a literal: borrowed, valid for the life of the process.
template <Literal S>
inline nb::handle name() {
  static PyObject* const kept = detail::intern_kept(S.text);
  return kept;
}

// The interned str for a run-time text, kept like name<>().
inline nb::handle intern(const char* text) { return detail::intern_kept(text); }

// obj.<name>, obj.<name> = value, and obj.<name>(args...) through the vectorcall protocol.
inline nb::object getattr(nb::handle obj, nb::handle name) {
  PyObject* v = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (!v) throw nb::python_error();
  return nb::steal(v);
}

inline void setattr(nb::handle obj, nb::handle name, nb::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw nb::python_error();
}

template <class... A>
inline nb::object call_method(nb::handle obj, nb::handle name, const A&... args) {
  PyObject* argv[] = {obj.ptr(), nb::handle(args).ptr()...};
  PyObject* r = PyObject_VectorcallMethod(name.ptr(), argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          nullptr);
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

}  // namespace kavren::rt
