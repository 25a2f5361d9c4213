#include <kavren/rt/log.hpp>

namespace kavren::rt {

void Logger::init(const char* name, bool lazy) {
  name_ = name;
  if (!lazy) object();
}

nb::handle Logger::object() const {
  if (!lg_) lg_ = nb::module_::import_("logging").attr("getLogger")(name_).release().ptr();
  return lg_;
}

namespace {
PyObject* standard_is_enabled = nullptr;  // logging.Logger.isEnabledFor
PyObject* logger_type = nullptr;
}  // namespace

bool Logger::enabled(Level level) const {
  static PyObject* cache_name = PyUnicode_InternFromString("_cache");
  static PyObject* disabled_name = PyUnicode_InternFromString("disabled");
  static PyObject* method_name = PyUnicode_InternFromString("isEnabledFor");
  PyObject* lg = object().ptr();
  if (!standard_is_enabled) {
    nb::object cls = nb::module_::import_("logging").attr("Logger");
    logger_type = cls.release().ptr();
    standard_is_enabled = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(logger_type), method_name);
    Py_XINCREF(standard_is_enabled);
  }
  // A standard logger answers isEnabledFor from its own cache once the level was asked for;
  // reading that cache spares a call into Python on every check.
  if (standard_is_enabled && _PyType_Lookup(Py_TYPE(lg), method_name) == standard_is_enabled) {
    static PyObject* levels[] = {PyLong_FromLong(10), PyLong_FromLong(20), PyLong_FromLong(30), PyLong_FromLong(40)};
    PyObject** dict = _PyObject_GetDictPtr(lg);
    PyObject* disabled = dict && *dict ? PyDict_GetItemWithError(*dict, disabled_name) : nullptr;
    PyObject* cache = dict && *dict ? PyDict_GetItemWithError(*dict, cache_name) : nullptr;
    if (PyErr_Occurred()) throw nb::python_error();
    if (disabled == Py_False && cache && PyDict_CheckExact(cache)) {
      PyObject* known = PyDict_GetItemWithError(cache, levels[static_cast<int>(level) / 10 - 1]);
      if (known == Py_True) return true;
      if (known == Py_False) return false;
      if (PyErr_Occurred()) throw nb::python_error();
    }
  }
  static PyObject* method = PyUnicode_InternFromString("isEnabledFor");
  static PyObject* levels[] = {PyLong_FromLong(10), PyLong_FromLong(20), PyLong_FromLong(30), PyLong_FromLong(40)};
  int index = static_cast<int>(level) / 10 - 1;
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
