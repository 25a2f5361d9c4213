/*
 * Prints coloured messages, tables and boxed panels, and installs them as Python functions in the
 * module being initialised. bind() has to come first, because it stores the module and the
 * dictionaries that the other functions read. import_colorama() must precede init_console(), which
 * looks colorama up in the module. message(), table() and panel() build their text and pass it to
 * write_line(), which finds print and calls it; line() joins the parts of the coloured lines.
 * Colours and print are looked up by name on use, so a replacement made in the module takes
 * effect.
 */
#include <kavren/cli/console.hpp>

#include <string>
#include <vector>

namespace kavren::cli {
namespace rt = kavren::rt;

namespace {

// Set by bind(). module_dict is the module's live dictionary, not a copy, so names rebound later
// are seen through it.
rt::Global module, module_dict, builtins_dict;

// A missing name gives an invalid object instead of an error, which lets write_line() go on from
// the module to builtins.
nb::object lookup(nb::handle dict, const char* name) {
  PyObject* v = PyDict_GetItemString(dict.ptr(), name);
  return v ? nb::borrow(v) : nb::object();
}

// format(value, ""), which is what an f-string does with each interpolated value.
nb::object text_form(nb::handle value) {
  // An exact str formats to itself, so the call can be skipped. A str subclass may have its own
  // __format__ and has to take the general path.
  if (PyUnicode_CheckExact(value.ptr())) return nb::borrow(value);
  PyObject* s = PyObject_Format(value.ptr(), nullptr);
  if (!s) rt::raise_current();
  return nb::steal(s);
}

// Counts pieces, not bytes, since a piece such as "─" takes several bytes in UTF-8. Zero or a
// negative count gives an empty text, which table() relies on when it has no headers.
nb::str repeat(const char* piece, Py_ssize_t times) {
  std::string out;
  for (Py_ssize_t i = 0; i < times; ++i) out += piece;
  return nb::str(out.data(), out.size());
}

// A negative count is raised to 0 before the cast, as it would otherwise become a huge unsigned
// size.
nb::str spaces(Py_ssize_t n) { return nb::str(std::string(n > 0 ? static_cast<std::size_t>(n) : 0, ' ').c_str()); }

// Counts code points for a str, not screen columns. Other values go through len(), and one without
// a length raises.
Py_ssize_t length(nb::handle value) {
  if (PyUnicode_Check(value.ptr())) return PyUnicode_GET_LENGTH(value.ptr());
  Py_ssize_t n = PyObject_Length(value.ptr());
  if (n < 0) rt::raise_current();
  return n;
}

// A text padded on the right with spaces to `width` characters; never cut.
nb::str ljust(nb::handle text, Py_ssize_t width) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
  if (n >= width) return nb::borrow<nb::str>(text);
  return rt::cat({text, spaces(width - n)});
}

// A table header aligned to its column: texts natively; anything else as format(h, "<width")
// does it, so a header that is not a text fails as it would in Python.
nb::str header_cell(nb::handle header, Py_ssize_t width) {
  if (PyUnicode_Check(header.ptr())) return ljust(header, width);
  // A width of 7 gives the spec "<7". table() has already taken the header's len(), so a number
  // fails before this point, while a list gets here and raises TypeError because it rejects a
  // non-empty spec.
  nb::str spec(("<" + std::to_string(width)).c_str());
  PyObject* s = PyObject_Format(header.ptr(), spec.ptr());
  if (!s) rt::raise_current();
  return nb::steal<nb::str>(s);
}

nb::object iterate(nb::handle iterable) {
  PyObject* it = PyObject_GetIter(iterable.ptr());
  if (!it) rt::raise_current();
  return nb::steal(it);
}

// The next item of an iterator, or an invalid object at its end.
nb::object next(nb::handle it) {
  PyObject* item = PyIter_Next(it.ptr());
  // PyIter_Next returns null both at the end and on failure; only the error indicator tells them
  // apart. Without this check a failing iterator would look like a finished one.
  if (!item && PyErr_Occurred()) rt::raise_current();
  return nb::steal(item);
}

nb::str cell_text(nb::handle cell) { return rt::text(cell); }

nb::str joined(const std::vector<nb::str>& parts) {
  nb::list items;
  for (const nb::str& p : parts) items.append(p);
  PyObject* s = PyUnicode_Join(nb::str(" | ").ptr(), items.ptr());
  if (!s) rt::raise_current();
  return nb::steal<nb::str>(s);
}

// ---------------------------------------------------------------------------------------------
// The helpers' behaviour.

void message(const char* leading, const char* colour, bool bright, nb::handle text) {
  // Ends the line, so the colour does not run on into later output.
  nb::object reset = style("RESET_ALL");
  nb::object c = fore(colour);
  if (bright)
    write_line(line({nb::str(leading), c, style("BRIGHT"), text, reset}));
  else
    write_line(line({nb::str(leading), c, text, reset}));
}

// Works in two passes: the first measures the columns and the second prints them. Headers and rows
// are each iterated twice, so they must be iterable again, as lists are; a generator would be
// empty the second time.
void table(nb::handle title, nb::handle headers, nb::handle rows) {
  message("\n", "BLUE", true, title);

  std::vector<Py_ssize_t> widths;
  for (nb::object it = iterate(headers), h = next(it); h.is_valid(); h = next(it)) widths.push_back(length(h));
  for (nb::object it = iterate(rows), row = next(it); row.is_valid(); row = next(it)) {
    std::size_t i = 0;
    for (nb::object cells = iterate(row), cell = next(cells); cell.is_valid(); cell = next(cells), ++i) {
      // A row may have fewer cells than there are headers, but not more. The title is already
      // printed when this is raised.
      if (i >= widths.size()) rt::raise(PyExc_IndexError, "list index out of range");
      Py_ssize_t n = PyUnicode_GET_LENGTH(cell_text(cell).ptr());
      if (n > widths[i]) widths[i] = n;
    }
  }

  std::vector<nb::str> parts;
  std::size_t i = 0;
  // The widths are fixed by the first pass, so the index is checked in case the second iteration
  // yields more headers.
  for (nb::object it = iterate(headers), h = next(it); h.is_valid() && i < widths.size(); h = next(it), ++i)
    parts.push_back(header_cell(h, widths[i]));
  write_line(line({fore("CYAN"), joined(parts), style("RESET_ALL")}));

  Py_ssize_t rule = 0;
  for (Py_ssize_t w : widths) rule += w;
  // Adds the three characters of " | " between neighbouring columns. Headers "ID" and "Name" over
  // a row "7", "Alice" give widths 2 and 5, and a rule of 2 + 5 + 3 = 10. With no headers the sum
  // is -3 and the rule is an empty line.
  rule += 3 * (static_cast<Py_ssize_t>(widths.size()) - 1);
  write_line(repeat("-", rule));

  for (nb::object it = iterate(rows), row = next(it); row.is_valid(); row = next(it)) {
    parts.clear();
    i = 0;
    for (nb::object cells = iterate(row), cell = next(cells); cell.is_valid() && i < widths.size();
         cell = next(cells), ++i)
      parts.push_back(ljust(cell_text(cell), widths[i]));
    write_line(joined(parts));
  }
}

// Keeps empty pieces: "a\n" gives "a" and "", and an empty text gives one empty line. A value that
// is not a str needs a split method returning a list.
nb::list split_lines(nb::handle content) {
  PyObject* lines = PyUnicode_Check(content.ptr())
                        ? PyUnicode_Split(content.ptr(), nb::str("\n").ptr(), -1)
                        : PyObject_CallMethod(content.ptr(), "split", "s", "\n");
  if (!lines) rt::raise_current();
  return nb::steal<nb::list>(lines);
}

void panel(nb::handle title, nb::handle content) {
  nb::list lines = split_lines(content);
  Py_ssize_t title_length = length(title);
  Py_ssize_t longest = 0;
  for (nb::handle l : lines) longest = std::max(longest, length(l));
  // The full width of the box, borders included; the two borders and a space beside each make up
  // the 4. Title "Info" and longest line "hello" give 5 + 4 = 9. The top is then 2 + 4 + 2 + 1,
  // the "hello" row 2 + 5 + 0 + 2 and the bottom 1 + 7 + 1, all 9. A change to one of these fills
  // must be matched in the others.
  Py_ssize_t width = std::max(title_length, longest) + 4;

  nb::object blue = fore("BLUE"), bright = style("BRIGHT"), reset = style("RESET_ALL");
  write_line(line({nb::str("\n"), blue, bright, nb::str("┌─"), title, repeat("─", width - title_length - 3),
                   nb::str("┐"), reset}));
  nb::str bar("│"), space(" ");
  // Only the borders are coloured: the codes are reset after the left bar and set again before the
  // right one, so the text between keeps its own look.
  for (nb::handle l : lines)
    write_line(line({blue, bright, bar, reset, space, l, spaces(width - length(l) - 4), space, blue, bright, bar,
                     reset}));
  write_line(line({blue, bright, nb::str("└"), repeat("─", width - 2), nb::str("┘"), reset}));
}

// ---------------------------------------------------------------------------------------------
// The helpers as module functions.

nb::object print_header(rt::Args& a) { message("\n", "BLUE", true, a[0]); return nb::none(); }
nb::object print_success(rt::Args& a) { message("", "GREEN", false, a[0]); return nb::none(); }
nb::object print_warning(rt::Args& a) { message("", "YELLOW", false, a[0]); return nb::none(); }
nb::object print_error(rt::Args& a) { message("", "RED", true, a[0]); return nb::none(); }
nb::object print_info(rt::Args& a) { message("", "CYAN", false, a[0]); return nb::none(); }
// Arguments arrive in the order of the parameter names listed in init_console(), so the two must
// change together.
nb::object print_table(rt::Args& a) { table(a[0], a[1], a[2]); return nb::none(); }
nb::object print_panel(rt::Args& a) { panel(a[0], a[1]); return nb::none(); }

}  // namespace

void bind(nb::module_& m) {
  module.set(nb::borrow(m));
  // Both dictionaries come back as borrowed references, so nb::borrow takes a reference of its own
  // for each before it is stored.
  PyObject* d = PyModule_GetDict(m.ptr());
  if (!d) rt::raise_current();
  module_dict.set(nb::borrow(d));
  builtins_dict.set(nb::borrow(PyEval_GetBuiltins()));
}

nb::handle this_module() { return module.get(); }

nb::object import_into(const char* name) {
  nb::object mod = nb::module_::import_(name);
  nb::handle(module.get()).attr(name) = mod;
  return mod;
}

void import_colorama() {
  nb::object colorama = import_into("colorama");
  nb::handle m = module.get();
  m.attr("Fore") = colorama.attr("Fore");
  m.attr("Style") = colorama.attr("Style");
}

void import_utils() {
  // Only the two functions become names of the module, not utils itself. setup_client() and
  // hand_over() look them up there at each call.
  nb::object utils = nb::module_::import_("kavren.cli.utils");
  nb::handle m = module.get();
  for (const char* name : {"setup_client", "handle_async_command"}) m.attr(name) = utils.attr(name);
}

void init_console() {
  global("colorama").attr("init")();
  nb::handle m = module.get();
  struct Helper {
    const char* name;
    std::initializer_list<const char*> params;
    const char* doc;
    rt::SyncBody body;
  };
  const Helper helpers[] = {
      {"print_header", {"text"}, "Print a header with formatting", print_header},
      {"print_success", {"text"}, "Print success message", print_success},
      {"print_warning", {"text"}, "Print warning message", print_warning},
      {"print_error", {"text"}, "Print error message", print_error},
      {"print_info", {"text"}, "Print information with cyan color", print_info},
      {"print_table", {"title", "headers", "rows"}, "Print a simple table", print_table},
      {"print_panel", {"title", "content"}, "Print a simple panel with a title and content", print_panel},
  };
  for (const Helper& h : helpers) {
    std::vector<rt::Param> params;
    // The table lists bare names; each becomes a declared parameter of the Python function.
    for (const char* p : h.params) params.push_back(rt::arg(p));
    m.attr(h.name) = rt::function(m, {h.name, std::move(params), h.doc}, h.body);
  }
}

nb::object global(const char* name) { return rt::global(module_dict.get(), name); }

void write_line(nb::handle text) {
  nb::object print = lookup(module_dict.get(), "print");
  if (!print.is_valid()) print = lookup(builtins_dict.get(), "print");
  if (!print.is_valid()) rt::raise(PyExc_NameError, "name 'print' is not defined");
  print(text);
}

nb::object fore(const char* name) { return global("Fore").attr(name); }
nb::object style(const char* name) { return global("Style").attr(name); }

nb::str line(std::initializer_list<nb::handle> parts) {
  nb::list pieces;
  // PyUnicode_Join accepts only str items, so each part is converted first; a part holding the
  // number 5 is joined as "5".
  for (nb::handle p : parts) pieces.append(text_form(p));
  PyObject* s = PyUnicode_Join(nb::str("").ptr(), pieces.ptr());
  if (!s) rt::raise_current();
  return nb::steal<nb::str>(s);
}

nb::list texts(std::initializer_list<const char*> items) {
  nb::list out;
  for (const char* t : items) out.append(nb::str(t));
  return out;
}

// The call's result is dropped, but an exception from it reaches the caller. In run() that means a
// failing print_error ends the command with its own error, before fail() is reached.
void helper(const char* name, nb::handle text) { global(name)(text); }
void helper(const char* name, nb::handle a, nb::handle b) { global(name)(a, b); }
void helper(const char* name, nb::handle a, nb::handle b, nb::handle c) { global(name)(a, b, c); }

}  // namespace kavren::cli
