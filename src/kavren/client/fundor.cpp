// Client foundation: where the configuration lives, the managers, hooking models and agents,
// connectivity metrics, requirement checks, shutdown and the background update check.
#include <kavren/rt.hpp>

#include <optional>

namespace nb = nanobind;
namespace rt = kavren::rt;
using namespace nb::literals;

namespace {

// Gets its name in NB_MODULE and is shared by every function in this module.
rt::Logger logger;
rt::Global module_dict;   // the module's own namespace, read when a name is used
// Holds a strong reference to each task. The event loop keeps only weak ones, so without this a
// running initialisation could be collected before it ends.
rt::Global init_tasks;    // agent-initialisation task -> agent name, until the task is done
// One function object serves every task; it is created at import, after init_tasks.
rt::Global task_done;     // the done callback of those tasks

// A name of the module's namespace, looked up at the moment it is used, as a Python function
// reads its globals: a caller that replaces it there is obeyed.
template <rt::Literal Name>
nb::object global() {
  return rt::global(module_dict.get(), rt::name<Name>());
}

// Works like Python's hasattr: the attribute is really read, so a property runs, and only
// AttributeError counts as absent. Any other error is raised.
bool has_attr(nb::handle obj, const char* name) {
  PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
  if (v) {
    Py_DECREF(v);
    return true;
  }
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return false;
  }
  rt::raise_current();
}

// A negative result means the check itself raised, for instance in a custom __instancecheck__, and
// must not be taken for true.
bool is_instance(nb::handle obj, nb::handle cls) {
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) rt::raise_current();
  return r != 0;
}

// The same object counts as equal without its __eq__ being called; otherwise Python's == decides,
// and an error in it is raised.
bool equal(nb::handle a, nb::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) rt::raise_current();
  return r != 0;
}

void log_error(const char* prefix, const nb::python_error& e) {
  logger.error(rt::cat({nb::str(prefix), rt::error_text(e)}));
}

// ----------------------------------------------------------------------------------------------
// Construction

nb::object config_file_path(nb::handle config_path) {
  // A given path is returned untouched and no folder is made for it. Only None leads to
  // ~/.kavren/config.yaml.
  if (!config_path.is_none()) return nb::borrow(config_path);
  nb::object path = global<"os">().attr("path");
  nb::object folder = path.attr("join")(path.attr("expanduser")("~"), ".kavren");
  // Without exist_ok, every start after the first would fail because the folder is already there.
  global<"os">().attr("makedirs")(folder, "exist_ok"_a = true);
  return path.attr("join")(folder, "config.yaml");
}

nb::object init(rt::Args& a) {
  // These are borrowed handles into the argument array, in the order declared for __init__ in
  // NB_MODULE: self, host, port, config_path.
  nb::handle self = a[0], host = a[1], port = a[2], config_path = a[3];
  try {
    self.attr("host") = host;
    self.attr("port") = port;
    nb::object path = config_file_path(config_path);
    // ConfigManager is looked up on the module at this moment, so a replacement set there is the
    // one constructed. The same goes for the other two managers.
    self.attr("config_manager") = global<"ConfigManager">()(path);
    self.attr("session_manager") = global<"SessionManager">()();
    self.attr("models") = nb::dict();
    self.attr("agents") = nb::dict();
    self.attr("execution_manager") = global<"ExecutionManager">()();
    // hook_model and hook_agent switch these on, and validate_requirements reads them. They have
    // to exist from the start, or that check would raise AttributeError.
    for (const char* flag : {"_has_local_model", "_has_cloud_model", "_has_resource_monitor",
                             "_has_connectivity_monitor"})
      self.attr(flag) = nb::bool_(false);
    self.attr("current_session_id") = nb::none();
    self.attr("is_connected") = nb::bool_(false);
    // Called through self so that a subclass's override runs, and placed last so that it finds
    // every attribute already set.
    self.attr("_check_for_updates")();
  } catch (nb::python_error& e) {
    // The exception reaches the caller in either case; this test decides only whether it is logged
    // first.
    if (rt::is_ordinary(e)) log_error("Error initializing Kavren client: ", e);
    throw;
  }
  return nb::none();
}

nb::object check_for_updates(rt::Args&) {
  // The check must never cost the client anything: whatever goes wrong is dropped.
  try {
    // Imported when called, not when this module loads, so a failing import ends up in the catch
    // below.
    nb::object check = nb::module_::import_("kavren").attr("check_for_updates");
    nb::object threading = nb::module_::import_("threading");
    // A daemon thread does not keep the interpreter from exiting. The try covers only the start of
    // the thread; an error inside the check arises on that thread and never reaches this code.
    threading.attr("Thread")("target"_a = check, "daemon"_a = true).attr("start")();
  } catch (nb::python_error& e) {
    if (!rt::is_ordinary(e)) throw;
  }
  return nb::none();
}

// ----------------------------------------------------------------------------------------------
// Hooking

nb::object model_config(nb::handle model_type, nb::handle model_name, nb::handle endpoint, nb::handle api_key,
                        nb::handle extra) {
  nb::dict config;
  config["type"] = model_type;
  config["name"] = model_name;
  // Merged after type and name, so an extra keyword called "type" or "name" replaces the value set
  // above. The endpoint and key are written last and win over extra.
  if (PyDict_Update(config.ptr(), extra.ptr()) < 0) rt::raise_current();
  // An empty string is treated like None and leaves no key of its own in the configuration.
  if (!endpoint.is_none() && rt::truthy(endpoint)) config["endpoint"] = endpoint;
  if (!api_key.is_none() && rt::truthy(api_key)) config["api_key"] = api_key;
  return config;
}

rt::Coro hook_model(rt::Args a) {
  // The argument array is a by-value parameter and so lives in the coroutine's frame, which keeps
  // these borrowed handles valid across the await.
  nb::handle self = a[0], model_type = a[1], model_name = a[2], endpoint = a[3], api_key = a[4], extra = a[5];
  // Carries a caught error out of the handler to the failure exit at the end, where it is logged
  // and False is returned.
  std::optional<nb::python_error> failure;
  try {
    nb::object config = model_config(model_type, model_name, endpoint, api_key, extra);
    // The factory is made on the first hook and reused afterwards. One that was set on the object
    // beforehand is kept.
    if (!has_attr(self, "model_factory")) self.attr("model_factory") = global<"ModelFactory">()();
    nb::object pending = self.attr("model_factory").attr("create_model")(config);
    nb::object model = co_await pending;
    // Nothing has been registered or saved yet, so a model that could not be made leaves no entry
    // behind.
    if (!rt::truthy(model)) {
      logger.error(rt::cat({nb::str("Failed to create model: "), rt::text(model_type), nb::str(":"), model_name}));
      co_return nb::bool_(false);
    }
    nb::object ModelType = global<"ModelType">();
    // Sets the flags that validate_requirements reads: OLLAMA counts as local, OPENAI and CLAUDE
    // as cloud. Another type is still hooked but changes neither flag.
    if (equal(model_type, ModelType.attr("OLLAMA")))
      self.attr("_has_local_model") = nb::bool_(true);
    else if (equal(model_type, ModelType.attr("OPENAI")) || equal(model_type, ModelType.attr("CLAUDE")))
      self.attr("_has_cloud_model") = nb::bool_(true);
    // Joins the type's value and the model name, so "v" and "n" give "v:n". Hooking the same pair
    // again replaces the earlier entry in models.
    nb::str model_id = rt::cat({rt::text(model_type.attr("value")), nb::str(":"), model_name});
    self.attr("models")[model_id] = model;
    self.attr("execution_manager").attr("register_model")(model);
    // The endpoint and key are read back from the configuration, so what is saved follows the same
    // filtering as what the factory received.
    self.attr("config_manager")
        .attr("add_model")(model_type.attr("value"), model_name, "endpoint"_a = rt::get(config, rt::name<"endpoint">()),
                           "api_key"_a = rt::get(config, rt::name<"api_key">()));
    logger.info(rt::cat({nb::str("Successfully hooked model: "), model_id}));
    co_return nb::bool_(true);
  } catch (nb::python_error& e) {
    // Errors that are not ordinary pass through to the caller; the rest become a log line and a
    // False result.
    if (!rt::is_ordinary(e)) throw;
    failure.emplace(std::move(e));
  }
  logger.error(rt::cat({nb::str("Error hooking model "), model_name, nb::str(": "), rt::error_text(*failure)}));
  co_return nb::bool_(false);
}

// Done callback of an agent's initialisation: the task is released and its outcome read, so a
// failure is reported once, here, instead of as an exception that was never retrieved.
nb::object on_init_done(rt::Args& a) {
  nb::handle task = a[0];
  // Gives a borrowed reference. Null can mean either an unknown task or a failed lookup, and only
  // the pending error tells them apart.
  PyObject* name = PyDict_GetItemWithError(init_tasks.ptr(), task.ptr());
  if (!name && PyErr_Occurred()) rt::raise_current();
  // Takes its own reference to the name before the entry is deleted, since the dictionary may hold
  // the last one.
  nb::object agent_name = name ? nb::borrow(name) : nb::none();
  if (name && PyDict_DelItem(init_tasks.ptr(), task.ptr()) < 0) rt::raise_current();
  // Has to come first, because asking a cancelled task for its exception raises CancelledError. A
  // cancelled initialisation is not logged.
  if (rt::truthy(task.attr("cancelled")())) return nb::none();
  // Reading the exception marks it as retrieved, which stops asyncio from reporting it a second
  // time.
  nb::object error = task.attr("exception")();
  if (!error.is_none() && PyObject_IsInstance(error.ptr(), PyExc_Exception) == 1)
    logger.error(rt::cat({nb::str("Error initializing agent "), rt::text(agent_name), nb::str(": "),
                          rt::text(error)}));
  return nb::none();
}

// A coroutine that could not become a task is closed, so it is not reported as never awaited.
void close_unscheduled(nb::handle init) {
  // Only native coroutine objects are closed here; any other awaitable is left alone.
  if (!PyCoro_CheckExact(init.ptr())) return;
  PyObject* r = PyObject_CallMethod(init.ptr(), "close", nullptr);
  if (r)
    Py_DECREF(r);
  else
    PyErr_Clear();  // the scheduling error is the one to report
}

nb::object hook_agent(rt::Args& a) {
  nb::handle self = a[0], agent = a[1];
  try {
    // Tests only that both attributes exist, not that they can be called. A refused agent is
    // logged and changes nothing.
    if (!has_attr(agent, "name") || !has_attr(agent, "check")) {
      logger.error(nb::str("Invalid agent: Must have 'name' and 'check' methods"));
      return nb::bool_(false);
    }
    // Asking for the running loop first means an agent hooked outside one is never initialised
    // and leaves no coroutine behind that nobody awaits.
    nb::object loop = global<"asyncio">().attr("get_running_loop")();
    nb::object name = agent.attr("name");
    // For a coroutine function this only creates the coroutine; its body starts once the loop next
    // gets control.
    nb::object init = agent.attr("initialize")();
    nb::object task;
    try {
      task = loop.attr("create_task")(init);
    } catch (nb::python_error&) {
      // The close must not replace the error in flight, which is rethrown to the outer handler and
      // logged there.
      close_unscheduled(init);
      throw;
    }
    // Stored before the callback is attached, so on_init_done finds the entry and can name the
    // agent in its report.
    if (PyDict_SetItem(init_tasks.ptr(), task.ptr(), name.ptr()) < 0) rt::raise_current();
    task.attr("add_done_callback")(task_done.get());
    // The two tests exclude each other: an agent that is both kinds sets only the resource flag.
    // Either flag satisfies validate_requirements.
    if (is_instance(agent, global<"ResourceMonitor">()))
      self.attr("_has_resource_monitor") = nb::bool_(true);
    else if (is_instance(agent, global<"BaseConnectivityAgent">()))
      self.attr("_has_connectivity_monitor") = nb::bool_(true);
    // Keyed by name, so an agent with a name already in use replaces the earlier one here.
    self.attr("agents")[agent.attr("name")] = agent;
    self.attr("execution_manager").attr("register_agent")(agent);
    logger.info(rt::cat({nb::str("Successfully hooked agent: "), rt::text(agent.attr("name"))}));
    // True means that initialisation was scheduled, not that it succeeded. A later failure shows
    // up only in the log, through on_init_done.
    return nb::bool_(true);
  } catch (nb::python_error& e) {
    if (!rt::is_ordinary(e)) throw;
    log_error("Error hooking agent: ", e);
  }
  return nb::bool_(false);
}

// ----------------------------------------------------------------------------------------------
// Metrics, requirements, shutdown

rt::Coro get_connectivity_metrics(rt::Args a) {
  nb::handle self = a[0];
  std::optional<nb::python_error> failure;
  try {
    nb::object agent = nb::none();
    nb::object BaseConnectivityAgent = global<"BaseConnectivityAgent">();
    // Takes the first match in the order the agents were hooked. Nothing is awaited inside the
    // loop, so no other task can change the dictionary during it.
    for (nb::handle candidate : self.attr("agents").attr("values")()) {
      if (is_instance(candidate, BaseConnectivityAgent)) {
        // The reference taken here keeps the agent alive during the measurement, even if it is
        // removed from the dictionary meanwhile.
        agent = nb::borrow(candidate);
        break;
      }
    }
    if (!rt::truthy(agent)) {
      logger.warning(nb::str("No connectivity agent found"));
      co_return nb::none();
    }
    nb::object pending = agent.attr("measure_connection_metrics")();
    nb::object metrics = co_await pending;
    // Only None or an exact dict is passed on; a dict subclass is refused as well.
    if (metrics.is_none() || PyDict_CheckExact(metrics.ptr())) co_return metrics;
    // The TypeError is thrown into the handler below, so the caller sees a log line and None, not
    // the exception.
    PyErr_Format(PyExc_TypeError, "connectivity metrics must be a dict, not %.200s", Py_TYPE(metrics.ptr())->tp_name);
    rt::raise_current();
  } catch (nb::python_error& e) {
    if (!rt::is_ordinary(e)) throw;
    failure.emplace(std::move(e));
  }
  log_error("Error getting connectivity metrics: ", *failure);
  co_return nb::none();
}

rt::Coro validate_requirements(rt::Args a) {
  nb::handle self = a[0];
  // Reports the first thing missing, in the order local model, cloud model, monitoring agent.
  // Unlike the hook functions it raises instead of returning False.
  if (!rt::truthy(self.attr("_has_local_model")))
    rt::raise(PyExc_RuntimeError, "Local model not hooked. Hook an Ollama model first");
  if (!rt::truthy(self.attr("_has_cloud_model")))
    rt::raise(PyExc_RuntimeError, "Cloud model not hooked. Hook an OpenAI or Claude model first");
  if (!rt::truthy(self.attr("_has_resource_monitor")) && !rt::truthy(self.attr("_has_connectivity_monitor")))
    rt::raise(PyExc_RuntimeError,
              "No monitoring agent attached. Hook either ResourceMonitor or ConnectivityAgent first");
  co_return nb::none();
}

// One model or agent: awaited shutdown, then its entry removed and the info record; a failure
// keeps the entry and is logged with the error.
rt::Coro shutdown(rt::Args a) {
  nb::handle self = a[0];
  // The dictionary's attribute name and the two message openings, so that one loop serves both
  // models and agents.
  struct Kind {
    const char* dict;
    const char* done;
    const char* failed;
  };
  // Models are shut down before agents, one at a time, each awaited before the next begins.
  for (const Kind& kind : {Kind{"models", "Shutdown model: ", "Error shutting down model "},
                           Kind{"agents", "Shutdown agent: ", "Error shutting down agent "}}) {
    // A copy of the entries, because the loop deletes from the dictionary and other tasks may
    // change it during an await.
    nb::list pairs = nb::list(self.attr(kind.dict).attr("items")());
    for (nb::handle pair : pairs) {
      nb::object key = pair[0], value = pair[1];
      // Fresh for each entry and paired with a try inside the loop, so one failed shutdown does
      // not stop the rest.
      std::optional<nb::python_error> failure;
      try {
        nb::object pending = value.attr("shutdown")();
        co_await pending;
        // The dictionary is fetched again after the await. If the entry has gone by then, the
        // KeyError is logged as a failure of this item and the loop goes on.
        if (PyObject_DelItem(self.attr(kind.dict).ptr(), key.ptr()) < 0) rt::raise_current();
        logger.info(rt::cat({nb::str(kind.done), rt::text(key)}));
      } catch (nb::python_error& e) {
        if (!rt::is_ordinary(e)) throw;
        failure.emplace(std::move(e));
      }
      if (failure)
        logger.error(rt::cat({nb::str(kind.failed), rt::text(key), nb::str(": "), rt::error_text(*failure)}));
    }
  }
  co_return nb::none();
}

}  // namespace

NB_MODULE(fundor, m) {
  rt::init(m);
  m.doc() = "The client foundation: configuration, managers, hooked models and agents, shutdown.";
  // Has to be set before any call to global, which looks names up in this dictionary.
  module_dict.set(nb::borrow(m.attr("__dict__")));

  m.attr("os") = nb::module_::import_("os");
  m.attr("asyncio") = nb::module_::import_("asyncio");
  m.attr("logging") = nb::module_::import_("logging");
  struct Import {
    const char* from;
    const char* name;
  };
  // Each name is put on the module itself, because global and the annotations below read it from
  // there. A failing import stops this module from loading.
  for (const Import& imp : {Import{"kavren.models.base", "BaseModel"}, Import{"kavren.models.base", "ModelType"},
                            Import{"kavren.models.factory", "ModelFactory"},
                            Import{"kavren.agents.base", "BaseAgent"},
                            Import{"kavren.agents.resource_monitor", "ResourceMonitor"},
                            Import{"kavren.agents.connectivity", "BaseConnectivityAgent"},
                            Import{"kavren.config.manager", "ConfigManager"},
                            Import{"kavren.sessions.manager", "SessionManager"},
                            Import{"kavren.core.execution", "ExecutionManager"}})
    m.attr(imp.name) = nb::module_::import_(imp.from).attr(imp.name);

  logger.init("kavren.client.fundor");
  m.attr("logger") = nb::borrow(logger.object());

  // Created once at import and shared by all client objects, since a task is a unique key
  // whichever client started it.
  init_tasks.set(nb::dict());
  // Takes one argument because asyncio calls a done callback with just the finished task.
  task_done.set(rt::function(m, {"_agent_initialized", {rt::arg("task")},
                                 "Release a finished agent initialisation and report its failure."},
                             on_init_done));

  const char* owner = "KavrenFundor";
  // The order of the arguments in each entry sets the indexes its function reads: in hook_model,
  // self is a[0], model_type is a[1] and the extra keywords are a[5]. Adding or moving one means
  // changing the function as well.
  nb::object cls = rt::make_class(m, owner, nb::tuple(), {
      {"__init__", rt::method(m, owner, {"__init__", {rt::self_arg(),
           rt::arg("host", rt::Type::Str).def(nb::str("localhost")),
           rt::arg("port", rt::Type::Int).def(nb::int_(4321)),
           rt::arg("config_path", rt::Type::Str).none().def_none()}}, init)},
      {"_check_for_updates", rt::method(m, owner, {"_check_for_updates", {rt::self_arg()},
           "Start the package's update check on a daemon thread; never fails the client."}, check_for_updates)},
      {"hook_model", rt::method(m, owner, {"hook_model", {rt::self_arg(),
           rt::arg("model_type").annotate(m.attr("ModelType")),
           rt::arg("model_name", rt::Type::Str),
           rt::arg("endpoint", rt::Type::Str).none().def_none(),
           rt::arg("api_key", rt::Type::Str).none().def_none(),
           rt::var_kwargs()},
           "Create a ready model through the model factory, register it and persist it; True on success."},
           hook_model)},
      {"hook_agent", rt::method(m, owner, {"hook_agent", {rt::self_arg(),
           rt::arg("agent").annotate(m.attr("BaseAgent"))},
           "Schedule the agent's initialisation, record it and register it; True on success."}, hook_agent)},
      {"get_connectivity_metrics", rt::method(m, owner, {"get_connectivity_metrics", {rt::self_arg()},
           "The first connectivity agent's current metrics, or None."}, get_connectivity_metrics)},
      {"_validate_requirements", rt::method(m, owner, {"_validate_requirements", {rt::self_arg()},
           "Raise RuntimeError unless a local model, a cloud model and a monitoring agent are hooked."},
           validate_requirements)},
      {"shutdown", rt::method(m, owner, {"shutdown", {rt::self_arg()},
           "Shut down every hooked model, then every hooked agent; failures are logged and kept."}, shutdown)},
  }, "Base infrastructure of the kavren client: configuration, managers, hooked models and agents.");
  m.attr("KavrenFundor") = cls;
}
