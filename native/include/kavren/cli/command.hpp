// The command pattern of the command groups, written once. A command's function (the click
// callback) hands a coroutine function of no arguments, `run_<function>`, to the module's
// handle_async_command. That coroutine runs the command's work inside one catch-all: an ordinary
// error ends in the command's prefix and the error's text through print_error, then exit
// status 1; anything else (SystemExit, cancellation, an interrupt) passes through untouched.
//
//   cli::Command create_cmd{"Error creating session: "};
//   nb::object create_session(rt::Args& a) { return cli::hand_over(create_cmd, a); }
//   rt::Coro create_work(rt::Args a) {
//     nb::object client = co_await cli::setup_client();
//     nb::object id = co_await client.attr("create_session")("title"_a = cli::param(a, 0));
//     ...
//     co_return nb::none();
//   }
#pragma once
#include <kavren/cli/console.hpp>

namespace kavren::cli {
namespace nb = nanobind;
namespace rt = kavren::rt;

// click.group(name)(fn) for a group whose own function does nothing; `function` names that
// function and the module attribute, `help` is its docstring.
nb::object group(const char* function, const char* name, const char* help);

// A click parameter, applied as its decorator would be: click.<decorator>(decl, **attrs).
struct Param {
  const char* decorator;  // "option", "argument" or "confirmation_option"
  const char* decl;       // "--limit", "session_id"; nullptr for click's own default
  nb::dict attrs;
};

// Keyword arguments for a click parameter: {"default": ..., "help": ...}.
nb::dict attrs(std::initializer_list<std::pair<const char*, nb::object>> entries);

// One command: the prefix of its error line, and what command() makes of it.
struct Command {
  explicit Command(const char* error_prefix) : prefix(error_prefix) {}
  const char* prefix;
  rt::Global run;   // run_<function>, bound to (prefix, work, parsed values) at each invocation
  rt::Global work;  // the command's work, a coroutine function of the parsed values
};

// Declares the command's function with `params` (the parsed values, by the names click passes
// them), decorates it with `click_params` in order (top to bottom, as decorators are written)
// and attaches it to `group` under `name`. The module attribute `function` is the click command.
void command(Command& cmd, nb::handle group, const char* function, const char* name, const char* help,
             std::initializer_list<const char*> params, std::initializer_list<Param> click_params,
             rt::SyncBody callback, rt::CoroBody work);

// The callback's whole body: binds `run_<function>` to the parsed values and hands it to the
// module's handle_async_command; returns nothing.
nb::object hand_over(const Command& cmd, rt::Args& a);

// Inside the work: the parsed value at `index`.
nb::object param(rt::Args& a, std::size_t index);

// The module's setup_client(), called now; await the result.
nb::object setup_client();

// The command failed after its line was written: SystemExit(1), which no catch-all stops.
[[noreturn]] void fail();

}  // namespace kavren::cli
