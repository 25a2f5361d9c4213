// The declared-callable type: Python's binding rules, declared argument types checked before the
// body, and the function attributes (__code__ flags, __signature__, descriptor binding) through
// which inspect, asyncio, pydoc and FastAPI take it for the Python function it stands for.
#include <cstring>
#include <memory>
#include <string>

#include "internal.hpp"

#include <structmember.h>

namespace kavren::rt::detail {
namespace {

// Says which of a FuncDef's three body pointers is set. func_vectorcall switches on it to run the
// body, and get_code turns it into the flag that marks a coroutine or async generator function.
enum class BodyKind : std::uint8_t { Sync, Coro, AsyncGen };

// Code flags as the interpreter defines them.
constexpr int kOptimized = 0x1, kNewLocals = 0x2, kVarArgs = 0x4, kVarKeywords = 0x8;
// The flags combine by OR: a coroutine function with *args gets 0x1 + 0x2 + 0x4 + 0x80 = 0x87.
// inspect.iscoroutinefunction() looks for 0x80 in co_flags.
constexpr int kCoroutineFlag = 0x80, kAsyncGeneratorFlag = 0x200;

// What was declared about one function, checked and counted once by make() so that bind() can rely
// on it at each call. names runs parallel to params: names[i] is the interned name of params[i].
struct FuncDef {
  std::vector<Param> params;
  std::vector<PyObject*> names;  // interned parameter names, kept for the life of the function
  BodyKind kind = BodyKind::Sync;
  SyncBody sync = nullptr;
  CoroBody coro = nullptr;
  AsyncGenBody agen = nullptr;
  nb::object returns;
  // Counts over the front of params: for (a, b=1, *args), n_pos is 2 and n_pos_required is 1.
  // Since positional parameters come first, argument i of a call belongs in slot i as long as i <
  // n_pos.
  int n_pos = 0;        // positional-or-keyword parameters, which come first
  int n_pos_required = 0;
  // The index in params of *args, and below it of **kwargs; -1 where none is declared, in which
  // case bind() turns surplus arguments into a TypeError.
  int var_pos = -1;
  int var_kw = -1;
  bool has_kw_only = false;

  // Releases the references that make() took when interning. It also runs when make() throws
  // halfway, with names only partly filled, and needs the GIL.
  ~FuncDef() {
    for (PyObject* n : names) Py_XDECREF(n);
  }
};

// The Python object itself. It owns a reference to each object field and owns def, which
// func_dealloc deletes. The type may have been created by another module and adopted in init(), so
// that module's slots can be the ones that traverse and free an object made here: both must agree
// on this layout and on FuncDef's.
struct FuncObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* dict;
  PyObject* weaklist;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* globals;
  // Null until the matching getter runs. A getter that fails leaves its field null, so the next
  // read tries again.
  PyObject* annotations;  // built on first use, like the two below
  PyObject* signature;
  PyObject* code;
  FuncDef* def;
};

const char* type_name(Type t) {
  switch (t) {
    case Type::Str: return "str";
    case Type::Int: return "int";
    case Type::Float: return "float";
    case Type::List: return "list";
    case Type::Dict: return "dict";
    default: return "object";
  }
}

// Accepts whatever offers __float__ or __index__, such as a Decimal or a NumPy scalar, besides
// floats and ints (bool included). A str has number methods, for %, but neither of these two, so
// it is refused. Nothing is converted: the body receives the original object.
bool is_real_number(PyObject* o) {
  if (PyFloat_Check(o) || PyLong_Check(o)) return true;
  PyNumberMethods* nm = Py_TYPE(o)->tp_as_number;
  return nm && (nm->nb_float || nm->nb_index);
}

// The checks are exact except for Float: a subclass of str, list or dict is refused, and True is
// refused for Int because bool is a subclass of int. None passes only for an optional parameter or
// for Any.
inline bool accepts(const Param& p, PyObject* o) {
  if (p.optional() && o == Py_None) return true;
  switch (p.type()) {
    case Type::Any: return true;
    case Type::Str: return PyUnicode_CheckExact(o);
    case Type::Int: return PyLong_CheckExact(o);
    case Type::List: return PyList_CheckExact(o);
    case Type::Dict: return PyDict_CheckExact(o);
    case Type::Float: return is_real_number(o);
  }
  return true;
}

// "'a', 'b' and 'c'", as the interpreter lists missing arguments.
std::string name_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Two names give 'a' and 'b'; from three on there is also a comma before the last: 'a', 'b',
    // and 'c'.
    if (i) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

// The index of the parameter a keyword names; -1 when none does, -2 with an error set.
int find_keyword(const FuncDef& d, PyObject* key) {
  const int n = static_cast<int>(d.params.size());
  // Keywords written in Python source are interned, as the declared names are, so comparing
  // pointers normally settles it. A key that matches the name of *args or **kwargs gives -1: such
  // a parameter can't be filled by keyword, and the key goes into **kwargs or is refused.
  for (int i = 0; i < n; ++i) {
    if (d.names[i] == key) {
      Kind k = d.params[i].kind();
      return (k == Kind::Positional || k == Kind::KeywordOnly) ? i : -1;
    }
  }
  // A key built at run time, as in f(**{...}), may be an equal string at another address, so the
  // names are compared by value before the keyword counts as unknown.
  for (int i = 0; i < n; ++i) {
    Kind k = d.params[i].kind();
    if (k != Kind::Positional && k != Kind::KeywordOnly) continue;
    int r = PyObject_RichCompareBool(d.names[i], key, Py_EQ);
    if (r < 0) return -2;
    if (r) return i;
  }
  return -1;
}

// Binds a call like the interpreter binds a Python function's arguments; false with a TypeError set.
bool bind(FuncObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Args& out) {
  const FuncDef& d = *f->def;
  const int n = static_cast<int>(d.params.size());
  // A null slot means "not filled yet" throughout, so the slots have to be null on entry. Each
  // slot filled holds its own reference. On failure nothing is released here: what was bound so
  // far stays in out.
  PyObject** slot = out.slots();
  out.set_size(n);

  // With n_pos = 2 and four positional arguments, the first two go to slots 0 and 1, and the other
  // two form the *args tuple at its indexes 0 and 1.
  Py_ssize_t direct = nargs < d.n_pos ? nargs : d.n_pos;
  for (Py_ssize_t i = 0; i < direct; ++i) slot[i] = Py_NewRef(args[i]);
  if (nargs > d.n_pos) {
    if (d.var_pos < 0) {
      const char* given = nargs == 1 ? "was" : "were";
      // For (a, b=1) called with three arguments this reads "takes from 1 to 2 positional
      // arguments but 3 were given"; without defaults the range shrinks to a single number.
      if (d.n_pos_required != d.n_pos)
        PyErr_Format(PyExc_TypeError, "%U() takes from %d to %d positional arguments but %zd %s given", f->qualname,
                     d.n_pos_required, d.n_pos, nargs, given);
      else
        PyErr_Format(PyExc_TypeError, "%U() takes %d positional argument%s but %zd %s given", f->qualname, d.n_pos,
                     d.n_pos == 1 ? "" : "s", nargs, given);
      return false;
    }
    PyObject* rest = PyTuple_New(nargs - d.n_pos);
    if (!rest) return false;
    for (Py_ssize_t i = d.n_pos; i < nargs; ++i) PyTuple_SET_ITEM(rest, i - d.n_pos, Py_NewRef(args[i]));
    slot[d.var_pos] = rest;
  }

  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t j = 0; j < nkw; ++j) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, j);
      // In a vectorcall the keyword values follow the positional ones in the same array: with
      // nargs = 2, the value of the first name in kwnames is args[2].
      PyObject* value = args[nargs + j];
      int idx = find_keyword(d, key);
      if (idx == -2) return false;
      if (idx >= 0) {
        // The slot is already taken when the same parameter was also passed by position, as in
        // f(1, a=2).
        if (slot[idx]) {
          PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, key);
          return false;
        }
        slot[idx] = Py_NewRef(value);
        continue;
      }
      if (d.var_kw < 0) {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
        return false;
      }
      // The **kwargs dictionary is created at the first keyword that needs it; without one, the
      // loop below supplies an empty dictionary.
      if (!slot[d.var_kw] && !(slot[d.var_kw] = PyDict_New())) return false;
      if (PyDict_SetItem(slot[d.var_kw], key, value) < 0) return false;
    }
  }

  // Fills what the call left open, so that a body finds no null slot: an empty tuple or dictionary
  // for *args and **kwargs, the default for others. Missing names are collected first, so that one
  // error can list them all. Missing positional parameters are reported ahead of keyword-only
  // ones, which are left out of that message.
  std::vector<const char*> missing_pos, missing_kw;
  for (int i = 0; i < n; ++i) {
    if (slot[i]) continue;
    const Param& p = d.params[i];
    switch (p.kind()) {
      case Kind::VarPositional:
        slot[i] = PyTuple_New(0);
        break;
      case Kind::VarKeyword:
        slot[i] = PyDict_New();
        break;
      default:
        if (p.has_default()) {
          slot[i] = Py_NewRef(p.default_value().ptr());
        } else {
          (p.kind() == Kind::Positional ? missing_pos : missing_kw).push_back(p.name());
          continue;
        }
    }
    if (!slot[i]) return false;
  }
  if (!missing_pos.empty() || !missing_kw.empty()) {
    bool positional = !missing_pos.empty();
    auto& names = positional ? missing_pos : missing_kw;
    PyErr_Format(PyExc_TypeError, "%U() missing %zu required %s argument%s: %s", f->qualname, names.size(),
                 positional ? "positional" : "keyword-only", names.size() == 1 ? "" : "s", name_list(names).c_str());
    return false;
  }

  // Runs last because accepts() and the message read the slot's object, which exists for each
  // parameter only now. Defaults are checked like passed values: a default of None is refused at
  // the call unless the parameter is optional or of type Any.
  for (int i = 0; i < n; ++i) {
    const Param& p = d.params[i];
    if (!accepts(p, slot[i])) {
      PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", p.name(),
                   type_name(p.type()), Py_TYPE(slot[i])->tp_name);
      return false;
    }
  }
  return true;
}

// The entry point of each call. Arguments are bound before the body kind matters, so a wrong call
// to an async function raises at once and not when the result is awaited. C++ exceptions from the
// body stop here and become the Python error, as they must not unwind through the interpreter.
PyObject* func_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* f = reinterpret_cast<FuncObject*>(self);
  Args a;
  if (!bind(f, args, PyVectorcall_NARGS(nargsf), kwnames, a)) return nullptr;
  try {
    switch (f->def->kind) {
      case BodyKind::Sync: {
        // A body that returns an empty object stands for a Python function without a return value,
        // so the caller gets None.
        nb::object r = f->def->sync(a);
        return r.is_valid() ? r.release().ptr() : Py_NewRef(Py_None);
      }
      // The arguments are moved into the coroutine since its body can still need them after this
      // call has returned and the local Args is gone. The result takes the names the function has
      // now: a later change of __name__ affects only coroutines created after it.
      case BodyKind::Coro:
        return wrap_coroutine(f->def->coro(std::move(a)).release(), f->name, f->qualname).release().ptr();
      case BodyKind::AsyncGen:
        return wrap_async_generator(f->def->agen(std::move(a)).release(), f->name, f->qualname).release().ptr();
    }
  } catch (...) {
    restore(std::current_exception());
  }
  return nullptr;
}

void func_dealloc(PyObject* self) {
  auto* f = reinterpret_cast<FuncObject*>(self);
  // Untracking comes first, so that a collection set off by one of the releases below doesn't
  // traverse a half-cleared object.
  PyObject_GC_UnTrack(self);
  if (f->weaklist) PyObject_ClearWeakRefs(self);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->signature);
  Py_CLEAR(f->code);
  delete f->def;
  f->def = nullptr;
  // An instance of a heap type holds a reference to its type. The type is read before the memory
  // is freed and released after, because tp_free is reached through it.
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

int func_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<FuncObject*>(self);
  // The reference to the type counts as well: without this visit the collector could not free a
  // cycle that runs through the type. The interned names in def are left out, since strings can't
  // be part of a cycle.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->dict);
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->globals);
  Py_VISIT(f->annotations);
  Py_VISIT(f->signature);
  Py_VISIT(f->code);
  if (f->def) {
    for (const Param& p : f->def->params) {
      Py_VISIT(p.default_value().ptr());
      Py_VISIT(p.annotation().ptr());
    }
    Py_VISIT(f->def->returns.ptr());
  }
  return 0;
}

// Leaves the name and qualified name (plain texts, which repr and error messages use); a
// parameter whose default was cleared becomes required.
int func_clear(PyObject* self) {
  auto* f = reinterpret_cast<FuncObject*>(self);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->signature);
  Py_CLEAR(f->code);
  // The definition loses its Python references but stays allocated: bind() and the getters read it
  // without a null test, and func_dealloc deletes it.
  if (f->def) {
    for (Param& p : f->def->params) p.clear_references();
    f->def->returns = nb::object();
  }
  return 0;
}

// Access through an instance gives a bound method, access through the class the function itself. A
// bound call passes the instance as the first positional argument, so a method has to declare a
// parameter for it.
PyObject* func_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (!obj || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* func_repr(PyObject* self) {
  auto* f = reinterpret_cast<FuncObject*>(self);
  return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// The annotation a declared type stands for: str, int, float, list, dict, Optional[...] of them.
nb::object annotation_of(const Param& p) {
  // An explicit annotation wins over the declared type and is used as it stands, without adding
  // Optional.
  if (p.annotation().is_valid()) return p.annotation();
  nb::object base;
  switch (p.type()) {
    case Type::Str: base = nb::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type)); break;
    case Type::Int: base = nb::borrow(reinterpret_cast<PyObject*>(&PyLong_Type)); break;
    case Type::Float: base = nb::borrow(reinterpret_cast<PyObject*>(&PyFloat_Type)); break;
    case Type::List: base = nb::borrow(reinterpret_cast<PyObject*>(&PyList_Type)); break;
    case Type::Dict: base = nb::borrow(reinterpret_cast<PyObject*>(&PyDict_Type)); break;
    // An empty result means "no annotation". It is returned before the Optional step, so an
    // optional parameter of type Any stays unannotated too.
    case Type::Any: return nb::object();
  }
  if (p.optional()) return nb::module_::import_("typing").attr("Optional")[base];
  return base;
}

// Builds the dictionary on first use and then hands out that same one, so changes a caller makes
// to it persist, as with a Python function. It is filled as a local and stored only when complete.
PyObject* get_annotations(PyObject* self, void*) {
  auto* f = reinterpret_cast<FuncObject*>(self);
  if (!f->annotations) {
    try {
      nb::dict ann;
      for (const Param& p : f->def->params) {
        nb::object a = annotation_of(p);
        if (a.is_valid()) ann[p.name()] = a;
      }
      if (f->def->returns.is_valid()) ann["return"] = f->def->returns;
      f->annotations = ann.release().ptr();
    } catch (...) {
      restore(std::current_exception());
      return nullptr;
    }
  }
  return Py_NewRef(f->annotations);
}

// Deleting the attribute arrives as a null value, which empties the cache: the next read builds
// the declared annotations again.
int set_annotations(PyObject* self, PyObject* value, void*) {
  auto* f = reinterpret_cast<FuncObject*>(self);
  if (value && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XINCREF(value);
  Py_XSETREF(f->annotations, value);
  return 0;
}

// Built once from the declared parameters. inspect.Signature insists on the order positional,
// *args, keyword-only, **kwargs, which make() has already enforced. Parameter.empty, not None,
// marks an absent default or annotation, since None is a valid value for both.
PyObject* get_signature(PyObject* self, void*) {
  auto* f = reinterpret_cast<FuncObject*>(self);
  if (!f->signature) {
    try {
      nb::module_ inspect = nb::module_::import_("inspect");
      nb::object Parameter = inspect.attr("Parameter");
      nb::object empty = Parameter.attr("empty");
      nb::list params;
      for (const Param& p : f->def->params) {
        const char* kind = "POSITIONAL_OR_KEYWORD";
        switch (p.kind()) {
          case Kind::KeywordOnly: kind = "KEYWORD_ONLY"; break;
          case Kind::VarPositional: kind = "VAR_POSITIONAL"; break;
          case Kind::VarKeyword: kind = "VAR_KEYWORD"; break;
          default: break;
        }
        nb::object a = annotation_of(p);
        params.append(Parameter(nb::str(p.name()), Parameter.attr(kind),
                                nb::arg("default") = p.has_default() ? p.default_value() : empty,
                                nb::arg("annotation") = a.is_valid() ? a : empty));
      }
      nb::object ret = f->def->returns.is_valid() ? f->def->returns : inspect.attr("Signature").attr("empty");
      f->signature = inspect.attr("Signature")(params, nb::arg("return_annotation") = ret).release().ptr();
    } catch (...) {
      restore(std::current_exception());
      return nullptr;
    }
  }
  return Py_NewRef(f->signature);
}

// inspect and similar tools read a function's kind and argument counts from its code object, so an
// empty one is created and its fields replaced. It carries no body to run, only the description.
// Name and module are taken at the first read and stay as they were then.
PyObject* get_code(PyObject* self, void*) {
  auto* f = reinterpret_cast<FuncObject*>(self);
  if (!f->code) {
    const FuncDef& d = *f->def;
    int flags = kOptimized | kNewLocals;
    if (d.var_pos >= 0) flags |= kVarArgs;
    if (d.var_kw >= 0) flags |= kVarKeywords;
    if (d.kind == BodyKind::Coro) flags |= kCoroutineFlag;
    if (d.kind == BodyKind::AsyncGen) flags |= kAsyncGeneratorFlag;
    int kwonly = 0;
    for (const Param& p : d.params) kwonly += p.kind() == Kind::KeywordOnly;
    try {
      nb::str filename = text(f->module);
      const char* fname = PyUnicode_AsUTF8(f->name);
      if (!fname) throw nb::python_error();
      PyCodeObject* empty = PyCode_NewEmpty(filename.c_str(), fname, 0);
      if (!empty) throw nb::python_error();
      nb::object code = nb::steal(reinterpret_cast<PyObject*>(empty));
      // Variable names in the interpreter's order: positional, keyword-only, *args, **kwargs.
      nb::list varnames;
      for (const Param& p : d.params)
        if (p.kind() == Kind::Positional) varnames.append(nb::str(p.name()));
      for (const Param& p : d.params)
        if (p.kind() == Kind::KeywordOnly) varnames.append(nb::str(p.name()));
      if (d.var_pos >= 0) varnames.append(nb::str(d.params[d.var_pos].name()));
      if (d.var_kw >= 0) varnames.append(nb::str(d.params[d.var_kw].name()));
      // For (a, b, *args, c, **kw) this gives co_argcount 2, co_kwonlyargcount 1 and the names a,
      // b, c, args, kw, so co_nlocals is 5. They are replaced in one call because the counts refer
      // to positions in co_varnames and have to fit it.
      code = code.attr("replace")(nb::arg("co_flags") = flags, nb::arg("co_argcount") = d.n_pos,
                                  nb::arg("co_kwonlyargcount") = kwonly, nb::arg("co_nlocals") = nb::len(varnames),
                                  nb::arg("co_varnames") = nb::tuple(varnames));
      f->code = code.release().ptr();
    } catch (...) {
      restore(std::current_exception());
      return nullptr;
    }
  }
  return Py_NewRef(f->code);
}

// Gives the defaults alone, as Python does: (a, b=1, c=2) yields (1, 2). Readers match them to the
// last positional parameters, which works because make() refuses a required parameter after a
// defaulted one. Without defaults the result is None, not an empty tuple.
PyObject* get_defaults(PyObject* self, void*) {
  auto* f = reinterpret_cast<FuncObject*>(self);
  PyObject* out = PyList_New(0);
  if (!out) return nullptr;
  for (const Param& p : f->def->params) {
    if (p.kind() == Kind::Positional && p.has_default() && PyList_Append(out, p.default_value().ptr()) < 0) {
      Py_DECREF(out);
      return nullptr;
    }
  }
  if (PyList_GET_SIZE(out) == 0) {
    Py_DECREF(out);
    Py_RETURN_NONE;
  }
  PyObject* t = PyList_AsTuple(out);
  Py_DECREF(out);
  return t;
}

PyObject* get_kwdefaults(PyObject* self, void*) {
  auto* f = reinterpret_cast<FuncObject*>(self);
  PyObject* out = nullptr;
  for (const Param& p : f->def->params) {
    if (p.kind() != Kind::KeywordOnly || !p.has_default()) continue;
    if (!out && !(out = PyDict_New())) return nullptr;
    if (PyDict_SetItemString(out, p.name(), p.default_value().ptr()) < 0) {
      Py_DECREF(out);
      return nullptr;
    }
  }
  if (!out) Py_RETURN_NONE;
  return out;
}

PyObject* get_class(PyObject*, void*) {
  // isinstance() consults __class__, so inspect.isfunction() and the tools built on it
  // (iscoroutinefunction, pydoc, FastAPI's endpoint analysis) see a Python function.
  return Py_NewRef(reinterpret_cast<PyObject*>(&PyFunction_Type));
}

#define KV_OBJECT_FIELD(field)                                                     \
  [](PyObject* self, void*) -> PyObject* {                                         \
    PyObject* v = reinterpret_cast<FuncObject*>(self)->field;                      \
    return Py_NewRef(v ? v : Py_None);                                             \
  }

// Refuses deletion, which arrives as null, because func_repr and the error messages format these
// fields with %U, which needs a string. The new reference is taken before the old one is dropped,
// so setting the same object again is harmless.
int set_text_field(PyObject** field, PyObject* value, const char* what) {
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  Py_INCREF(value);
  Py_XSETREF(*field, value);
  return 0;
}

// Entries without a setter are read-only from Python. Deleting __module__ or __doc__ stores null,
// which then reads as None.
PyGetSetDef func_getset[] = {
    {"__name__", KV_OBJECT_FIELD(name),
     [](PyObject* s, PyObject* v, void*) { return set_text_field(&reinterpret_cast<FuncObject*>(s)->name, v, "__name__"); },
     nullptr, nullptr},
    {"__qualname__", KV_OBJECT_FIELD(qualname),
     [](PyObject* s, PyObject* v, void*) {
       return set_text_field(&reinterpret_cast<FuncObject*>(s)->qualname, v, "__qualname__");
     },
     nullptr, nullptr},
    {"__module__", KV_OBJECT_FIELD(module),
     [](PyObject* s, PyObject* v, void*) {
       Py_XINCREF(v);
       Py_XSETREF(reinterpret_cast<FuncObject*>(s)->module, v);
       return 0;
     },
     nullptr, nullptr},
    {"__doc__", KV_OBJECT_FIELD(doc),
     [](PyObject* s, PyObject* v, void*) {
       Py_XINCREF(v);
       Py_XSETREF(reinterpret_cast<FuncObject*>(s)->doc, v);
       return 0;
     },
     nullptr, nullptr},
    {"__globals__", KV_OBJECT_FIELD(globals), nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__class__", get_class, nullptr, nullptr, nullptr},
    // No cell variables: what inspect.getclosurevars reads before the globals.
    {"__closure__", [](PyObject*, void*) -> PyObject* { Py_RETURN_NONE; }, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Pickled by reference, as Python pickles its own functions: the module and qualified name.
PyObject* func_reduce(PyObject* self, PyObject*) { return Py_NewRef(reinterpret_cast<FuncObject*>(self)->qualname); }

PyMethodDef func_methods[] = {
    {"__reduce__", func_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// These special names are how a type built from a spec tells the interpreter where its vectorcall
// pointer, instance dictionary and weak reference list lie.
PyMemberDef func_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FuncObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FuncObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FuncObject, weaklist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

nb::handle name_of_module() { return name<"__name__">(); }

// Checks the declaration, then builds the object and returns a new reference, which the public
// functions below steal. Errors leave as C++ exceptions; until release() the unique_ptr owns the
// definition and frees it on each of those paths.
PyObject* make(nb::handle module, const char* owner, Spec&& spec, BodyKind kind, SyncBody sync, CoroBody coro,
               AsyncGenBody agen) {
  auto def = std::make_unique<FuncDef>();
  def->kind = kind;
  def->sync = sync;
  def->coro = coro;
  def->agen = agen;
  def->returns = std::move(spec.returns);
  def->params = std::move(spec.params);
  // bind() writes to the slots without a bounds check, so the limit has to be enforced here.
  if (def->params.size() > Args::kMax) raise(PyExc_SystemError, "too many declared parameters");
  int stage = 0;  // positional, *args, keyword-only, **kwargs: the order Python requires
  bool default_seen = false;
  for (std::size_t i = 0; i < def->params.size(); ++i) {
    const Param& p = def->params[i];
    PyObject* name = PyUnicode_InternFromString(p.name());
    if (!name) raise_current();
    def->names.push_back(name);
    int s = 0;
    switch (p.kind()) {
      case Kind::Positional:
        s = 0;
        ++def->n_pos;
        if (p.has_default()) default_seen = true;
        else if (default_seen) raise(PyExc_SystemError, "required parameter after a defaulted one");
        else ++def->n_pos_required;
        break;
      case Kind::VarPositional: s = 1; def->var_pos = static_cast<int>(i); break;
      case Kind::KeywordOnly: s = 2; def->has_kw_only = true; break;
      case Kind::VarKeyword: s = 3; def->var_kw = static_cast<int>(i); break;
    }
    // Stages may not go backwards, and *args and **kwargs may each occur once: a positional
    // parameter after a keyword-only one has 0 < 2, a second *args has 1 == 1, and both are
    // refused.
    if (s < stage || (s == stage && (s == 1 || s == 3))) raise(PyExc_SystemError, "parameters declared out of order");
    stage = s;
  }

  nb::object name = nb::steal(PyUnicode_FromString(spec.name));
  nb::object qualname =
      nb::steal(owner ? PyUnicode_FromFormat("%s.%s", owner, spec.name) : PyUnicode_FromString(spec.name));
  nb::object doc = spec.doc ? nb::steal(PyUnicode_FromString(spec.doc)) : nb::none();
  if (!name.is_valid() || !qualname.is_valid() || !doc.is_valid()) raise_current();
  nb::object module_name = rt::getattr(module, name_of_module());
  PyObject* globals = PyModule_GetDict(module.ptr());  // borrowed
  if (!globals) raise_current();

  // The steps that can fail come before this allocation, so no half-built object needs undoing.
  // PyObject_GC_New leaves the fields uninitialized: each one must be set before the object is
  // tracked, as the collector may traverse it from then on.
  auto* f = PyObject_GC_New(FuncObject, types().function);
  if (!f) raise_current();
  f->vectorcall = func_vectorcall;
  f->dict = nullptr;
  f->weaklist = nullptr;
  f->annotations = f->signature = f->code = nullptr;
  f->def = def.release();
  f->name = name.release().ptr();
  f->qualname = qualname.release().ptr();
  f->module = module_name.release().ptr();
  f->doc = doc.release().ptr();
  f->globals = Py_NewRef(globals);
  PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
  return reinterpret_cast<PyObject*>(f);
}

}  // namespace

// Has to run, or a shared type be adopted, before make() allocates a function. PyVectorcall_Call
// sends calls made through tp_call to func_vectorcall too, so there is one binding path. The
// method descriptor flag lets the interpreter skip creating a bound method and pass the instance
// directly.
void init_function_type() {
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(func_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(func_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(func_clear)},
      {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
      {Py_tp_descr_get, reinterpret_cast<void*>(func_descr_get)},
      {Py_tp_repr, reinterpret_cast<void*>(func_repr)},
      {Py_tp_getset, func_getset},
      {Py_tp_members, func_members},
      {Py_tp_methods, func_methods},
      {0, nullptr},
  };
  PyType_Spec spec = {
      "kavren.native_function", sizeof(FuncObject), 0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
      slots};
  PyObject* tp = PyType_FromSpec(&spec);
  if (!tp) raise_current();
  types().function = reinterpret_cast<PyTypeObject*>(tp);
}

}  // namespace kavren::rt::detail

namespace kavren::rt {

using detail::BodyKind;

// The overload follows from the body's type and sets the kind together with the one matching
// pointer; func_vectorcall calls that pointer without a null test.
nb::object function(nb::handle module, Spec spec, SyncBody body) {
  return nb::steal(detail::make(module, nullptr, std::move(spec), BodyKind::Sync, body, nullptr, nullptr));
}
nb::object function(nb::handle module, Spec spec, CoroBody body) {
  return nb::steal(detail::make(module, nullptr, std::move(spec), BodyKind::Coro, nullptr, body, nullptr));
}
nb::object function(nb::handle module, Spec spec, AsyncGenBody body) {
  return nb::steal(detail::make(module, nullptr, std::move(spec), BodyKind::AsyncGen, nullptr, nullptr, body));
}
// As function(), except that owner is put before the name: owner "A" and name "run" give the
// qualified name "A.run". The result isn't attached to a class here.
nb::object method(nb::handle module, const char* owner, Spec spec, SyncBody body) {
  return nb::steal(detail::make(module, owner, std::move(spec), BodyKind::Sync, body, nullptr, nullptr));
}
nb::object method(nb::handle module, const char* owner, Spec spec, CoroBody body) {
  return nb::steal(detail::make(module, owner, std::move(spec), BodyKind::Coro, nullptr, body, nullptr));
}
nb::object method(nb::handle module, const char* owner, Spec spec, AsyncGenBody body) {
  return nb::steal(detail::make(module, owner, std::move(spec), BodyKind::AsyncGen, nullptr, nullptr, body));
}

}  // namespace kavren::rt
