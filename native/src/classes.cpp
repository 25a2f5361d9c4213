/*
 * Creates Python classes at run time by calling Python's own factories: type, enum.Enum and
 * dataclasses.make_dataclass. Each function sets the given module's name and the plain class name
 * as the qualified name, so the class presents itself as a top-level member of that module.
 */
#include <kavren/rt/classes.hpp>

namespace kavren::rt {

nb::object make_class(nb::handle module, const char* name, nb::handle bases, std::vector<Member> members,
                      const char* doc) {
  nb::dict ns;
  ns["__module__"] = module.attr("__name__");
  ns["__qualname__"] = nb::str(name);
  ns["__doc__"] = doc ? nb::object(nb::str(doc)) : nb::none();
  // Written after the three defaults, so a member called __doc__ replaces `doc`, and the later of
  // two equal names wins.
  for (Member& m : members) ns[m.name] = std::move(m.value);
  nb::object type = nb::borrow(reinterpret_cast<PyObject*>(&PyType_Type));
  return type(nb::str(name), bases, ns);
}

nb::object make_enum(nb::handle module, const char* name,
                     std::initializer_list<std::pair<const char*, const char*>> members) {
  nb::list items;
  for (const auto& [key, value] : members) items.append(nb::make_tuple(nb::str(key), nb::str(value)));
  nb::object Enum = nb::module_::import_("enum").attr("Enum");
  return Enum(nb::str(name), items, nb::arg("module") = module.attr("__name__"), nb::arg("qualname") = nb::str(name));
}

nb::object make_dataclass(nb::handle module, const char* name, std::vector<Field> fields, const char* doc) {
  nb::module_ dataclasses = nb::module_::import_("dataclasses");
  nb::list specs;
  for (Field& f : fields) {
    // A default is wrapped in field(); without one the spec is a plain (name, type) pair. Python
    // rejects a field without a default that follows one with a default.
    if (f.dflt.is_valid())
      specs.append(nb::make_tuple(nb::str(f.name), f.type, dataclasses.attr("field")(nb::arg("default") = f.dflt)));
    else
      specs.append(nb::make_tuple(nb::str(f.name), f.type));
  }
  nb::dict ns;
  ns["__module__"] = module.attr("__name__");
  ns["__qualname__"] = nb::str(name);
  if (doc) ns["__doc__"] = nb::str(doc);
  nb::object cls = dataclasses.attr("make_dataclass")(nb::str(name), specs, nb::arg("namespace") = ns);
  // Newer interpreters name the calling frame's module here, which for a compiled module is the
  // import machinery.
  cls.attr("__module__") = module.attr("__name__");
  return cls;
}

}  // namespace kavren::rt
