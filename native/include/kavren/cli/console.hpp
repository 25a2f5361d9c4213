// The console output helpers that every command module carries, written once: one module's
// copy of this library serves that module only (each compiled module links its own).
//
// Output goes through the module's `print` (its own namespace first, then builtins), so it lands
// on whatever sys.stdout is when the line is written: a terminal, a pipe, click's CliRunner or
// pytest's capture. Colour codes are read from the module's `Fore` and `Style` at that moment.
#pragma once
#include <kavren/rt.hpp>

namespace kavren::cli {
namespace nb = nanobind;

// Remembers the module being initialised; call first, right after rt::init.
void bind(nb::module_& m);

// The module that bind() remembered.
nb::handle this_module();

// `import name` into the module's namespace; returns the module.
nb::object import_into(const char* name);

// Imports colorama with its Fore and Style into the module.
void import_colorama();

// Imports setup_client and handle_async_command from kavren.cli.utils into the module.
void import_utils();

// Calls colorama.init() and defines the seven output helpers in the module.
void init_console();

// A name of the module's namespace as it stands now (NameError when it is gone).
nb::object global(const char* name);

// print(line), with the module's `print`.
void write_line(nb::handle line);

// Fore.<name> and Style.<name>, as the module's Fore and Style hold them now.
nb::object fore(const char* name);
nb::object style(const char* name);

// f-string interpolation: each part in its text form (format(part, "")), joined.
nb::str line(std::initializer_list<nb::handle> parts);

// A new list of texts, such as a table's headers.
nb::list texts(std::initializer_list<const char*> items);

// Calls the module's own binding of an output helper (`print_error`, ...), so one replaced
// there is obeyed, as a Python module's call through its globals would be.
void helper(const char* name, nb::handle text);
void helper(const char* name, nb::handle a, nb::handle b);
void helper(const char* name, nb::handle a, nb::handle b, nb::handle c);

}  // namespace kavren::cli
