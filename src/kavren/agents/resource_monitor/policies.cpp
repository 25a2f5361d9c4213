// Resource policy: one snapshot of system metrics becomes a resource state, an execution target
// and a reason.
#include <kavren/rt.hpp>

namespace nb = nanobind;
namespace rt = kavren::rt;

namespace {

// Turns one mapping of system metrics into a PolicyResult. The constructor stores the limits in a
// `thresholds` dict on the instance, and evaluate reads them back for its comparisons. The
// critical limits are tested first, then the ordinary ones, and only then is a local GPU or CPU
// chosen. An ordinary error on the way is logged and becomes a CONSTRAINED result aimed at CLOUD.
// The enum and dataclass objects are created at module initialisation and kept in globals, which
// have to be set before the first evaluation.
rt::Logger logger;
rt::Global ResourceState, ExecutionTarget, PolicyResult;

// One row ties a constructor parameter and its default to the key used in `thresholds`. The two
// names can differ: `cpu_threshold` is stored as `cpu_percent`, while `critical_cpu` keeps its
// name.
struct Threshold {
  const char* param;
  double dflt;
  const char* key;
};

// Row order is the constructor's positional order, because both the parameter list and init walk
// this table. A new row is accepted and stored at once, but has no effect until evaluate_unguarded
// compares against its key.
constexpr Threshold kThresholds[] = {
    {"cpu_threshold", 80.0, "cpu_percent"},   {"memory_threshold", 85.0, "memory_percent"},
    {"load_threshold", 4.0, "load_average_5min"}, {"gpu_threshold", 85.0, "gpu_percent"},
    {"critical_cpu", 90.0, "critical_cpu"},   {"critical_memory", 95.0, "critical_memory"},
    {"critical_gpu", 95.0, "critical_gpu"},
};

// Argument 0 is self, so row i of the table arrives as argument i + 1. The dict is attached only
// after every conversion has succeeded, so a failure leaves no half-filled `thresholds`.
nb::object init(rt::Args& a) {
  nb::dict thresholds;
  for (std::size_t i = 0; i < std::size(kThresholds); ++i) {
    PyObject* f = PyNumber_Float(a[i + 1].ptr());
    if (!f) rt::raise_current();
    thresholds[kThresholds[i].key] = nb::steal(f);
  }
  a[0].attr("thresholds") = thresholds;
  return nb::none();
}

// The mapping's own get(key, default): nested sections may be any object that offers one.
nb::object get(nb::handle mapping, const char* key, nb::handle dflt) {
  // Only an exact dict takes the short path; a subclass may override `get`, so it is asked through
  // its own method.
  if (PyDict_CheckExact(mapping.ptr())) {
    // A null return means either a missing key or a failed lookup, and only the error indicator
    // tells them apart. A key that is present with None returns None, not the default.
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), nb::str(key).ptr());
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) rt::raise_current();
    return nb::borrow(dflt);
  }
  return mapping.attr("get")(key, dflt);
}

nb::object empty_dict() { return nb::dict(); }

// Looked up in the public dictionary at the moment of each comparison.
bool above(nb::handle value, nb::handle self, const char* key) {
  // A key removed from `thresholds` raises here, and evaluate handles that as it does other
  // errors.
  nb::object limit = self.attr("thresholds")[key];
  // The comparison is strict: a reading of 80.0 against a limit of 80.0 is not above it.
  int r = PyObject_RichCompareBool(value.ptr(), limit.ptr(), Py_GT);
  if (r < 0) rt::raise_current();
  return r != 0;
}

// State and target are given as enum member names such as "CRITICAL", not as their values such as
// "critical". The metrics object is handed on as it came.
nb::object result(const char* state, const char* target, nb::handle reason, nb::handle metrics) {
  return nb::handle(PolicyResult.get())(nb::arg("state") = ResourceState.get().attr(state),
                                        nb::arg("target") = ExecutionTarget.get().attr(target),
                                        nb::arg("reason") = reason, nb::arg("metrics") = metrics);
}

// Missing sections and readings fall back to empty dicts and zero, so an empty mapping passes each
// limit at its default and ends at LOCAL_CPU. Errors are left to evaluate.
nb::object evaluate_unguarded(nb::handle self, nb::handle metrics) {
  nb::object zero = nb::int_(0);
  nb::object cpu = get(metrics, "cpu", empty_dict());
  nb::object memory = get(metrics, "memory", empty_dict());
  nb::object gpu = get(metrics, "gpu", empty_dict());

  nb::object gpu_util = nb::none();
  if (rt::truthy(get(gpu, "available", Py_False))) {
    nb::object util = get(gpu, "utilization", Py_None);
    if (!util.is_none()) {
      // The top-level `utilization` is a fraction and the limits are percentages, so 0.5 becomes
      // 50.0.
      PyObject* pct = PyNumber_Multiply(util.ptr(), nb::int_(100).ptr());
      if (!pct) rt::raise_current();
      gpu_util = nb::steal(pct);
    } else {
      // The fallback figure under `performance` is used unscaled, as a percentage already. If it
      // is None too, gpu_util stays None.
      nb::object perf_util = get(get(gpu, "performance", empty_dict()), "utilization", Py_None);
      if (!perf_util.is_none()) gpu_util = perf_util;
    }
  }
  // The None test has to come first, since ordering None against a number raises TypeError.
  auto gpu_above = [&](const char* key) {
    return !gpu_util.is_none() && above(gpu_util, self, key) && rt::truthy(get(gpu, "available", Py_False));
  };
  auto cpu_usage = [&] { return get(cpu, "usage_percent", zero); };
  auto ram_usage = [&] { return get(get(memory, "ram", empty_dict()), "usage_percent", zero); };

  // Critical limits go first because a CPU at 92 also exceeds the ordinary default of 80 and would
  // otherwise be reported as merely CONSTRAINED.
  if (above(cpu_usage(), self, "critical_cpu") || above(ram_usage(), self, "critical_memory") ||
      gpu_above("critical_gpu"))
    return result("CRITICAL", "CLOUD", nb::str("System resources critically low"), metrics);

  // With the defaults, memory at 90 lands here: above 85 but not above 95. The load average is
  // compared as it stands, without dividing by the number of cores.
  if (above(cpu_usage(), self, "cpu_percent") || above(ram_usage(), self, "memory_percent") ||
      above(get(get(cpu, "load_average", empty_dict()), "5min", zero), self, "load_average_5min") ||
      gpu_above("gpu_percent"))
    return result("CONSTRAINED", "CLOUD", nb::str("System resources constrained"), metrics);

  if (rt::truthy(get(gpu, "available", Py_False))) {
    // An available GPU with no known utilization counts as having room. A reading exactly at the
    // limit is neither above nor below it, so it falls through to LOCAL_CPU.
    bool below = gpu_util.is_none();
    if (!below) {
      nb::object limit = self.attr("thresholds")["gpu_percent"];
      int r = PyObject_RichCompareBool(gpu_util.ptr(), limit.ptr(), Py_LT);
      if (r < 0) rt::raise_current();
      below = r != 0;
    }
    if (below) {
      nb::str display = gpu_util.is_none() ? nb::str("unknown") : rt::text(gpu_util);
      nb::str reason = rt::cat({nb::str("GPU available with "), rt::text(get(gpu, "name", nb::str("Unknown GPU"))),
                                nb::str(" (utilization: "), display, nb::str("%)")});
      return result("AVAILABLE", "LOCAL_GPU", reason, metrics);
    }
  }
  return result("AVAILABLE", "LOCAL_CPU", nb::str("Sufficient CPU resources available"), metrics);
}

nb::object evaluate(rt::Args& a) {
  nb::handle self = a[0], metrics = a[1];
  try {
    return evaluate_unguarded(self, metrics);
  } catch (nb::python_error& e) {
    // Errors that are not ordinary leave unchanged; the rest become a result, so the caller still
    // gets a target.
    if (!rt::is_ordinary(e)) throw;
    nb::str text = rt::error_text(e);
    logger.error(rt::cat({nb::str("Error evaluating resource policy: "), text}));
    return result("CONSTRAINED", "CLOUD", rt::cat({nb::str("Error evaluating resources: "), text}), metrics);
  }
}

// `logger` is made on first use: importing `logging` would cost this module more than all else.
nb::object module_getattr(rt::Args& a) {
  nb::handle name = a[0];
  // The interpreter calls a module's `__getattr__` only after normal lookup fails, so this runs as
  // long as no `logger` is stored in the module's namespace.
  if (PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "logger") == 0)
    return nb::borrow(logger.object());
  PyErr_Format(PyExc_AttributeError, "module 'kavren.agents.resource_monitor.policies' has no attribute '%U'",
               name.ptr());
  rt::raise_current();
}

}  // namespace

NB_MODULE(policies, m) {
  m.doc() = "The resource policy: classifies a system metrics snapshot into a state, an execution target and a reason.";
  rt::init(m);
  logger.init("kavren.agents.resource_monitor.policies", /*lazy=*/true);
  m.attr("__getattr__") = rt::function(m, {"__getattr__", {rt::arg("name")}}, module_getattr);

  nb::object state = rt::make_enum(m, "ResourceState",
                                   {{"AVAILABLE", "available"}, {"CONSTRAINED", "constrained"}, {"CRITICAL", "critical"}});
  nb::object target = rt::make_enum(m, "ExecutionTarget",
                                    {{"LOCAL_CPU", "local_cpu"}, {"LOCAL_GPU", "local_gpu"}, {"CLOUD", "cloud"}});
  nb::handle str_type = reinterpret_cast<PyObject*>(&PyUnicode_Type);
  nb::handle dict_type = reinterpret_cast<PyObject*>(&PyDict_Type);
  nb::object record = rt::make_dataclass(
      m, "PolicyResult",
      {{"state", state}, {"target", target}, {"reason", nb::borrow(str_type)}, {"metrics", nb::borrow(dict_type)}},
      "The outcome of one evaluation: state, recommended target, reason and the evaluated metrics.");
  ResourceState.set(state);
  ExecutionTarget.set(target);
  PolicyResult.set(record);
  m.attr("ResourceState") = state;
  m.attr("ExecutionTarget") = target;
  m.attr("PolicyResult") = record;

  // Self goes in first, which gives the offset of one that init relies on.
  std::vector<rt::Param> params{rt::self_arg()};
  for (const Threshold& t : kThresholds) params.push_back(rt::arg(t.param, rt::Type::Float).def(nb::float_(t.dflt)));
  const char* owner = "ResourcePolicy";
  m.attr("ResourcePolicy") = rt::make_class(
      m, owner, nb::tuple(),
      {
          {"__init__", rt::method(m, owner, {"__init__", std::move(params)}, init)},
          {"evaluate", rt::method(m, owner,
                                  {"evaluate", {rt::self_arg(), rt::arg("metrics", rt::Type::Dict)},
                                   "Classify a system metrics snapshot into a PolicyResult."},
                                  evaluate)},
      },
      "Defines resource monitoring policies and thresholds");
}
