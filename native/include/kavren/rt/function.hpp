// Declared callables: functions and methods with Python binding rules, declared argument types
// checked before the body runs, and the attributes that make introspection see a Python function.
#pragma once
#include <nanobind/nanobind.h>

#include "compat.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace kavren::rt {
namespace nb = nanobind;

class Coro;
class AsyncGen;

// Declared type of a parameter. Str, Int, List and Dict accept exactly that type (a bool is not
// an Int); Float accepts any real number. Any accepts everything.
enum class Type : std::uint8_t { Any, Str, Int, Float, List, Dict };

enum class Kind : std::uint8_t { Positional, KeywordOnly, VarPositional, VarKeyword };

class Param {
 public:
  explicit Param(const char* name, Type type = Type::Any) : name_(name), type_(type) {}

  Param&& none() && { optional_ = true; return std::move(*this); }          // also accepts None
  Param&& def(nb::object value) && { default_ = std::move(value); return std::move(*this); }
  Param&& def_none() && { default_ = nb::none(); return std::move(*this); }
  Param&& kw_only() && { kind_ = Kind::KeywordOnly; return std::move(*this); }
  Param&& annotate(nb::object ann) && { annotation_ = std::move(ann); return std::move(*this); }

  const char* name() const noexcept { return name_; }
  Type type() const noexcept { return type_; }
  bool optional() const noexcept { return optional_; }
  Kind kind() const noexcept { return kind_; }
  const nb::object& default_value() const noexcept { return default_; }
  bool has_default() const noexcept { return default_.is_valid(); }
  const nb::object& annotation() const noexcept { return annotation_; }

  // Runtime use: drops the Python references held, for the garbage collector's clear.
  void clear_references() noexcept {
    default_ = nb::object();
    annotation_ = nb::object();
  }

  static Param var_args(const char* name) { Param p(name); p.kind_ = Kind::VarPositional; return p; }
  static Param var_kwargs(const char* name) { Param p(name); p.kind_ = Kind::VarKeyword; return p; }

 private:
  const char* name_;
  Type type_;
  bool optional_ = false;
  Kind kind_ = Kind::Positional;
  nb::object default_;
  nb::object annotation_;
};

inline Param arg(const char* name, Type type = Type::Any) { return Param(name, type); }
inline Param self_arg() { return Param("self"); }
inline Param var_args(const char* name = "args") { return Param::var_args(name); }
inline Param var_kwargs(const char* name = "kwargs") { return Param::var_kwargs(name); }

// The bound arguments of one call, one owned reference per declared parameter in declaration
// order: a *args parameter holds a tuple, a **kwargs parameter a new dict of the extra keywords.
class Args {
 public:
  static constexpr std::size_t kMax = 16;

  Args() = default;
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;
  Args(Args&& o) noexcept : n_(o.n_) {
    for (std::size_t i = 0; i < n_; ++i) { slots_[i] = o.slots_[i]; o.slots_[i] = nullptr; }
    o.n_ = 0;
  }
  ~Args() { for (std::size_t i = 0; i < n_; ++i) Py_XDECREF(slots_[i]); }

  nb::handle operator[](std::size_t i) const noexcept { return slots_[i]; }
  std::size_t size() const noexcept { return n_; }

  // Runtime use: binding fills the slots.
  PyObject** slots() noexcept { return slots_; }
  void set_size(std::size_t n) noexcept { n_ = n; }

 private:
  PyObject* slots_[kMax] = {};
  std::size_t n_ = 0;
};

using SyncBody = nb::object (*)(Args&);
using CoroBody = Coro (*)(Args);
using AsyncGenBody = AsyncGen (*)(Args);

struct Spec {
  const char* name;
  std::vector<Param> params;
  const char* doc = nullptr;
  nb::object returns{};  // return annotation, if any
};

// A module-level function; `module` is the module object being initialised.
nb::object function(nb::handle module, Spec spec, SyncBody body);
nb::object function(nb::handle module, Spec spec, CoroBody body);
nb::object function(nb::handle module, Spec spec, AsyncGenBody body);

// A method of class `owner` (its qualname becomes "owner.name"); declare "self" first.
nb::object method(nb::handle module, const char* owner, Spec spec, SyncBody body);
nb::object method(nb::handle module, const char* owner, Spec spec, CoroBody body);
nb::object method(nb::handle module, const char* owner, Spec spec, AsyncGenBody body);

}  // namespace kavren::rt
