// The macOS GPU monitor: GPU facts from system_profiler, a performance score for machine-learning
// work, and the live GPU load from ioreg or one short powermetrics sample.
#include <kavren/rt.hpp>

#include <optional>

namespace nb = nanobind;
namespace rt = kavren::rt;

namespace {

constexpr const char* kModule = "kavren.agents.resource_monitor.darwin.metal";

rt::Logger logger;
rt::Global module_dict;  // the module's namespace, where imported names are read when used
rt::Global unknown_gpu;

// The performance scores: unified memory, Metal support, any other GPU.
constexpr double kUnifiedMemoryScore = 0.8;
constexpr double kMetalScore = 0.5;
constexpr double kOtherGpuScore = 0.3;

// The power sample may hang (it waits for a sampling window); the registry probe may not.
constexpr double kPowerSampleTimeout = 0.5;

// A module-level name as the module's code reads it: from its namespace at the moment of use,
// so that a test (or anyone) that replaces it there is obeyed.
nb::object global(const char* name) { return rt::global(module_dict.get(), name); }

bool contains(nb::handle container, const char* item) {
  int r = PySequence_Contains(container.ptr(), nb::str(item).ptr());
  if (r < 0) rt::raise_current();
  return r != 0;
}

nb::list argv(std::initializer_list<const char*> words) {
  nb::list list;
  for (const char* w : words) list.append(nb::str(w));
  return list;
}

nb::object unavailable_info() { return nb::make_tuple(false, nb::none()); }

// ---------------------------------------------------------------------------------------------
// Search patterns of the form `<literal>(\d+)`, as Python's `re.search` reads them on a str: the
// leftmost place where the literal is followed by at least one decimal digit (any Unicode Nd
// character), the group being the longest run of such digits there. The captured run is
// converted by int()'s own routine, so a run longer than the interpreter converts raises the
// same ValueError.

[[noreturn]] void not_a_text(nb::handle subject) {
  if (PyObject_CheckBuffer(subject.ptr())) rt::raise(PyExc_TypeError, "cannot use a string pattern on a bytes-like object");
#if PY_VERSION_HEX >= 0x030B0000
  PyErr_Format(PyExc_TypeError, "expected string or bytes-like object, got '%.200s'", Py_TYPE(subject.ptr())->tp_name);
#else
  PyErr_SetString(PyExc_TypeError, "expected string or bytes-like object");
#endif
  rt::raise_current();
}

std::optional<nb::object> search_number(nb::handle text, const char* literal) {
  if (!PyUnicode_Check(text.ptr())) not_a_text(text);
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(text.ptr()) < 0) rt::raise_current();
#endif
  nb::str needle(literal);
  const Py_ssize_t size = PyUnicode_GET_LENGTH(text.ptr());
  const Py_ssize_t width = PyUnicode_GET_LENGTH(needle.ptr());
  const int kind = PyUnicode_KIND(text.ptr());
  const void* data = PyUnicode_DATA(text.ptr());
  for (Py_ssize_t from = 0; from + width < size;) {
    Py_ssize_t at = PyUnicode_Find(text.ptr(), needle.ptr(), from, size, 1);
    if (at == -2) rt::raise_current();
    if (at < 0) break;
    Py_ssize_t begin = at + width, end = begin;
    while (end < size && Py_UNICODE_ISDECIMAL(PyUnicode_READ(kind, data, end))) ++end;
    if (end > begin) {
      nb::object run = nb::steal(PyUnicode_Substring(text.ptr(), begin, end));
      if (!run.is_valid()) rt::raise_current();
      PyObject* number = PyLong_FromUnicodeObject(run.ptr(), 10);
      if (!number) rt::raise_current();
      return nb::steal(number);
    }
    from = at + 1;
  }
  return std::nullopt;
}

nb::object divide(nb::handle a, nb::handle b) {
  PyObject* r = PyNumber_TrueDivide(a.ptr(), b.ptr());
  if (!r) rt::raise_current();
  return nb::steal(r);
}

nb::object subtract(nb::handle a, nb::handle b) {
  PyObject* r = PyNumber_Subtract(a.ptr(), b.ptr());
  if (!r) rt::raise_current();
  return nb::steal(r);
}

bool compare(nb::handle a, nb::handle b, int op) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) rt::raise_current();
  return r != 0;
}

nb::object percent_as_fraction(const nb::object& percent) { return divide(percent, nb::float_(100.0)); }

// ---------------------------------------------------------------------------------------------
// Raising one error in place of another: the new one keeps the caught one as its context, as
// `raise` inside an `except` block does.
[[noreturn]] void raise_instead(PyObject* type, const char* message, const nb::python_error& caught) {
  nb::object error = nb::steal(PyObject_CallOneArg(type, nb::str(message).ptr()));
  if (!error.is_valid()) rt::raise_current();
  PyErr_SetObject(type, error.ptr());
  // Set after raising, which would otherwise chain whatever error an outer handler is handling.
  PyException_SetContext(error.ptr(), rt::error_value(caught).release().ptr());
  rt::raise_current();
}

nb::object init(rt::Args& a) {
  nb::handle self = a[0];
  nb::object system = global("platform").attr("system")();
  PyObject* is_mac = PyObject_RichCompare(system.ptr(), nb::str("Darwin").ptr(), Py_EQ);
  if (!is_mac) rt::raise_current();
  self.attr("is_mac") = nb::steal(is_mac);
  if (!rt::truthy(self.attr("is_mac")))
    logger.warning(nb::str("MetalGPUMonitor initialized on non-macOS platform. Functionality will be limited."));

  // Off macOS too: a machine with a program of that name gets a monitor, one without gets none.
  try {
    global("subprocess").attr("run")(argv({"which", "system_profiler"}), nb::arg("check") = true,
                                     nb::arg("capture_output") = true);
  } catch (nb::python_error& e) {
    nb::object caught = nb::make_tuple(global("subprocess").attr("SubprocessError"),
                                       nb::handle(PyExc_FileNotFoundError));
    if (!e.matches(caught)) throw;
    logger.error(rt::cat({nb::str("system_profiler tool not available: "), rt::error_text(e)}));
    raise_instead(PyExc_RuntimeError, "MetalGPUMonitor requires system_profiler which is not available", e);
  }
  return nb::none();
}

nb::object gpu_info_unguarded(nb::handle) {
  nb::object result = global("subprocess").attr("run")(argv({"system_profiler", "SPDisplaysDataType", "-json"}),
                                                       nb::arg("capture_output") = true, nb::arg("text") = true,
                                                       nb::arg("check") = true);
  nb::object data = global("json").attr("loads")(result.attr("stdout"));
  nb::object displays = rt::get(data, rt::name<"SPDisplaysDataType">(), nb::list());
  if (!rt::truthy(displays)) return unavailable_info();
  // Subscription as Python reads `displays[0]`: a mapping is asked for the key 0.
  nb::object primary = nb::steal(PyObject_GetItem(displays.ptr(), nb::int_(0).ptr()));
  if (!primary.is_valid()) rt::raise_current();
  nb::object name = rt::get(primary, rt::name<"sppci_model">(), unknown_gpu.get());
  bool unified = contains(name, "Apple");
  bool metal = rt::truthy(rt::get(primary, rt::name<"metal_support">()));
  nb::dict info;
  info["name"] = name;
  info["has_unified_memory"] = unified;
  info["is_low_power"] = !unified;
  info["supports_metal"] = metal;
  return nb::make_tuple(true, info);
}

nb::object get_gpu_info(rt::Args& a) {
  nb::handle self = a[0];
  if (!rt::truthy(self.attr("is_mac"))) return unavailable_info();
  try {
    return gpu_info_unguarded(self);
  } catch (nb::python_error& e) {
    if (!rt::is_ordinary(e)) throw;
    if (logger.enabled(rt::Level::Debug))
      logger.debug(rt::cat({nb::str("Error getting GPU info: "), rt::error_text(e)}));
    return unavailable_info();
  }
}

// `first, second = pair`, with the errors that unpacking raises.
std::pair<nb::object, nb::object> unpack_pair(nb::handle pair) {
  nb::object it = nb::steal(PyObject_GetIter(pair.ptr()));
  if (!it.is_valid()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(pair.ptr())->tp_name);
    }
    rt::raise_current();
  }
  nb::object items[2];
  for (int i = 0; i < 2; ++i) {
    items[i] = nb::steal(PyIter_Next(it.ptr()));
    if (!items[i].is_valid()) {
      if (PyErr_Occurred()) rt::raise_current();
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      rt::raise_current();
    }
  }
  nb::object extra = nb::steal(PyIter_Next(it.ptr()));
  if (extra.is_valid()) rt::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  if (PyErr_Occurred()) rt::raise_current();
  return {std::move(items[0]), std::move(items[1])};
}

nb::object estimate_performance_score(rt::Args& a) {
  // Through the instance, so that a derived class's probe is the one asked.
  auto [available, info] = unpack_pair(a[0].attr("get_gpu_info")());
  if (!rt::truthy(available) || info.is_none() || !rt::truthy(info)) return nb::none();
  if (rt::truthy(rt::get(info, rt::name<"has_unified_memory">()))) return nb::float_(kUnifiedMemoryScore);
  if (rt::truthy(rt::get(info, rt::name<"supports_metal">()))) return nb::float_(kMetalScore);
  return nb::float_(kOtherGpuScore);
}

nb::object registry_load(nb::handle output) {
  nb::dict load;
  if (auto gpu = search_number(output, "\"GPU\"=")) load["gpu_utilization"] = percent_as_fraction(*gpu);
  if (auto memory = search_number(output, "\"MemController\"=")) load["memory_utilization"] = percent_as_fraction(*memory);
  return load;
}

// The load from the GPU's clocks: how far the active frequency stands between idle and maximum.
nb::object frequency_load(nb::handle output) {
  nb::dict load;
  auto active = search_number(output, "GPU active frequency: ");
  if (!active) return load;
  auto idle = search_number(output, "GPU idle frequency: ");
  if (!idle) idle = nb::int_(0);
  auto maximum = search_number(output, "GPU max frequency: ");
  if (!maximum) maximum = *active;
  if (compare(*maximum, *idle, Py_GT))
    load["gpu_utilization"] = divide(subtract(*active, *idle), subtract(*maximum, *idle));
  else
    load["gpu_utilization"] = nb::float_(0.0);
  return load;
}

nb::object gpu_utilization_unguarded() {
  nb::object registry = global("subprocess").attr("run")(argv({"ioreg", "-r", "-d", "1", "-k", "IOGPUUtilization"}),
                                                         nb::arg("capture_output") = true, nb::arg("text") = true,
                                                         nb::arg("check") = true);
  nb::object output = registry.attr("stdout");
  if (contains(output, "IOGPUUtilization")) return registry_load(output);

  nb::object sample = global("subprocess").attr("run")(
      argv({"powermetrics", "--samplers", "gpu_power", "-n", "1", "-i", "100", "--show-process-energy"}),
      nb::arg("capture_output") = true, nb::arg("text") = true, nb::arg("timeout") = kPowerSampleTimeout);
  if (compare(sample.attr("returncode"), nb::int_(0), Py_EQ)) {
    nb::object text = sample.attr("stdout");
    if (contains(text, "GPU")) return frequency_load(text);
  }
  return nb::none();
}

nb::object get_gpu_utilization(rt::Args& a) {
  if (!rt::truthy(a[0].attr("is_mac"))) return nb::none();
  try {
    return gpu_utilization_unguarded();
  } catch (nb::python_error& e) {
    // A missing or unrunnable tool is not among these: it reaches the caller.
    nb::object caught = nb::make_tuple(global("subprocess").attr("SubprocessError"), nb::handle(PyExc_ValueError),
                                       nb::handle(PyExc_IndexError));
    if (!e.matches(caught)) throw;
    if (logger.enabled(rt::Level::Debug))
      logger.debug(rt::cat({nb::str("Error getting GPU utilization: "), rt::error_text(e)}));
    return nb::none();
  }
}

}  // namespace

NB_MODULE(metal, m) {
  rt::init(m);
  m.doc() = "Basic GPU monitoring on macOS from the system's own tools.";
  module_dict.set(nb::borrow(PyModule_GetDict(m.ptr())));
  unknown_gpu.set(nb::str("Unknown GPU"));
  for (const char* name : {"json", "logging", "platform", "subprocess"}) m.attr(name) = nb::module_::import_(name);
  logger.init(kModule);
  m.attr("logger") = logger.object();

  nb::module_ typing = nb::module_::import_("typing");
  nb::object optional = typing.attr("Optional");
  nb::object text_dict = typing.attr("Dict")[nb::make_tuple(nb::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type)),
                                                            typing.attr("Any"))];
  nb::object float_type = nb::borrow(reinterpret_cast<PyObject*>(&PyFloat_Type));
  nb::object bool_type = nb::borrow(reinterpret_cast<PyObject*>(&PyBool_Type));
  nb::object load_dict = typing.attr("Dict")[nb::make_tuple(nb::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type)),
                                                            float_type)];

  constexpr const char* kOwner = "MetalGPUMonitor";
  m.attr(kOwner) = rt::make_class(
      m, kOwner, nb::tuple(),
      {
          {"__init__", rt::method(m, kOwner,
                                  {"__init__", {rt::self_arg()}, "Initialize the Metal GPU monitor with proper validation"},
                                  init)},
          {"get_gpu_info",
           rt::method(m, kOwner,
                      {"get_gpu_info",
                       {rt::self_arg()},
                       "Get GPU information\n\nReturns:\n    (is_available, info_dict)",
                       typing.attr("Tuple")[nb::make_tuple(bool_type, optional[text_dict])]},
                      get_gpu_info)},
          {"estimate_performance_score",
           rt::method(m, kOwner,
                      {"estimate_performance_score",
                       {rt::self_arg()},
                       "Estimate relative performance score for ML workloads\n\n"
                       "Returns:\n    A value between 0 and 1, or None when no GPU information is available",
                       optional[float_type]},
                      estimate_performance_score)},
          {"get_gpu_utilization",
           rt::method(m, kOwner,
                      {"get_gpu_utilization",
                       {rt::self_arg()},
                       "Get real-time GPU utilization metrics using ioreg\n\n"
                       "Returns:\n    Dictionary of GPU utilization metrics, or None when unavailable",
                       optional[load_dict]},
                      get_gpu_utilization)},
      },
      "Basic GPU monitoring using system information");
}
