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
  PyObject* r = PyObject_CallMethod(object().ptr(), "isEnabledFor", "i", static_cast<int>(level));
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
