// A test-only module (never installed): native coroutines and async generators that mirror the
// Python ones in tests/runtime/mirror.py line for line, and small entry points to the runtime's
// helpers, so tests can hold the runtime against the interpreter.
#include <kavren/rt.hpp>
#include <nanobind/stl/string.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>

namespace nb = nanobind;
namespace rt = kavren::rt;

namespace {

rt::Global nest_fn;

void append(nb::handle log, nb::handle item) {
  if (PyList_Append(log.ptr(), item.ptr()) < 0) rt::raise_current();
}

[[noreturn]] void raise_object(nb::handle exc) {
  if (PyExceptionClass_Check(exc.ptr()))
    PyErr_SetNone(exc.ptr());
  else
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  rt::raise_current();
}

// async def returns(value): return value
rt::Coro returns(rt::Args a) { co_return nb::borrow(a[0]); }

// async def raises(exc): raise exc
rt::Coro raises(rt::Args a) {
  raise_object(a[0]);
  co_return nb::none();
}

// async def calls(fn): return fn()
rt::Coro calls(rt::Args a) { co_return a[0](); }

// async def awaits(aw): return await aw
rt::Coro awaits(rt::Args a) { co_return co_await a[0]; }

// async def awaits_both(first, second): return [await first, await second]
rt::Coro awaits_both(rt::Args a) {
  nb::object x = co_await a[0];
  nb::object y = co_await a[1];
  nb::list out;
  out.append(x);
  out.append(y);
  co_return out;
}

// async def awaits_then_logs(aw, log):
//     try:
//         return await aw
//     finally:
//         log.append("finally")
rt::Coro awaits_then_logs(rt::Args a) {
  std::optional<nb::python_error> error;
  nb::object r;
  try {
    r = co_await a[0];
  } catch (nb::python_error& e) {
    error.emplace(std::move(e));
  }
  append(a[1], nb::str("finally"));
  if (error) throw std::move(*error);
  co_return r;
}

// async def nest(n): return 0 if n == 0 else 1 + await nest(n - 1)
rt::Coro nest(rt::Args a) {
  long n = nb::cast<long>(a[0]);
  if (n == 0) co_return nb::int_(0);
  nb::object inner = co_await nest_fn.get()(nb::int_(n - 1));
  co_return nb::int_(1 + nb::cast<long>(inner));
}

// async def with_manager(cm, aw, log):
//     async with cm as value:
//         log.append(value)
//         return await aw
rt::Coro with_manager(rt::Args a) {
  rt::AsyncWith cm(a[0]);
  nb::object value = co_await cm.enter();
  std::optional<nb::python_error> error;
  nb::object r = nb::none();
  try {
    append(a[2], value);
    r = co_await a[1];
  } catch (nb::python_error& e) {
    error.emplace(std::move(e));
  }
  co_await cm.exit(error);
  co_return r;
}

// async def yields(items):
//     for item in items:
//         yield item
rt::AsyncGen yields(rt::Args a) {
  for (nb::handle item : a[0]) co_yield nb::borrow(item);
}

// async def catches(log):
//     try:
//         yield 1
//     except ValueError as e:
//         log.append("caught " + str(e))
//         yield "after"
//     yield 2
rt::AsyncGen catches(rt::Args a) {
  std::optional<nb::str> caught;
  try {
    co_yield nb::int_(1);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    caught = rt::error_text(e);
  }
  if (caught) {
    append(a[0], rt::cat({nb::str("caught "), *caught}));
    co_yield nb::str("after");
  }
  co_yield nb::int_(2);
}

// async def cleans_up(aw, log):
//     try:
//         yield 1
//         yield 2
//     finally:
//         log.append("cleanup")
//         await aw
//         log.append("cleaned")
rt::AsyncGen cleans_up(rt::Args a) {
  std::optional<nb::python_error> error;
  try {
    co_yield nb::int_(1);
    co_yield nb::int_(2);
  } catch (nb::python_error& e) {
    error.emplace(std::move(e));
  }
  append(a[1], nb::str("cleanup"));
  co_await a[0];
  append(a[1], nb::str("cleaned"));
  if (error) throw std::move(*error);
}

// async def awaiting(aw, log):
//     try:
//         yield 1
//         value = await aw
//         yield value
//     finally:
//         log.append("finally")
rt::AsyncGen awaiting(rt::Args a) {
  std::optional<nb::python_error> error;
  try {
    co_yield nb::int_(1);
    nb::object value = co_await a[0];
    co_yield value;
  } catch (nb::python_error& e) {
    error.emplace(std::move(e));
  }
  append(a[1], nb::str("finally"));
  if (error) throw std::move(*error);
}

// async def echoes(log):
//     value = yield "ready"
//     while True:
//         log.append(value)
//         value = yield value
rt::AsyncGen echoes(rt::Args a) {
  nb::object value = co_yield nb::str("ready");
  for (;;) {
    append(a[0], value);
    value = co_yield value;
  }
}

[[noreturn]] void throw_cpp(const std::string& kind) {
  if (kind == "out_of_range") throw std::out_of_range("index 7 is out of range");
  if (kind == "invalid_argument") throw std::invalid_argument("not a number");
  if (kind == "bad_alloc") throw std::bad_alloc();
  if (kind == "overflow") throw std::overflow_error("too large");
  if (kind == "system") throw std::system_error(ENOENT, std::generic_category(), "open");
  throw std::runtime_error("plain failure");
}

nb::object cpp_error(rt::Args& a) { throw_cpp(nb::cast<std::string>(a[0])); }

rt::Coro cpp_error_async(rt::Args a) {
  std::string kind = nb::cast<std::string>(a[0]);
  co_await a[1];
  throw_cpp(kind);
}

nb::object mapping_get(rt::Args& a) { return rt::get(a[0], a[1], a[2]); }

nb::object mapping_get_item(rt::Args& a) {
  nb::object v = rt::get_item(a[0], a[1]);
  return v.is_valid() ? nb::make_tuple(true, v) : nb::make_tuple(false, nb::none());
}

nb::object interned(rt::Args&) { return nb::borrow(rt::name<"request_id">()); }

}  // namespace

NB_MODULE(_kavren_testext, m) {
  rt::init(m);
  auto any = [](const char* n) { return rt::arg(n); };
  m.attr("returns") = rt::function(m, {"returns", {any("value")}}, returns);
  m.attr("raises") = rt::function(m, {"raises", {any("exc")}}, raises);
  m.attr("calls") = rt::function(m, {"calls", {any("fn")}}, calls);
  m.attr("awaits") = rt::function(m, {"awaits", {any("aw")}}, awaits);
  m.attr("awaits_both") = rt::function(m, {"awaits_both", {any("first"), any("second")}}, awaits_both);
  m.attr("awaits_then_logs") = rt::function(m, {"awaits_then_logs", {any("aw"), any("log")}}, awaits_then_logs);
  nb::object nest_obj = rt::function(m, {"nest", {rt::arg("n", rt::Type::Int)}}, nest);
  nest_fn.set(nest_obj);
  m.attr("nest") = nest_obj;
  m.attr("with_manager") = rt::function(m, {"with_manager", {any("cm"), any("aw"), any("log")}}, with_manager);
  m.attr("yields") = rt::function(m, {"yields", {any("items")}}, yields);
  m.attr("catches") = rt::function(m, {"catches", {any("log")}}, catches);
  m.attr("cleans_up") = rt::function(m, {"cleans_up", {any("aw"), any("log")}}, cleans_up);
  m.attr("awaiting") = rt::function(m, {"awaiting", {any("aw"), any("log")}}, awaiting);
  m.attr("echoes") = rt::function(m, {"echoes", {any("log")}}, echoes);
  m.attr("cpp_error") = rt::function(m, {"cpp_error", {rt::arg("kind", rt::Type::Str)}}, cpp_error);
  m.attr("cpp_error_async") =
      rt::function(m, {"cpp_error_async", {rt::arg("kind", rt::Type::Str), any("aw")}}, cpp_error_async);
  m.attr("mapping_get") =
      rt::function(m, {"mapping_get", {any("mapping"), any("key"), rt::arg("default").def_none()}}, mapping_get);
  m.attr("mapping_get_item") = rt::function(m, {"mapping_get_item", {any("mapping"), any("key")}}, mapping_get_item);
  m.attr("interned") = rt::function(m, {"interned", {}}, interned);
}
