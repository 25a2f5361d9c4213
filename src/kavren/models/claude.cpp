// Claude adapter: Anthropic's synchronous SDK client behind the package's model interface, with
// local token counts ("cl100k_base") and per-request performance metrics.
#include <kavren/rt.hpp>
#include <nanobind/stl/string.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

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

// -- the "cl100k_base" encoding ----------------------------------------------------------------
// Obtained without a request: from tiktoken's cache when it holds a sound copy of the ranks file,
// else from the copy the package ships. Built once per process.

rt::Global encoding;

constexpr const char* kEncodingName = "cl100k_base";
// tiktoken names its cached copy by the SHA-1 of the download address and checks it by SHA-256.
constexpr const char* kCacheKey = "9b5ad71b2ce5302211f9c61530b329a4922fc6a4";
constexpr const char* kSha256 = "223921b76ee99bde995b7ff738513eef100fb51d18c93597a113bcffe865b2a7";
constexpr const char* kPattern =
    R"('(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+| ?[^\s\p{L}\p{N}]++[\r\n]*+|\s++$|\s*[\r\n]|\s+(?!\S)|\s)";

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

std::string sha256_hex(const std::string& data) {
  nb::object digest = nb::module_::import_("hashlib").attr("sha256")(nb::bytes(data.data(), data.size()));
  return nb::cast<std::string>(digest.attr("hexdigest")());
}

// tiktoken's cache folder as tiktoken itself chooses it; empty when caching is turned off.
std::string tiktoken_cache_file() {
  nb::object os = nb::module_::import_("os");
  nb::object get = os.attr("environ").attr("get");
  nb::object dir = get("TIKTOKEN_CACHE_DIR");
  if (dir.is_none()) dir = get("DATA_GYM_CACHE_DIR");
  if (dir.is_none())
    dir = os.attr("path").attr("join")(nb::module_::import_("tempfile").attr("gettempdir")(), "data-gym-cache");
  if (!rt::truthy(dir)) return {};
  return nb::cast<std::string>(os.attr("path").attr("join")(dir, kCacheKey));
}

std::string packaged_file() {
  nb::object path = nb::module_::import_("os").attr("path");
  nb::object root = path.attr("dirname")(nb::module_::import_("kavren").attr("__file__"));
  return nb::cast<std::string>(path.attr("join")(root, "data", "cl100k_base.tiktoken"));
}

[[noreturn]] void bad_ranks_file(const std::string& path, const std::string& problem) {
  std::string message = "The \"cl100k_base\" tokenizer file " + path + " " + problem +
                        "; kavren ships it with the package and expects its sha256 to be " + kSha256 +
                        " (reinstall kavren, or set TIKTOKEN_CACHE_DIR to a folder holding tiktoken's copy)";
  rt::raise(PyExc_RuntimeError, message.c_str());
}

int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool base64_decode(std::string_view in, std::string& out) {
  out.clear();
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  unsigned bits = 0, acc = 0;
  for (char c : in) {
    int d = base64_digit(c);
    if (d < 0) return false;
    acc = (acc << 6) | unsigned(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xFF));
    }
  }
  return true;
}

// The ranks file: one "<base64 token> <rank>" per line.
nb::dict parse_ranks(const std::string& data, const std::string& path) {
  nb::dict ranks;
  std::string token;
  std::string_view rest(data);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    size_t space = line.find(' ');
    long long rank = -1;
    std::string_view digits = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), rank);
    if (space == std::string_view::npos || ec != std::errc() || ptr != digits.data() + digits.size() ||
        !base64_decode(line.substr(0, space), token))
      bad_ranks_file(path, "has a malformed line");
    ranks[nb::bytes(token.data(), token.size())] = nb::int_(rank);
  }
  return ranks;
}

nb::object build_encoding(const std::string& path) {
  std::optional<std::string> data = read_file(path);
  if (!data) bad_ranks_file(path, "is missing or cannot be read");
  std::string actual = sha256_hex(*data);
  if (actual != kSha256) bad_ranks_file(path, "has sha256 " + actual);
  nb::dict special;
  special["<|endoftext|>"] = 100257;
  special["<|fim_prefix|>"] = 100258;
  special["<|fim_middle|>"] = 100259;
  special["<|fim_suffix|>"] = 100260;
  special["<|endofprompt|>"] = 100276;
  return tiktoken.get().attr("Encoding")("name"_a = kEncodingName, "pat_str"_a = kPattern,
                                         "mergeable_ranks"_a = parse_ranks(*data, path),
                                         "special_tokens"_a = special);
}

nb::object cl100k_base() {
  if (encoding) return nb::borrow(encoding.get());
  std::string cached = tiktoken_cache_file();
  std::optional<std::string> data;
  if (!cached.empty()) data = read_file(cached);
  // A copy that fails the check would make tiktoken download the file again: use ours instead.
  nb::object built = data && sha256_hex(*data) == kSha256 ? tiktoken.get().attr("get_encoding")(kEncodingName)
                                                          : build_encoding(packaged_file());
  encoding.set(built);
  return built;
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
  self.attr("tokenizer") = cl100k_base();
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
  m.doc() = "The Claude model adapter: Anthropic's SDK behind the package's model interface.";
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
