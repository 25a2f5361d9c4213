// Checks of model configurations: the provider key's format, the endpoint URL's form, a live
// look at an Ollama server's model list, and the validation of a whole configuration into a
// result that carries every finding. Nothing here raises for a bad configuration and nothing
// is logged: problems travel in the result.
#include <kavren/rt.hpp>

#include <optional>

namespace nb = nanobind;
namespace rt = kavren::rt;

namespace {

// The published prefixes of the vendors' keys: OpenAI's secret keys and Anthropic's keys.
constexpr const char* kOpenAIKeyPrefix = "sk-";
constexpr const char* kAnthropicKeyPrefix = "sk-ant-";

// The local Ollama server.
constexpr const char* kDefaultEndpoint = "http://localhost:11434";

rt::Global aiohttp;  // ClientSession and ClientError are read from the module when used
rt::Global ModelType, OLLAMA, OPENAI, CLAUDE, CUSTOM;
rt::Global get_vantry, is_model_supported;
rt::Global INVALID_CONFIG, CONNECTION_ERROR, MODEL_UNSUPPORTED, AUTHENTICATION_ERROR;
rt::Global ValidationError, ValidationResult;
rt::Global default_endpoint, tags_path;

// `a == b` as an `if` would read it: the left operand's own comparison, then its truth.
bool equals(nb::handle a, nb::handle b) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
  if (!r) rt::raise_current();
  return rt::truthy(nb::steal(r));
}

nb::object entry(nb::handle dict, const char* key, nb::handle missing) {
  PyObject* v = PyDict_GetItemWithError(dict.ptr(), nb::str(key).ptr());
  if (!v) {
    if (PyErr_Occurred()) rt::raise_current();
    return nb::borrow(missing);
  }
  return nb::borrow(v);
}

nb::object finding(const rt::Global& kind, nb::handle message, nb::handle details = nb::none()) {
  return ValidationError.get()(kind.get(), message, details);
}

nb::object finding(const rt::Global& kind, const char* message) { return finding(kind, nb::str(message)); }

// ---------------------------------------------------------------------------------------------
// Endpoint URL form. The grammar is the regular expression
//
//   ^https?://(?:(?:[A-Z0-9](?:[A-Z0-9-]{0,61}[A-Z0-9])?\.)+[A-Z]{2,6}\.?|localhost
//   |\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})(?::\d+)?(?:/?|[/?]\S+)$
//
// as Python's `re` reads it for a text pattern with IGNORECASE, matched from the first
// character. The character classes below use the interpreter's own Unicode tables in the way
// `re` does, so that both accept exactly the same code points on every interpreter version.

// Code points of a str, read in place (any kind, lone surrogates included).
class CodePoints {
 public:
  explicit CodePoints(nb::handle s) {
#if PY_VERSION_HEX < 0x030C0000
    if (rt::py::str_ready(s.ptr()) < 0) rt::raise_current();
#endif
    kind_ = PyUnicode_KIND(s.ptr());
    data_ = PyUnicode_DATA(s.ptr());
    size_ = PyUnicode_GET_LENGTH(s.ptr());
  }
  Py_ssize_t size() const noexcept { return size_; }
  Py_UCS4 operator[](Py_ssize_t i) const noexcept { return PyUnicode_READ(kind_, data_, i); }

 private:
  int kind_;
  const void* data_;
  Py_ssize_t size_;
};

// Whether the full upper-case form of `ch` is a single character (not "SS" for the sharp s).
bool upper_is_one_character(Py_UCS4 ch) {
  nb::object s = nb::steal(PyUnicode_FromOrdinal(static_cast<int>(ch)));
  if (!s.is_valid()) rt::raise_current();
  nb::object upper = s.attr("upper")();
  return PyUnicode_GET_LENGTH(upper.ptr()) == 1;
}

// A case-insensitive `re` compares a character by its simple lower-case mapping. It also lets
// through a lowered character that is another lower-case form of the same one-character upper
// case (the dotless i for "i", the long s for "s"). `upper` is an ASCII capital letter.
bool lowered_matches(Py_UCS4 lowered, Py_UCS4 upper) {
  if (lowered < 0x80) return lowered == upper + ('a' - 'A');
  return Py_UNICODE_TOUPPER(lowered) == upper && upper_is_one_character(lowered);
}

// One letter of "https" or "localhost".
bool is_letter_of(Py_UCS4 ch, char letter) {
  return lowered_matches(Py_UNICODE_TOLOWER(ch), static_cast<Py_UCS4>(letter - ('a' - 'A')));
}

// [A-Z]
bool is_letter(Py_UCS4 ch) {
  Py_UCS4 lo = Py_UNICODE_TOLOWER(ch);
  if (lo < 0x80) return lo >= 'a' && lo <= 'z';
  Py_UCS4 up = Py_UNICODE_TOUPPER(lo);
  return up >= 'A' && up <= 'Z' && upper_is_one_character(lo);
}

// [A-Z0-9]
bool is_label_end(Py_UCS4 ch) {
  Py_UCS4 lo = Py_UNICODE_TOLOWER(ch);
  return (lo >= '0' && lo <= '9') || is_letter(ch);
}

// [A-Z0-9-]
bool is_label_inner(Py_UCS4 ch) { return Py_UNICODE_TOLOWER(ch) == '-' || is_label_end(ch); }

// \d
bool is_digit(Py_UCS4 ch) { return Py_UNICODE_ISDECIMAL(ch); }

// \s
bool is_space(Py_UCS4 ch) { return Py_UNICODE_ISSPACE(ch); }

struct Span {
  const CodePoints& t;
  Py_ssize_t begin, end;
  Py_ssize_t size() const { return end - begin; }
  Py_UCS4 operator[](Py_ssize_t i) const { return t[begin + i]; }
};

bool is_localhost(Span host) {
  static constexpr char kWord[] = "localhost";
  if (host.size() != static_cast<Py_ssize_t>(sizeof kWord - 1)) return false;
  for (Py_ssize_t i = 0; i < host.size(); ++i)
    if (!is_letter_of(host[i], kWord[i])) return false;
  return true;
}

// \d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}
bool is_dotted_quad(Span host) {
  int groups = 0;
  Py_ssize_t i = 0;
  while (true) {
    Py_ssize_t start = i;
    while (i < host.size() && is_digit(host[i])) ++i;
    if (i == start || i - start > 3) return false;
    ++groups;
    if (i == host.size()) return groups == 4;
    if (host[i] != '.' || groups == 4) return false;
    ++i;
  }
}

// [A-Z0-9](?:[A-Z0-9-]{0,61}[A-Z0-9])?
bool is_label(Span label) {
  if (label.size() < 1 || label.size() > 63) return false;
  if (!is_label_end(label[0]) || !is_label_end(label[label.size() - 1])) return false;
  for (Py_ssize_t i = 1; i + 1 < label.size(); ++i)
    if (!is_label_inner(label[i])) return false;
  return true;
}

// (?:label\.)+[A-Z]{2,6}\.?  No class admits a dot, so the dots split the name exactly; a
// final dot can only be the optional one, since a top level is never empty.
bool is_domain(Span host) {
  Py_ssize_t end = host.end;
  if (end > host.begin && host.t[end - 1] == '.') --end;
  Py_ssize_t last_dot = end - 1;
  while (last_dot >= host.begin && host.t[last_dot] != '.') --last_dot;
  if (last_dot < host.begin) return false;
  Span top{host.t, last_dot + 1, end};
  if (top.size() < 2 || top.size() > 6) return false;
  for (Py_ssize_t i = 0; i < top.size(); ++i)
    if (!is_letter(top[i])) return false;
  Py_ssize_t start = host.begin;
  for (Py_ssize_t i = host.begin; i <= last_dot; ++i) {
    if (host.t[i] != '.') continue;
    if (!is_label(Span{host.t, start, i})) return false;
    start = i + 1;
  }
  return true;
}

// The whole of t[0, end) in the grammar, without the end anchor.
bool url_form(const CodePoints& t, Py_ssize_t end) {
  Py_ssize_t i = 0;
  for (char c : {'h', 't', 't', 'p'}) {
    if (i >= end || !is_letter_of(t[i], c)) return false;
    ++i;
  }
  if (i < end && is_letter_of(t[i], 's')) ++i;  // a letter "s" is never the ':' that follows
  for (char c : {':', '/', '/'}) {
    if (i >= end || t[i] != static_cast<Py_UCS4>(c)) return false;
    ++i;
  }
  // No host character is ':', '/' or '?', and the host is followed by one of them or by the
  // end, so the host ends at the first of them.
  Py_ssize_t host_begin = i;
  while (i < end && t[i] != ':' && t[i] != '/' && t[i] != '?') ++i;
  Span host{t, host_begin, i};
  if (!is_localhost(host) && !is_dotted_quad(host) && !is_domain(host)) return false;
  if (i < end && t[i] == ':') {
    Py_ssize_t digits = ++i;
    while (i < end && is_digit(t[i])) ++i;
    if (i == digits) return false;
  }
  if (i == end) return true;
  if (t[i] != '/' && t[i] != '?') return false;
  if (i + 1 == end) return t[i] == '/';
  for (Py_ssize_t j = i + 1; j < end; ++j)
    if (is_space(t[j])) return false;
  return true;
}

// `$` matches at the end and also just before a line feed that ends the text.
bool url_matches(nb::handle endpoint) {
  CodePoints t(endpoint);
  Py_ssize_t n = t.size();
  return url_form(t, n) || (n > 0 && t[n - 1] == '\n' && url_form(t, n - 1));
}

bool starts_with(nb::handle text, const char* prefix) {
  CodePoints t(text);
  Py_ssize_t i = 0;
  for (; prefix[i]; ++i)
    if (i >= t.size() || t[i] != static_cast<unsigned char>(prefix[i])) return false;
  return true;
}

// ---------------------------------------------------------------------------------------------
// ModelValidator

nb::object init(rt::Args& a) {
  a[0].attr("_http_session") = nb::none();
  return nb::none();
}

nb::object validate_api_key_format(rt::Args& a) {
  nb::handle api_key = a[1], model_type = a[2];
  if (PyUnicode_GET_LENGTH(api_key.ptr()) == 0) return finding(AUTHENTICATION_ERROR, "API key is required");
  if (equals(model_type, OPENAI.get()) && !starts_with(api_key, kOpenAIKeyPrefix))
    return finding(AUTHENTICATION_ERROR, "Invalid OpenAI API key format");
  if (equals(model_type, CLAUDE.get()) && !starts_with(api_key, kAnthropicKeyPrefix))
    return finding(AUTHENTICATION_ERROR, "Invalid Claude API key format");
  return nb::none();
}

nb::object validate_endpoint_url(rt::Args& a) {
  nb::handle endpoint = a[1];
  if (PyUnicode_GET_LENGTH(endpoint.ptr()) == 0) return finding(INVALID_CONFIG, "Endpoint URL is required");
  if (!url_matches(endpoint))
    return finding(INVALID_CONFIG, rt::cat({nb::str("Invalid endpoint URL format: "), endpoint}));
  return nb::none();
}

// The test and the creation have no suspension point between them, so validations running
// concurrently on one loop share a single session.
nb::object http_session(nb::handle self) {
  if (!rt::truthy(self.attr("_http_session"))) self.attr("_http_session") = aiohttp.get().attr("ClientSession")();
  return self.attr("_http_session");
}

rt::Coro get_http_session(rt::Args a) { co_return http_session(a[0]); }

rt::Coro validate_ollama_endpoint(rt::Args a) {
  nb::handle self = a[0], endpoint = a[1];
  nb::list findings;
  nb::object form = self.attr("_validate_endpoint_url")(endpoint);
  if (!form.is_none()) {
    findings.append(form);
    co_return findings;
  }
  try {
    nb::object session = co_await self.attr("_get_http_session")();
    // `async with session.get(url) as reply:` the reply is released however the reading ends.
    nb::object request = session.attr("get")(rt::cat({endpoint, tags_path.get()}));
    rt::AsyncWith released(request);
    nb::object reply = co_await released.enter();
    std::optional<nb::python_error> failed;
    try {
      nb::object status = reply.attr("status");
      if (!equals(status, nb::int_(200))) {
        nb::dict details;
        details["status_code"] = status;
        findings.append(finding(CONNECTION_ERROR, rt::cat({nb::str("Ollama server returned status "), rt::text(status)}),
                                details));
      } else {
        nb::object body = co_await reply.attr("json")();
        bool listed = PyDict_Check(body.ptr()) && PyDict_Contains(body.ptr(), nb::str("models").ptr()) == 1;
        if (!listed) findings.append(finding(CONNECTION_ERROR, "Invalid response format from Ollama server"));
      }
    } catch (nb::python_error& e) {
      failed.emplace(std::move(e));
    }
    co_await released.exit(failed);
  } catch (nb::python_error& e) {
    if (!rt::is_ordinary(e)) throw;
    const char* prefix = e.matches(aiohttp.get().attr("ClientError")) ? "Failed to connect to Ollama server: "
                                                                      : "Unexpected error validating Ollama endpoint: ";
    findings.append(finding(CONNECTION_ERROR, rt::cat({nb::str(prefix), rt::error_text(e)})));
  }
  co_return findings;
}

nb::object result(bool is_valid, nb::handle model_type, nb::handle model_name, nb::handle errors, nb::handle warnings,
                  nb::handle metadata) {
  return ValidationResult.get()(nb::arg("is_valid") = nb::bool_(is_valid), nb::arg("model_type") = model_type,
                                nb::arg("model_name") = model_name, nb::arg("errors") = errors,
                                nb::arg("warnings") = warnings, nb::arg("metadata") = metadata);
}

rt::Coro validate_model_config(rt::Args a) {
  nb::handle self = a[0], config = a[1];
  nb::list errors, warnings;
  nb::dict metadata;
  nb::object model_name = nb::none();
  std::optional<nb::python_error> failed;
  try {
    model_name = entry(config, "name", nb::none());
    nb::object model_type = ModelType.get()(entry(config, "type", nb::str("")));
    if (!rt::truthy(model_name)) {
      errors.append(finding(INVALID_CONFIG, "Model name is required"));
      co_return result(false, model_type, model_name, errors, warnings, metadata);
    }
    bool cloud = equals(model_type, OPENAI.get()) || equals(model_type, CLAUDE.get());
    if (cloud) {
      nb::object provider = model_type.attr("value");
      if (!rt::truthy(is_model_supported.get()(provider, model_name))) {
        nb::dict details;
        details["vantry"] = get_vantry.get()(provider);
        errors.append(finding(MODEL_UNSUPPORTED,
                              rt::cat({nb::str("Unsupported "), provider, nb::str(" model: "), rt::text(model_name)}),
                              details));
      }
    }
    if (equals(model_type, OLLAMA.get())) {
      nb::object endpoint = entry(config, "endpoint", nb::none());
      if (!rt::truthy(endpoint)) endpoint = nb::borrow(default_endpoint.get());
      nb::object found = co_await self.attr("_validate_ollama_endpoint")(endpoint);
      errors.attr("extend")(found);
      if (endpoint.equal(default_endpoint.get()))
        warnings.append(nb::str("Using default Ollama endpoint. Consider specifying explicit endpoint."));
    } else if (cloud) {
      nb::object api_key = entry(config, "api_key", nb::none());
      if (api_key.is_none()) api_key = nb::str("");
      nb::object key_finding = self.attr("_validate_api_key_format")(api_key, model_type);
      if (!key_finding.is_none()) errors.append(key_finding);
    }
    metadata["model_type"] = model_type.attr("value");
    metadata["supports_streaming"] = nb::bool_(cloud);
    co_return result(PyList_GET_SIZE(errors.ptr()) == 0, model_type, model_name, errors, warnings, metadata);
  } catch (nb::python_error& e) {
    if (!rt::is_ordinary(e)) throw;
    failed.emplace(std::move(e));
  }
  const char* prefix = failed->matches(PyExc_ValueError) ? "Invalid model type: " : "Unexpected error during validation: ";
  errors.append(finding(INVALID_CONFIG, rt::cat({nb::str(prefix), rt::error_text(*failed)})));
  co_return result(false, CUSTOM.get(), model_name, errors, warnings, metadata);
}

rt::Coro cleanup(rt::Args a) {
  nb::handle self = a[0];
  nb::object session = self.attr("_http_session");
  if (rt::truthy(session)) {
    co_await session.attr("close")();
    self.attr("_http_session") = nb::none();
  }
  co_return nb::none();
}

void keep(rt::Global& slot, nb::handle owner, const char* name) { slot.set(owner.attr(name)); }

}  // namespace

NB_MODULE(validation, m) {
  m.doc() = "Checks of model configurations: key format, endpoint URL, a live Ollama server look and whole configurations.";
  rt::init(m);
  nb::module_ typing = nb::module_::import_("typing");
  aiohttp.set(nb::module_::import_("aiohttp"));
  nb::module_ base = nb::module_::import_("kavren.models.base");
  keep(ModelType, base, "ModelType");
  keep(OLLAMA, ModelType.get(), "OLLAMA");
  keep(OPENAI, ModelType.get(), "OPENAI");
  keep(CLAUDE, ModelType.get(), "CLAUDE");
  keep(CUSTOM, ModelType.get(), "CUSTOM");
  nb::module_ vantry = nb::module_::import_("kavren.models.vantry");
  keep(get_vantry, vantry, "get_vantry");
  keep(is_model_supported, vantry, "is_model_supported");
  default_endpoint.set(nb::str(kDefaultEndpoint));
  tags_path.set(nb::str("/api/tags"));

  nb::object error_type = rt::make_enum(m, "ValidationErrorType",
                                        {{"INVALID_CONFIG", "invalid_config"},
                                         {"CONNECTION_ERROR", "connection_error"},
                                         {"MODEL_UNSUPPORTED", "model_unsupported"},
                                         {"AUTHENTICATION_ERROR", "authentication_error"},
                                         {"RESOURCE_ERROR", "resource_error"}});
  m.attr("ValidationErrorType") = error_type;
  keep(INVALID_CONFIG, error_type, "INVALID_CONFIG");
  keep(CONNECTION_ERROR, error_type, "CONNECTION_ERROR");
  keep(MODEL_UNSUPPORTED, error_type, "MODEL_UNSUPPORTED");
  keep(AUTHENTICATION_ERROR, error_type, "AUTHENTICATION_ERROR");

  // Annotations of the record fields.
  auto generic = [&](const char* name, nb::handle arg) -> nb::object { return typing.attr(name)[arg]; };
  nb::object any = typing.attr("Any");
  nb::object str_type = nb::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type));
  nb::object bool_type = nb::borrow(reinterpret_cast<PyObject*>(&PyBool_Type));
  nb::object text_dict = generic("Dict", nb::make_tuple(str_type, any));

  nb::object error_cls = rt::make_dataclass(m, "ValidationError",
                                            {{"error_type", error_type},
                                             {"message", str_type},
                                             {"details", generic("Optional", text_dict), nb::none()}},
                                            "One finding of a validation: its kind, a message and optional details.");
  m.attr("ValidationError") = error_cls;
  ValidationError.set(error_cls);

  nb::object result_cls = rt::make_dataclass(
      m, "ValidationResult",
      {{"is_valid", bool_type},
       {"model_type", nb::borrow(ModelType.get())},
       {"model_name", generic("Optional", str_type)},
       {"errors", generic("List", error_cls)},
       {"warnings", generic("List", str_type)},
       {"metadata", text_dict}},
      "The outcome of validating one model configuration; valid exactly when it has no errors.");
  m.attr("ValidationResult") = result_cls;
  ValidationResult.set(result_cls);

  constexpr const char* kOwner = "ModelValidator";
  nb::object cls = rt::make_class(
      m, kOwner, nb::make_tuple(),
      {
          {"__init__", rt::method(m, kOwner, {"__init__", {rt::self_arg()}}, init)},
          {"_validate_api_key_format",
           rt::method(m, kOwner,
                      {"_validate_api_key_format",
                       {rt::self_arg(), rt::arg("api_key", rt::Type::Str), rt::arg("model_type")},
                       "The finding for a missing key or one without its provider's prefix, else None."},
                      validate_api_key_format)},
          {"_validate_endpoint_url",
           rt::method(m, kOwner,
                      {"_validate_endpoint_url",
                       {rt::self_arg(), rt::arg("endpoint", rt::Type::Str)},
                       "The finding for a missing or malformed endpoint URL, else None."},
                      validate_endpoint_url)},
          {"_get_http_session",
           rt::method(m, kOwner,
                      {"_get_http_session", {rt::self_arg()},
                       "The validator's HTTP client session, created on first use."},
                      get_http_session)},
          {"_validate_ollama_endpoint",
           rt::method(m, kOwner,
                      {"_validate_ollama_endpoint",
                       {rt::self_arg(), rt::arg("endpoint", rt::Type::Str)},
                       "Asks the Ollama server at `endpoint` for its model list; the findings, empty when "
                       "it answered with one."},
                      validate_ollama_endpoint)},
          {"validate_model_config",
           rt::method(m, kOwner,
                      {"validate_model_config",
                       {rt::self_arg(), rt::arg("config", rt::Type::Dict)},
                       "Validates one model configuration into a ValidationResult; problems become "
                       "findings in the result, never exceptions.",
                       result_cls},
                      validate_model_config)},
          {"cleanup",
           rt::method(m, kOwner, {"cleanup", {rt::self_arg()}, "Closes the HTTP client session, if any."},
                      cleanup)},
      },
      "Checks model configurations before a model is created from them. Owns one HTTP client "
      "session from its first Ollama check until `cleanup`.");
  m.attr("ModelValidator") = cls;
}
