#include <kavren/rt/log.hpp>

namespace kavren::rt {

void Logger::init(const char* name) {
  nb::object logging = nb::module_::import_("logging");
  lg_ = logging.attr("getLogger")(name).release().ptr();
}

bool Logger::enabled(Level level) const {
  PyObject* r = PyObject_CallMethod(lg_, "isEnabledFor", "i", static_cast<int>(level));
  if (!r) throw nb::python_error();
  int truth = PyObject_IsTrue(r);
  Py_DECREF(r);
  if (truth < 0) throw nb::python_error();
  return truth != 0;
}

void Logger::emit(const char* method, nb::handle message) const {
  nb::handle(lg_).attr(method)(message);
}

}  // namespace kavren::rt
