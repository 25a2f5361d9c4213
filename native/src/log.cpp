/*
 * Answers whether a Python logger has a level enabled, and passes messages to it, with little work
 * in Python. init() must set the name before object() first looks the logger up; the reference is
 * then kept. enabled() reads the logger's own level cache where it can and otherwise calls
 * isEnabledFor, while emit() doesn't check the level itself.
 */
#include <kavren/rt/log.hpp>
#include <kavren/rt/names.hpp>

namespace kavren::rt {

void Logger::init(const char* name, bool lazy) {
  name_ = name;
  if (!lazy) object();
}

nb::handle Logger::object() const {
  if (!lg_) lg_ = nb::module_::import_("logging").attr("getLogger")(name_).release().ptr();
  return lg_;
}

bool Logger::enabled(Level level) const {
  PyObject* method = name<"isEnabledFor">().ptr();
  static PyObject* levels[] = {PyLong_FromLong(10), PyLong_FromLong(20), PyLong_FromLong(30), PyLong_FromLong(40)};
  // Maps 10, 20, 30 and 40 to indexes 0 to 3, so 20 / 10 - 1 = 1; the level must be one of these
  // four.
  int index = static_cast<int>(level) / 10 - 1;
  PyObject* lg = object().ptr();
  if (!standard_checked_) {
    // A logging.Logger whose isEnabledFor is the standard one answers from its `_cache`, a
    // dictionary that logging only ever clears in place: reading it spares a call into Python.
    standard_checked_ = true;
    nb::object cls = nb::module_::import_("logging").attr("Logger");
    PyObject* standard = py::type_lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), method);
    if (standard && py::type_lookup(Py_TYPE(lg), method) == standard) {
      nb::object cache = py::own_dict_get(lg, name<"_cache">().ptr());
      if (cache.is_valid() && PyDict_CheckExact(cache.ptr())) cache_ = cache.release().ptr();
    }
  }
  if (cache_) {
    // Read at each call, as it can change at any time. A value other than True or False, or a
    // level not cached yet, falls through to the real call.
    nb::object disabled = py::own_dict_get(lg, name<"disabled">().ptr());
    if (disabled.ptr() == Py_True) return false;
    if (disabled.ptr() == Py_False) {
      PyObject* known = PyDict_GetItemWithError(cache_, levels[index]);
      if (known == Py_True) return true;
      if (known == Py_False) return false;
      if (PyErr_Occurred()) throw nb::python_error();
    }
  }
  PyObject* args[] = {object().ptr(), levels[index]};
  PyObject* r = PyObject_VectorcallMethod(method, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (!r) throw nb::python_error();
  int truth = PyObject_IsTrue(r);
  Py_DECREF(r);
  if (truth < 0) throw nb::python_error();
  return truth != 0;
}

void Logger::emit(const char* method, nb::handle message) const {
  object().attr(method)(message);
}

}  // namespace kavren::rt
