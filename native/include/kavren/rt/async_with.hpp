// `async with manager as value:` inside an rt::Coro or rt::AsyncGen body:
//
//   rt::AsyncWith cm(manager);              // finds __aenter__/__aexit__ as `async with` does
//   nb::object value = co_await cm.enter();
//   std::optional<nb::python_error> error;
//   try {
//     ... body, co_await allowed ...
//   } catch (nb::python_error& e) {
//     error.emplace(std::move(e));           // catch (...) too: error.emplace(rt::as_python_error(...))
//   }
//   co_await cm.exit(error);                // __aexit__(type, value, tb) or (None, None, None);
//                                           // re-raises `error` unless __aexit__ returned true
//
// co_await may not appear inside a catch handler, hence the error kept for after it. An error
// raised by __aexit__ replaces the body's error and has it as its __context__, as in Python.
#pragma once
#include <nanobind/nanobind.h>

#include <optional>

#include "coro.hpp"

namespace kavren::rt {
namespace nb = nanobind;

struct AsyncExitAwaiter : PyAwaiter {
  nb::object keep;  // the awaitable __aexit__ returned
  std::optional<nb::python_error>* error;

  AsyncExitAwaiter(nb::object aw, std::optional<nb::python_error>* e, Frame* f)
      : PyAwaiter(aw, f), keep(std::move(aw)), error(e) {
    awaitable = keep;
  }
  nb::object await_resume();
};

struct AsyncExit {
  nb::object awaitable;
  std::optional<nb::python_error>* error;
  AsyncExitAwaiter awaiter(Frame* f) && { return AsyncExitAwaiter(std::move(awaitable), error, f); }
};

class AsyncWith {
 public:
  explicit AsyncWith(nb::handle manager);
  nb::object enter();
  AsyncExit exit(std::optional<nb::python_error>& error);

 private:
  nb::object enter_, exit_;
};

}  // namespace kavren::rt
