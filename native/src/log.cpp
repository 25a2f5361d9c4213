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

bool Logger::enabled(Level level) const {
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
