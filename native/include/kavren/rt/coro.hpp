// C++20 coroutines that live as Python coroutines and asynchronous generators.
//
//   rt::Coro body(rt::Args a) {
//     nb::object r = co_await a[1].attr("check")();   // any Python awaitable, `yield from` style
//     co_return r;
//   }
//   rt::AsyncGen chunks(rt::Args a) {
//     nb::object sent = co_yield nb::str("piece");     // one item; asend(v) makes `sent` v
//   }
//
// An awaited Python error is thrown at the co_await as nb::python_error. Closing a suspended
// frame throws GeneratorExit (not an ordinary error) at its suspension point, so handlers that
// re-raise non-ordinary errors let RAII and clean-up code run. co_yield/co_await may not appear
// inside a catch handler: keep the caught error and act on it after the handler.
#pragma once
#include <nanobind/nanobind.h>

#include "compat.hpp"

#include <coroutine>
#include <exception>
#include <optional>

#include "function.hpp"

namespace kavren::rt {
namespace nb = nanobind;

struct PyAwaiter;

// Coroutine frames come from a small cache of recently freed blocks: an execution allocates and
// frees one frame per call, and the general allocator costs more than the call's own work.
void* frame_alloc(std::size_t size);
void frame_free(void* p, std::size_t size) noexcept;

struct FrameAllocation {
  static void* operator new(std::size_t size) { return frame_alloc(size); }
  static void operator delete(void* p, std::size_t size) noexcept { frame_free(p, size); }
};

// State shared by both frame kinds; the runtime drives it from the Python-facing objects.
struct Frame {
  PyObject* inner = nullptr;       // iterator of the awaitable being delegated to
  PyObject* yielded = nullptr;     // what that iterator yielded, passed up to the event loop
  PyAwaiter* awaiter = nullptr;    // the suspended co_await, which receives the inner outcome
  PyObject* item = nullptr;        // async generators: the value of the pending co_yield
  PyObject* sent = nullptr;        // async generators: what asend() gave the resumed co_yield
  std::optional<nb::python_error> pending;  // error to raise at a co_yield on resumption
  std::exception_ptr exc;          // the body's uncaught exception
  nb::object result;               // co_return value
  Args* args = nullptr;            // the frame's own arguments, visited by the garbage collector

  Frame() = default;
  explicit Frame(Args& a) : args(&a) {}
  ~Frame() {
    Py_XDECREF(inner);
    Py_XDECREF(yielded);
    Py_XDECREF(item);
    Py_XDECREF(sent);
  }
};

struct PyAwaiter {
  nb::handle awaitable;
  Frame* frame;
  nb::object result;
  std::optional<nb::python_error> error;

  PyAwaiter(nb::handle aw, Frame* f) noexcept : awaitable(aw), frame(f) {}

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h);
  nb::object await_resume() {
    if (error) {
      nb::python_error e = std::move(*error);
      error.reset();
      throw e;
    }
    return std::move(result);
  }
};

class Coro {
 public:
  struct promise_type : Frame, FrameAllocation {
    promise_type() = default;
    template <class... Rest>
    explicit promise_type(Args& a, Rest&...) : Frame(a) {}

    Coro get_return_object() { return Coro(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(nb::object v) { result = std::move(v); }
    void unhandled_exception() noexcept { exc = std::current_exception(); }
    PyAwaiter await_transform(nb::handle aw) { return PyAwaiter(aw, this); }
    template <class T>
      requires requires(T&& t, Frame* f) { static_cast<T&&>(t).awaiter(f); }
    auto await_transform(T&& t) { return static_cast<T&&>(t).awaiter(this); }
  };

  explicit Coro(std::coroutine_handle<promise_type> h) : h_(h) {}
  Coro(Coro&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Coro(const Coro&) = delete;
  ~Coro() { if (h_) h_.destroy(); }
  std::coroutine_handle<promise_type> release() noexcept { return std::exchange(h_, {}); }

 private:
  std::coroutine_handle<promise_type> h_;
};

class AsyncGen {
 public:
  struct promise_type : Frame, FrameAllocation {
    promise_type() = default;
    template <class... Rest>
    explicit promise_type(Args& a, Rest&...) : Frame(a) {}

    struct YieldAwaiter {
      Frame* frame;
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<>) const noexcept {}
      nb::object await_resume() const {
        if (frame->pending) {
          nb::python_error e = std::move(*frame->pending);
          frame->pending.reset();
          throw e;
        }
        PyObject* v = std::exchange(frame->sent, nullptr);
        return v ? nb::steal(v) : nb::none();
      }
    };

    AsyncGen get_return_object() { return AsyncGen(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { exc = std::current_exception(); }
    PyAwaiter await_transform(nb::handle aw) { return PyAwaiter(aw, this); }
    template <class T>
      requires requires(T&& t, Frame* f) { static_cast<T&&>(t).awaiter(f); }
    auto await_transform(T&& t) { return static_cast<T&&>(t).awaiter(this); }
    YieldAwaiter yield_value(nb::object v) {
      Py_XDECREF(item);
      item = v.release().ptr();
      return YieldAwaiter{this};
    }
  };

  explicit AsyncGen(std::coroutine_handle<promise_type> h) : h_(h) {}
  AsyncGen(AsyncGen&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  AsyncGen(const AsyncGen&) = delete;
  ~AsyncGen() { if (h_) h_.destroy(); }
  std::coroutine_handle<promise_type> release() noexcept { return std::exchange(h_, {}); }

 private:
  std::coroutine_handle<promise_type> h_;
};

// Runtime use: wrap a fresh frame into its Python object.
nb::object wrap_coroutine(std::coroutine_handle<Coro::promise_type> h, nb::handle name, nb::handle qualname);
nb::object wrap_async_generator(std::coroutine_handle<AsyncGen::promise_type> h, nb::handle name,
                                nb::handle qualname);

}  // namespace kavren::rt
