// The HTTP API: one router with eight routes, and the process-wide client they share.
//
// Every name the module imports is read from its own namespace when a handler runs, so that an
// application or a test that replaces `KavrenClient`, `ResourceMonitor` or a schema there is obeyed.
#include <kavren/rt.hpp>

#include <optional>

namespace nb = nanobind;
namespace rt = kavren::rt;

namespace {

// Serves the HTTP API by building a FastAPI router whose handlers, apart from the health check,
// work on one shared KavrenClient. Module initialisation imports the needed names into the
// module's namespace, then creates the router, the client manager and the dependency, and finally
// registers the handlers. For a request, FastAPI resolves the dependency, which asks
// KavrenAPIManager for the client and passes it to the handler coroutine. Handlers that use the
// client hold a caught Python error until their try block is over and then give it to fail(),
// which picks the HTTP outcome. module_dict has to be set before any lookup through global().
rt::Global module_dict;

// Imported names are read from the module's namespace when used, so replacing one there is obeyed.
nb::object global(const char* name) { return rt::global(module_dict.get(), name); }

// The reply body shared by the hook and attach routes.
nb::dict success(nb::handle message) {
  nb::dict out;
  out["status"] = "success";
  out["message"] = message;
  return out;
}

// The type is taken from the object itself, so an instance of a subclass is raised as that
// subclass. raise_current then turns the pending Python error into a C++ exception.
[[noreturn]] void raise_object(nb::handle exc) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  rt::raise_current();
}

nb::object http_exception(int status, nb::handle detail) {
  return global("HTTPException")(nb::arg("status_code") = status, nb::arg("detail") = detail);
}

// Handlers call this inside their own try block, so the error passes through their catch and then
// fail(), which recognises it as an HTTPException and lets it keep its status: a 400 stays a 400.
[[noreturn]] void raise_http(int status, const char* detail) { raise_object(http_exception(status, nb::str(detail))); }

// The failure rule shared by the routes that use the client: their own HTTP errors and anything
// that is not an ordinary error pass unchanged; every other error becomes status 500 with its text.
// `secret`, when given, is masked out of that text: an error reply must never show a provider key.
[[noreturn]] void fail(nb::python_error& e, nb::handle secret = nb::handle()) {
  if (!rt::is_ordinary(e)) throw std::move(e);
  nb::object value = rt::error_value(e);
  // The class is looked up at this moment, and the check itself can fail, in which case that new
  // error is raised instead.
  int own = PyObject_IsInstance(value.ptr(), global("HTTPException").ptr());
  if (own < 0) rt::raise_current();
  if (own) throw std::move(e);
  nb::object detail = rt::error_text(e);
  // The length test matters because Python's replace with an empty pattern inserts the mask around
  // each character: "ab" would become "***a***b***". A key of None is skipped by the string check,
  // and a route that passes no secret by the validity check.
  if (secret.is_valid() && PyUnicode_Check(secret.ptr()) && PyUnicode_GET_LENGTH(secret.ptr()) > 0)
    detail = detail.attr("replace")(secret, "***");
  nb::object exc = http_exception(500, detail);
  // PyException_SetContext takes over the reference it is given, hence the release().
  PyException_SetContext(exc.ptr(), value.release().ptr());  // as `raise` inside `except` would
  raise_object(exc);
}

// ----------------------------------------------------------------------------------------------
// The shared client

nb::object get_client(rt::Args& a) {
  nb::handle cls = a[0];
  // The lock is a plain threading.Lock, which is not reentrant: a KavrenClient constructor that
  // called get_client on the same thread would block forever. It is acquired outside the try
  // block, so a failed acquire is never followed by a release.
  nb::object lock = cls.attr("_lock");
  lock.attr("acquire")();
  try {
    // Checking and creating under the same lock keeps two simultaneous first requests from
    // building two clients. If the constructor raises, `_instance` stays None and the next call
    // tries again.
    if (cls.attr("_instance").is_none()) cls.attr("_instance") = global("KavrenClient")();
    nb::object client = cls.attr("_instance");
    lock.attr("release")();
    return client;
  } catch (...) {
    // Without this release, one failed construction would leave later callers waiting on the lock.
    lock.attr("release")();
    throw;
  }
}

// Goes through the manager's name in the module on each call, so a replaced manager is used from
// the next request on.
nb::object get_kavren_client(rt::Args&) { return global("KavrenAPIManager").attr("get_client")(); }

// ----------------------------------------------------------------------------------------------
// The route handlers

rt::Coro health_check(rt::Args) {
  // Takes no client, so this route answers without causing one to be built.
  nb::dict out;
  out["status"] = "healthy";
  out["version"] = "0.1.0";
  co_return out;
}

// The arguments are taken by value so that they live in the coroutine's frame; the handles below
// borrow from them and are still used after the co_await. The other handlers follow the same
// shape.
rt::Coro hook_model(rt::Args a) {
  nb::handle request = a[0], client = a[1];
  // Declared outside the try block so that fail() can mask it. It stays null if reading the
  // request fails before the key is fetched, and fail() accepts that.
  nb::object api_key;
  std::optional<nb::python_error> failure;
  try {
    nb::object name = request.attr("name");
    api_key = request.attr("api_key");
    // Both the call and the await sit inside the try, since either may raise. The key is read
    // once, so the value sent to the client is the same one that is masked.
    nb::object pending = client.attr("hook_model")(request.attr("type"), name,
                                                   nb::arg("endpoint") = request.attr("endpoint"),
                                                   nb::arg("api_key") = api_key);
    nb::object hooked = co_await pending;
    if (rt::truthy(hooked))
      co_return success(rt::cat({nb::str("Model "), rt::text(name), nb::str(" hooked successfully")}));
    // A falsy result is a refusal by the client rather than an exception, and is reported as 400
    // instead of 500.
    raise_http(400, "Failed to hook model");
  } catch (nb::python_error& e) {
    // Each path through the try block either returns or throws, so when control reaches fail()
    // after it, `failure` holds a value. The 400 raised just above comes this way too.
    failure.emplace(std::move(e));
  }
  fail(*failure, api_key);
}

// Nothing is awaited here: the monitor is built and hooked synchronously, and the function is a
// coroutine only through its co_return.
rt::Coro attach_resource_monitor(rt::Args a) {
  nb::handle config = a[0], client = a[1];
  std::optional<nb::python_error> failure;
  try {
    // Without a request body the monitor gets None. Otherwise it gets the whole dump, None values
    // included, unlike the connectivity route, which filters them out.
    nb::object thresholds = config.is_none() ? nb::none() : config.attr("model_dump")();
    nb::object monitor = global("ResourceMonitor")(nb::arg("name") = "api_resource_monitor",
                                                   nb::arg("custom_thresholds") = thresholds);
    if (rt::truthy(client.attr("hook_agent")(monitor)))
      co_return success(nb::str("Resource monitor attached successfully"));
    raise_http(400, "Failed to attach resource monitor");
  } catch (nb::python_error& e) {
    failure.emplace(std::move(e));
  }
  fail(*failure);
}

// `from <module> import <name>`, run when the handler runs, through the interpreter's __import__.
nb::object import_from(const char* module, const char* name) {
  // Fetched from builtins on each call, so an import hook installed there is honoured.
  nb::object import = nb::module_::import_("builtins").attr("__import__");
  // The non-empty list of names makes `__import__` return the submodule itself; with an empty one,
  // "kavren.agents.connectivity" would yield the top package `kavren`. Level 0 makes the import
  // absolute.
  nb::object imported = import(module, nb::borrow(module_dict.get()), nb::none(), nb::make_tuple(name), 0);
  PyObject* v = PyObject_GetAttrString(imported.ptr(), name);
  if (v) return nb::steal(v);
  // Only a missing attribute is reworded as an import error; anything else raised by the lookup
  // goes on as it is.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rt::raise_current();
  PyErr_Clear();
  // The interpreter's own wording: the module's file (or "unknown location") in parentheses, and
  // the module's name and file on the error.
  nb::object file = nb::steal(PyModule_Check(imported.ptr()) ? PyModule_GetFilenameObject(imported.ptr()) : nullptr);
  // Asking for the file name sets an error when the module has none. It has to be cleared before
  // more Python calls are made, and `file` is then simply null.
  PyErr_Clear();
  bool located = file.is_valid() && PyUnicode_Check(file.ptr());
  PyObject* text = located ? PyUnicode_FromFormat("cannot import name '%s' from '%s' (%S)", name, module, file.ptr())
                           : PyUnicode_FromFormat("cannot import name '%s' from '%s' (unknown location)", name, module);
  if (!text) rt::raise_current();
  nb::object message = nb::steal(text);
  // Fills the error's `name` and `path` as well as its message; a null path leaves `path` as None.
  PyErr_SetImportError(message.ptr(), nb::str(module).ptr(), located ? file.ptr() : nullptr);
  rt::raise_current();
}

rt::Coro attach_connectivity_monitor(rt::Args a) {
  nb::handle config = a[0], client = a[1];
  std::optional<nb::python_error> failure;
  try {
    // Imported inside the try block, so a missing class fails this request through fail() and not
    // the loading of the module.
    nb::object ConnectivityAgent = import_from("kavren.agents.connectivity", "ConnectivityAgent");
    // Only settings that hold a value are passed, so the agent's own defaults apply to the rest.
    nb::dict settings;
    // Set before the loop so that a name given in the config replaces it, while a None there
    // leaves it in place. A dump of {"name": None, "x": 5} therefore passes this default name and
    // x=5.
    settings["name"] = "api_connectivity_monitor";
    if (!config.is_none()) {
      nb::object exported = config.attr("model_dump")();
      for (nb::handle key : exported) {
        nb::object value = exported[key];
        if (!value.is_none()) settings[key] = value;
      }
    }
    nb::object monitor = ConnectivityAgent(**settings);
    if (rt::truthy(client.attr("hook_agent")(monitor)))
      co_return success(nb::str("Connectivity monitor attached successfully"));
    raise_http(400, "Failed to attach connectivity monitor");
  } catch (nb::python_error& e) {
    failure.emplace(std::move(e));
  }
  fail(*failure);
}

rt::Coro get_connectivity_metrics(rt::Args a) {
  nb::handle client = a[0];
  std::optional<nb::python_error> failure;
  try {
    nb::object pending = client.attr("get_connectivity_metrics")();
    nb::object metrics = co_await pending;
    // None and an empty mapping both count as no metrics. The 404 raised here reaches the caller
    // unchanged through fail().
    if (!rt::truthy(metrics)) raise_http(404, "No connectivity metrics available");
    nb::object reply = global("ConnectivityMetricsResponse");
    // The bound method is fetched once. Called with a key alone, a dict's `get` gives None for an
    // absent entry, so a partial set of metrics reaches the response schema with None in the gaps.
    nb::object get = metrics.attr("get");
    // One statement per key: the order of a call's arguments is not the order they are evaluated in.
    nb::object connection_type = get("connection_type");
    nb::object latency = get("latency");
    nb::object packet_loss = get("packet_loss");
    nb::object bandwidth = get("bandwidth");
    nb::object timestamp = get("timestamp");
    co_return reply(nb::arg("connection_type") = connection_type, nb::arg("latency") = latency,
                    nb::arg("packet_loss") = packet_loss, nb::arg("bandwidth") = bandwidth,
                    nb::arg("timestamp") = timestamp);
  } catch (nb::python_error& e) {
    failure.emplace(std::move(e));
  }
  fail(*failure);
}

// Passes None as the session id and replies with whatever id the client returns, so the choice of
// id rests with the client. A missing initial context is handed on as None.
rt::Coro start_chat_session(rt::Args a) {
  nb::handle initial_context = a[0], client = a[1];
  std::optional<nb::python_error> failure;
  try {
    nb::object pending =
        client.attr("start_chat")(nb::arg("session_id") = nb::none(), nb::arg("initial_context") = initial_context);
    nb::object session_id = co_await pending;
    co_return global("SessionResponse")(nb::arg("session_id") = session_id, nb::arg("status") = "active");
  } catch (nb::python_error& e) {
    failure.emplace(std::move(e));
  }
  fail(*failure);
}

rt::Coro list_sessions(rt::Args a) {
  nb::handle limit = a[0], client = a[1];
  std::optional<nb::python_error> failure;
  try {
    nb::dict out;
    // The session manager is called directly, with no await, and its result is placed in the reply
    // as returned. The limit is passed on without a range check here.
    out["sessions"] = client.attr("session_manager").attr("list_sessions")(limit);
    co_return out;
  } catch (nb::python_error& e) {
    failure.emplace(std::move(e));
  }
  fail(*failure);
}

// Forwards the request's fields to the client and reshapes the resulting mapping into an
// ExecuteResponse. Reading the fields also happens inside the try block, so an error there is
// treated like one from the client.
rt::Coro execute_prompt(rt::Args a) {
  nb::handle request = a[0], client = a[1];
  std::optional<nb::python_error> failure;
  try {
    nb::object pending = client.attr("execute")(
        request.attr("prompt"), nb::arg("model_type") = request.attr("model_type"),
        nb::arg("model_name") = request.attr("model_name"), nb::arg("parameters") = request.attr("parameters"));
    nb::object result = co_await pending;
    nb::object get = result.attr("get");
    // Stands in for missing ids and a missing response text, whereas `agents_check` has no
    // explicit default and so is None when a dict lacks it.
    nb::str empty("");
    nb::object request_id = get("request_id", empty);
    nb::object model_id = get("model_id", empty);
    nb::object response = get("response", empty);
    nb::object agents_check = get("agents_check");
    co_return global("ExecuteResponse")(nb::arg("request_id") = request_id, nb::arg("model_id") = model_id,
                                        nb::arg("response") = response, nb::arg("agents_check") = agents_check);
  } catch (nb::python_error& e) {
    failure.emplace(std::move(e));
  }
  fail(*failure);
}

}  // namespace

NB_MODULE(routes, m) {
  m.doc() = "The HTTP API: one router with eight routes and the process-wide client they share.";
  rt::init(m);
  // PyModule_GetDict returns a borrowed reference, so a reference of its own is taken. This comes
  // before the first use of global() further down.
  module_dict.set(nb::borrow(PyModule_GetDict(m.ptr())));

  struct Import {
    const char* from;
    std::initializer_list<const char*> names;
  };
  // Copies each imported name into the module, where global() later finds it. A failed import or
  // missing name here makes the whole module fail to load.
  for (const Import& imp : {
           Import{"fastapi", {"APIRouter", "Depends", "HTTPException"}},
           Import{"typing", {"Dict", "Any", "Optional", "List"}},
           // The package's own schemas: a top-level `app` package would belong to whichever
           // application mounts this router.
           Import{"kavren.api.schemas",
                  {"ModelHookRequest", "ExecuteRequest", "ExecuteResponse", "SessionResponse", "ResourceMonitorConfig",
                   "ConnectivityMonitorConfig", "ConnectivityMetricsResponse"}},
           Import{"kavren.client", {"KavrenClient"}},
           Import{"kavren.models.base", {"ModelType"}},
           Import{"kavren.agents.resource_monitor", {"ResourceMonitor"}},
           Import{"kavren.agents.connectivity", {"BaseConnectivityAgent"}},
       }) {
    nb::module_ from = nb::module_::import_(imp.from);
    for (const char* name : imp.names) m.attr(name) = from.attr(name);
  }

  // Works only after the import loop, which is what puts APIRouter in the namespace.
  nb::object router = global("APIRouter")();
  m.attr("router") = router;

  const char* manager = "KavrenAPIManager";
  // The wrapper makes Python pass the class as the first argument, which get_client reads as
  // `cls`.
  nb::object classmethod = nb::module_::import_("builtins").attr("classmethod");
  // The instance slot and the lock are class attributes created once at import, so every call
  // through this class shares them. The client itself is not built until get_client first runs.
  m.attr(manager) = rt::make_class(
      m, manager, nb::tuple(),
      {
          {"_instance", nb::none()},
          {"_lock", nb::module_::import_("threading").attr("Lock")()},
          {"get_client", classmethod(rt::method(m, manager,
                                                {"get_client", {rt::arg("cls")},
                                                 "Singleton method to get or create KavrenClient instance"},
                                                get_client))},
      },
      "Manages the global Kavren client instance for API routes");

  nb::object dependency =
      rt::function(m, {"get_kavren_client", {}, "Dependency injection for Kavren client"}, get_kavren_client);
  // Has to be published before the route table is built, because client() looks it up by name for
  // each dependency marker.
  m.attr("get_kavren_client") = dependency;

  // Annotations are the objects these names hold in the module's namespace, as Python would
  // resolve them; each handler gets its own dependency marker.
  auto ann = [&](const char* name) { return global(name); };
  auto optional = [&](nb::handle t) { return global("Optional")[t]; };
  // Builds the `client` parameter for one handler. The Depends default is what makes FastAPI call
  // get_kavren_client for the request instead of expecting a client in its input.
  auto client = [&]() {
    return rt::arg("client").annotate(ann("KavrenClient")).def(global("Depends")(global("get_kavren_client")));
  };
  nb::handle str = reinterpret_cast<PyObject*>(&PyUnicode_Type);
  nb::object any_dict = global("Dict")[nb::make_tuple(str, global("Any"))];

  // `method` is the name of the router's decorator method, such as "get" or "post", and not the
  // upper-case HTTP verb.
  struct Route {
    const char* method;
    const char* path;
    nb::object handler;
  };
  // Annotations are resolved while this table is built, once at import, whereas the response
  // classes are looked up when a handler runs. Each parameter list must keep the order in which
  // its handler reads a[0] and a[1].
  Route routes[] = {
      {"get", "/health", rt::function(m, {"health_check", {}, "Health check endpoint"}, health_check)},
      {"post", "/models/hook",
       rt::function(m,
                    {"hook_model",
                     {rt::arg("request").annotate(ann("ModelHookRequest")), client()},
                     "Hook a new AI model to the Kavren client"},
                    hook_model)},
      {"post", "/agents/resource-monitor",
       rt::function(m,
                    {"attach_resource_monitor",
                     {rt::arg("config").annotate(optional(ann("ResourceMonitorConfig"))).def_none(), client()},
                     "Attach a resource monitor with optional custom thresholds"},
                    attach_resource_monitor)},
      {"post", "/agents/connectivity-monitor",
       rt::function(m,
                    {"attach_connectivity_monitor",
                     {rt::arg("config").annotate(optional(ann("ConnectivityMonitorConfig"))).def_none(), client()},
                     "Attach a connectivity monitor with optional custom configuration"},
                    attach_connectivity_monitor)},
      {"get", "/connectivity/metrics",
       rt::function(m, {"get_connectivity_metrics", {client()}, "Retrieve current connectivity metrics"},
                    get_connectivity_metrics)},
      {"post", "/sessions/start",
       rt::function(m,
                    {"start_chat_session",
                     {rt::arg("initial_context", rt::Type::Dict).none().annotate(optional(any_dict)).def_none(),
                      client()},
                     "Start a new chat session"},
                    start_chat_session)},
      {"get", "/sessions",
       rt::function(m,
                    {"list_sessions", {rt::arg("limit", rt::Type::Int).def(nb::int_(50)), client()},
                     "List recent chat sessions"},
                    list_sessions)},
      {"post", "/execute",
       rt::function(m,
                    {"execute_prompt", {rt::arg("request").annotate(ann("ExecuteRequest")), client()},
                     "Execute an AI prompt with flexible routing"},
                    execute_prompt)},
  };
  for (Route& r : routes) {
    // The decorator syntax spelled out in two calls: router.get("/health") returns a decorator,
    // which is then applied to the handler and registers it.
    nb::object registered = router.attr(r.method)(r.path)(r.handler);
    // Publishes what the decorator returned under its own `__name__`, so the handlers can also be
    // reached as module attributes, for example `hook_model`.
    m.attr(registered.attr("__name__")) = registered;
  }
}
