// Genuine Python classes built at import: type(name, bases, namespace), the enum functional API
// and dataclasses.make_dataclass.
#pragma once
#include <nanobind/nanobind.h>

#include "compat.hpp"

#include <initializer_list>
#include <utility>
#include <vector>

namespace kavren::rt {
namespace nb = nanobind;

struct Member {
  const char* name;
  nb::object value;
};

// type(name, bases, {"__module__", "__qualname__", "__doc__", members...}); `bases` is a tuple
// (an empty one for a plain class).
nb::object make_class(nb::handle module, const char* name, nb::handle bases,
                      std::vector<Member> members, const char* doc = nullptr);

// enum.Enum(name, [(member, value), ...]) with text values, defined in `module`.
nb::object make_enum(nb::handle module, const char* name,
                     std::initializer_list<std::pair<const char*, const char*>> members);

struct Field {
  const char* name;
  nb::object type;     // annotation
  nb::object dflt{};   // no default when unset
};

// dataclasses.make_dataclass(name, fields) defined in `module`.
nb::object make_dataclass(nb::handle module, const char* name, std::vector<Field> fields,
                          const char* doc = nullptr);

}  // namespace kavren::rt
