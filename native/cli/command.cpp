/*
 * Builds click groups and commands on native functions and runs each command's coroutine under one
 * error handler. command() stores the run and work functions in a Command and attaches the
 * decorated callback to its group. When that callback is invoked, hand_over() binds run to a tuple
 * of prefix, work and values and gives it to handle_async_command. run() unpacks the tuple, awaits
 * the work and turns an ordinary error into a printed line and exit status 1. A Command must
 * therefore pass through command() before hand_over() uses it.
 */
#include <kavren/cli/command.hpp>

#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace kavren::cli {

namespace {

nb::object click_attr(const char* name) { return global("click").attr(name); }

nb::object nothing(rt::Args&) { return nb::none(); }

// run_<function>: bound to (prefix, work, values).
rt::Coro run(rt::Args a) {
  // The tuple built in hand_over(), placed here by the method object. Its items are read by fixed
  // position, so the order in both functions must stay the same.
  nb::handle bound = a[0];
  std::optional<nb::python_error> failure;
  try {
    nb::object work = nb::borrow(PyTuple_GET_ITEM(bound.ptr(), 1));
    co_await work(nb::borrow(PyTuple_GET_ITEM(bound.ptr(), 2)));
  } catch (nb::python_error& e) {
    if (!rt::is_ordinary(e)) throw;
    failure.emplace(std::move(e));
  }
  if (failure) {
    helper("print_error", rt::cat({nb::borrow(PyTuple_GET_ITEM(bound.ptr(), 0)), rt::error_text(*failure)}));
    // Raised outside the try block, so the handler above does not catch this SystemExit.
    fail();
  }
  co_return nb::none();
}

}  // namespace

nb::object group(const char* function, const char* name, const char* help) {
  nb::handle m = this_module();
  nb::object fn = rt::function(m, {function, {}, help}, nothing);
  nb::object grp = click_attr("group")(nb::str(name))(fn);
  m.attr(function) = grp;
  return grp;
}

nb::dict attrs(std::initializer_list<std::pair<const char*, nb::object>> entries) {
  nb::dict d;
  for (const auto& [key, value] : entries) d[key] = value;
  return d;
}

void command(Command& cmd, nb::handle group, const char* function, const char* name, const char* help,
             std::initializer_list<const char*> params, std::initializer_list<Param> click_params,
             rt::SyncBody callback, rt::CoroBody work) {
  nb::handle m = this_module();
  std::vector<rt::Param> declared;
  // The order here fixes the index that param() takes: with {"session_id", "limit"}, param(a, 1)
  // is the limit.
  for (const char* p : params) declared.push_back(rt::arg(p));
  nb::object fn = rt::function(m, {function, std::move(declared), help}, callback);

  // The run coroutine sees the parsed values through the object it is bound to, as a closure would.
  std::string owner = std::string(function) + ".<locals>";
  std::string run_name = std::string("run_") + function;
  cmd.run.set(rt::method(m, owner.c_str(), {run_name.c_str(), {rt::self_arg()}}, run));
  cmd.work.set(rt::function(m, {function, {rt::arg("values")}}, work));

  // Decorators apply bottom-up: the last one written is applied first.
  nb::object decorated = fn;
  // For click_params {A, B} the result is A(B(fn)).
  for (auto it = std::rbegin(click_params); it != std::rend(click_params); ++it) {
    nb::list decls;
    if (it->decl) decls.append(nb::str(it->decl));
    PyObject* decorator = PyObject_Call(click_attr(it->decorator).ptr(), nb::tuple(decls).ptr(), it->attrs.ptr());
    if (!decorator) rt::raise_current();
    decorated = nb::steal(decorator)(decorated);
  }
  m.attr(function) = group.attr("command")(nb::str(name))(decorated);
}

nb::object hand_over(const Command& cmd, rt::Args& a) {
  nb::list values;
  for (std::size_t i = 0; i < a.size(); ++i) values.append(a[i]);
  nb::object bound = nb::make_tuple(nb::str(cmd.prefix), cmd.work.get(), nb::tuple(values));
  // The method object passes `bound` as the first argument, so handle_async_command can call the
  // coroutine function with no arguments.
  PyObject* run_fn = PyMethod_New(cmd.run.ptr(), bound.ptr());
  if (!run_fn) rt::raise_current();
  global("handle_async_command")(nb::steal(run_fn));
  return nb::none();
}

// Here a[0] is the tuple of parsed values, the one argument run() gives the work. The index is not
// range-checked, so it must be below the number of declared parameters.
nb::object param(rt::Args& a, std::size_t index) {
  return nb::borrow(PyTuple_GET_ITEM(a[0].ptr(), static_cast<Py_ssize_t>(index)));
}

nb::object setup_client() { return global("setup_client")(); }

void fail() { rt::raise(PyExc_SystemExit, nb::int_(1)); }

}  // namespace kavren::cli
