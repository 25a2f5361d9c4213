// Claude adapter: Anthropic's synchronous SDK client behind the package's model interface, with
// local token counts ("cl100k_base") and per-request performance metrics.
#include <kavren/rt.hpp>

#include <optional>

namespace nb = nanobind;
namespace rt = kavren::rt;
using namespace nb::literals;

namespace {

rt::Logger logger;
rt::Global BaseModel;
rt::Global ModelType;
rt::Global PerformanceMonitor;
rt::Global ModelMetricsCollector;
rt::Global PerformanceMetrics;
rt::Global anthropic;
rt::Global tiktoken;

constexpr const char* kNotReady = "Model not initialized. Call initialize() first.";

void drop_key(nb::handle dict, const char* key) {
  nb::str k(key);
  int present = PyDict_Contains(dict.ptr(), k.ptr());
  if (present < 0 || (present && PyDict_DelItem(dict.ptr(), k.ptr()) < 0)) rt::raise_current();
}

bool nonempty_text(nb::handle obj) { return PyUnicode_Check(obj.ptr()) && PyUnicode_GET_LENGTH(obj.ptr()) > 0; }

// callable(**kwargs), keeping the keywords in the dictionary's order.
nb::object call_kw(nb::handle callable, nb::handle kwargs) {
  PyObject* r = PyObject_Call(callable.ptr(), nb::tuple().ptr(), kwargs.ptr());
  if (!r) rt::raise_current();
  return nb::steal(r);
}

nb::dict message(nb::handle role, nb::handle content) {
  nb::dict m;
  m["role"] = role;
  m["content"] = content;
  return m;
}

void require_ready(nb::handle self) {
  if (!rt::truthy(self.attr("is_ready"))) rt::raise(PyExc_RuntimeError, kNotReady);
}

// The caller's extra keywords; the request identifier is a parameter of ours and never reaches
// the provider. The runtime hands the keywords over in a dictionary of their own.
nb::dict extra_params(nb::handle kwargs) {
  nb::dict params = nb::borrow<nb::dict>(kwargs);
  drop_key(params, "request_id");
  return params;
}

// "model", "messages", "max_tokens", [...], then the extras: an extra of the same name replaces
// the value and keeps the position.
nb::dict generation_request(nb::handle self, nb::handle messages, bool streaming, nb::handle extras) {
  nb::dict req;
  req["model"] = self.attr("model_name");
  req["messages"] = messages;
  req["max_tokens"] = self.attr("max_tokens");
  if (streaming) req["stream"] = nb::bool_(true);
  if (PyDict_Update(req.ptr(), extras.ptr()) < 0) rt::raise_current();
  return req;
}

nb::object calculate_metrics(nb::handle self, nb::handle monitor, nb::handle input_tokens,
                             nb::handle output_tokens) {
  return monitor.attr("calculate_metrics")("model_name"_a = self.attr("model_name"),
                                           "model_type"_a = self.attr("model_type").attr("value"),
                                           "input_tokens"_a = input_tokens,
                                           "output_tokens"_a = output_tokens);
}

void collect(nb::handle self, nb::handle request_id, nb::handle metrics) {
  if (nonempty_text(request_id)) self.attr("metrics_collector").attr("add_metrics")(request_id, metrics);
}

void log_error(const char* prefix, const nb::python_error& e) {
  if (logger.enabled(rt::Level::Error)) logger.error(rt::cat({nb::str(prefix), rt::error_text(e)}));
}

// -- lifecycle ---------------------------------------------------------------------------------

nb::object init_body(rt::Args& a) {
  nb::handle self = a[0], model_name = a[1], api_key = a[2], max_tokens = a[3];
  BaseModel.get().attr("__init__")(self, ModelType.get().attr("CLAUDE"), model_name);
  // The key lives only inside the SDK client.
  self.attr("client") = anthropic.get().attr("Anthropic")("api_key"_a = api_key);
  if (!max_tokens.is_none() && rt::truthy(max_tokens))
    self.attr("max_tokens") = max_tokens;
  else
    self.attr("max_tokens") = nb::int_(4096);
  self.attr("metrics_collector") = ModelMetricsCollector.get()();
  self.attr("tokenizer") = tiktoken.get().attr("get_encoding")("cl100k_base");
  self.attr("_validate_model_name")(model_name);
  return nb::none();
}

nb::object validate_model_name(rt::Args& a) {
  nb::handle model_name = a[1];
  nb::list supported;
  supported.append(nb::str("claude-3-opus-20240229"));
  supported.append(nb::str("claude-3-sonnet-20240229"));
  supported.append(nb::str("claude-3-haiku-20240307"));
  for (nb::handle name : supported) {
    int order = PyUnicode_Compare(model_name.ptr(), name.ptr());
    if (order == 0) return nb::none();
    if (order == -1 && PyErr_Occurred()) rt::raise_current();
  }
  rt::raise(PyExc_ValueError, rt::cat({nb::str("Unsupported Claude model: "), model_name,
                                       nb::str(". Supported models: "), nb::str(", ").attr("join")(supported)}));
}

nb::object count_tokens(rt::Args& a) {
  // Text that spells a special token ("<|endoftext|>") is counted as the ordinary text it is;
  // the encoder would otherwise refuse it.
  nb::object tokens = a[0].attr("tokenizer").attr("encode")(a[1], "disallowed_special"_a = nb::tuple());
  return nb::int_(nb::len(tokens));
}

rt::Coro initialize(rt::Args a) {
  nb::handle self = a[0];
  try {
    nb::list messages;
    messages.append(message(nb::str("user"), nb::str("Test message for initialization")));
    nb::dict req;
    req["model"] = self.attr("model_name");
    req["max_tokens"] = nb::int_(10);
    req["messages"] = messages;
    nb::object reply = call_kw(self.attr("client").attr("messages").attr("create"), req);
    if (!rt::truthy(reply)) co_return nb::none();
    self.attr("is_ready") = nb::bool_(true);
    logger.info(rt::cat({nb::str("Successfully initialized Claude model: "), rt::text(self.attr("model_name"))}));
    co_return nb::bool_(true);
  } catch (nb::python_error& e) {
    if (!rt::is_ordinary(e)) throw;
    log_error("Error initializing Claude model: ", e);
  }
  co_return nb::bool_(false);
}

rt::Coro shutdown(rt::Args a) {
  nb::handle self = a[0];
  self.attr("is_ready") = nb::bool_(false);
  logger.info(rt::cat({nb::str("Shut down Claude model: "), rt::text(self.attr("model_name"))}));
  co_return nb::none();
}

// -- answering ---------------------------------------------------------------------------------

rt::Coro generate(rt::Args a) {
  nb::handle self = a[0], prompt = a[1], request_id = a[2], kwargs = a[3];
  require_ready(self);
  nb::object monitor = PerformanceMonitor.get()();
  try {
    nb::object input_tokens = self.attr("count_tokens")(prompt);
    monitor.attr("start_monitoring")();
    nb::dict extras = extra_params(kwargs);
    nb::list messages;
    messages.append(message(nb::str("user"), prompt));
    nb::dict req = generation_request(self, messages, false, extras);
    nb::object reply = call_kw(self.attr("client").attr("messages").attr("create"), req);
    monitor.attr("stop_monitoring")();
    nb::object text = reply.attr("content")[0].attr("text");
    nb::object output_tokens = self.attr("count_tokens")(text);
    nb::object metrics = calculate_metrics(self, monitor, input_tokens, output_tokens);
    collect(self, request_id, metrics);
    nb::dict result;
    result["response"] = text;
    result["metrics"] = metrics.attr("to_dict")();
    co_return result;
  } catch (nb::python_error& e) {
    if (rt::is_ordinary(e)) log_error("Error generating response: ", e);
    throw;
  }
}

nb::object context_get(nb::handle entry, const char* key, nb::handle dflt) {
  return entry.attr("get")(key, dflt);
}

rt::AsyncGen generate_streaming(rt::Args a) {
  nb::handle self = a[0], prompt = a[1], request_id = a[2], context = a[3], kwargs = a[4];
  require_ready(self);
  self.attr("last_metrics") = nb::dict();

  std::optional<nb::python_error> failure;
  bool closing = false;  // the consumer closed the stream (or cancelled): nothing to report
  try {
    nb::str empty("");
    bool has_context = !context.is_none() && nb::len(context) > 0;
    nb::object input_tokens = self.attr("count_tokens")(prompt);
    if (has_context) {
      for (nb::handle entry : context) {
        nb::object content = context_get(entry, "content", empty);
        if (rt::truthy(content)) input_tokens = input_tokens + self.attr("count_tokens")(content);
      }
    }
    nb::object monitor = PerformanceMonitor.get()();
    monitor.attr("start_monitoring")();
    nb::dict extras = extra_params(kwargs);
    nb::list messages;
    if (has_context) {
      nb::str user("user");
      for (nb::handle entry : context) {
        nb::object role = context_get(entry, "role", user);
        nb::object content = context_get(entry, "content", empty);
        if (rt::truthy(content)) messages.append(message(role, content));
      }
    }
    messages.append(message(nb::str("user"), prompt));
    nb::dict req = generation_request(self, messages, true, extras);

    // The SDK's stream helper streams by itself and refuses a "stream" keyword.
    PyObject* copy = PyDict_Copy(req.ptr());
    if (!copy) rt::raise_current();
    nb::dict stream_kwargs = nb::steal<nb::dict>(copy);
    drop_key(stream_kwargs, "stream");

    nb::object manager = call_kw(self.attr("client").attr("messages").attr("stream"), stream_kwargs);
    nb::handle manager_type = (PyObject*)Py_TYPE(manager.ptr());
    nb::object exit_fn = manager_type.attr("__exit__");
    nb::object sdk_stream = manager_type.attr("__enter__")(manager);

    nb::object full = nb::str("");
    std::optional<nb::python_error> inside;
    try {
      nb::object pieces = nb::steal(PyObject_GetIter(sdk_stream.attr("text_stream").ptr()));
      if (!pieces) rt::raise_current();
      for (;;) {
        nb::object piece = nb::steal(PyIter_Next(pieces.ptr()));
        if (!piece) {
          if (PyErr_Occurred()) rt::raise_current();
          break;
        }
        PyObject* joined = full.release().ptr();
        PyUnicode_Append(&joined, piece.ptr());
        if (!joined) rt::raise_current();
        full = nb::steal(joined);
        co_yield piece;
      }
    } catch (nb::python_error& e) {
      inside.emplace(std::move(e));
    }
    if (inside) {
      closing = !rt::is_ordinary(*inside);
      nb::object exc = rt::error_value(*inside);
      nb::object suppressed = exit_fn(manager, nb::handle((PyObject*)Py_TYPE(exc.ptr())), exc,
                                      exc.attr("__traceback__"));
      if (closing || !rt::truthy(suppressed)) throw std::move(*inside);
    } else {
      exit_fn(manager, nb::none(), nb::none(), nb::none());
    }

    nb::object output_tokens = self.attr("count_tokens")(full);
    monitor.attr("stop_monitoring")();
    nb::object metrics = calculate_metrics(self, monitor, input_tokens, output_tokens);
    collect(self, request_id, metrics);
    self.attr("last_metrics") = metrics.attr("to_dict")();
  } catch (nb::python_error& e) {
    if (closing || !rt::is_ordinary(e)) throw;
    log_error("Error generating streaming response: ", e);
    failure.emplace(std::move(e));
  }
  if (failure) {
    nb::object chunk = rt::cat({nb::str("\nError: "), rt::error_text(*failure)});
    co_yield chunk;
    throw std::move(*failure);
  }
}

}  // namespace

NB_MODULE(claude, m) {
  rt::init(m);
  nb::module_ base = nb::module_::import_("kavren.models.base");
  BaseModel.set(base.attr("BaseModel"));
  ModelType.set(base.attr("ModelType"));
  nb::module_ metrics = nb::module_::import_("kavren.monitoring.metrics");
  PerformanceMonitor.set(metrics.attr("PerformanceMonitor"));
  ModelMetricsCollector.set(metrics.attr("ModelMetricsCollector"));
  PerformanceMetrics.set(metrics.attr("PerformanceMetrics"));
  anthropic.set(nb::module_::import_("anthropic"));
  tiktoken.set(nb::module_::import_("tiktoken"));

  logger.init("kavren.models.claude");
  m.attr("logger") = nb::borrow(logger.object());

  const char* owner = "ClaudeModel";
  nb::object cls = rt::make_class(m, owner, nb::make_tuple(BaseModel.get()), {
      {"__init__", rt::method(m, owner, {"__init__", {rt::self_arg(),
           rt::arg("model_name", rt::Type::Str),
           rt::arg("api_key", rt::Type::Str),
           rt::arg("max_tokens", rt::Type::Int).none().def_none()}, nullptr, {}}, init_body)},
      {"_validate_model_name", rt::method(m, owner, {"_validate_model_name", {rt::self_arg(),
           rt::arg("model_name", rt::Type::Str)}, nullptr, {}}, validate_model_name)},
      {"count_tokens", rt::method(m, owner, {"count_tokens", {rt::self_arg(),
           rt::arg("text", rt::Type::Str)}, "Number of cl100k_base tokens in the text.", {}}, count_tokens)},
      {"initialize", rt::method(m, owner, {"initialize", {rt::self_arg()},
           "Send a short test request; the model is ready when it succeeds.", {}}, initialize)},
      {"shutdown", rt::method(m, owner, {"shutdown", {rt::self_arg()}, nullptr, {}}, shutdown)},
      {"generate", rt::method(m, owner, {"generate", {rt::self_arg(),
           rt::arg("prompt", rt::Type::Str),
           rt::arg("request_id", rt::Type::Str).none().def_none(),
           rt::var_kwargs()}, "Answer the prompt with one request; returns the response and its metrics.", {}},
           generate)},
      {"generate_streaming", rt::method(m, owner, {"generate_streaming", {rt::self_arg(),
           rt::arg("prompt", rt::Type::Str),
           rt::arg("request_id", rt::Type::Str).none().def_none(),
           rt::arg("context", rt::Type::List).none().def_none(),
           rt::var_kwargs()}, "Stream the reply's text pieces; a failure ends the stream with an error chunk.", {}},
           generate_streaming)},
  }, "Claude (Anthropic) model implementation with performance monitoring");
  m.attr("ClaudeModel") = cls;
}
