// The "models" command group: list the configured models, hook a new one, show one's configuration.
#include <kavren/cli/command.hpp>

namespace nb = nanobind;
namespace rt = kavren::rt;
namespace cli = kavren::cli;

namespace {

// One object per command, shared by its entry function and its registration in NB_MODULE. Pairing
// an entry function with another command's object would run the wrong work.
cli::Command list_cmd{"Error listing models: "}, hook_cmd{"Model hook error: "},
    info_cmd{"Error retrieving model info: "};

nb::object list_models(rt::Args& a) { return cli::hand_over(list_cmd, a); }
nb::object hook_model(rt::Args& a) { return cli::hand_over(hook_cmd, a); }
nb::object model_info(rt::Args& a) { return cli::hand_over(info_cmd, a); }

rt::Coro list_work(rt::Args) {
  nb::object client = co_await cli::setup_client();
  // A plain call: list_models returns its mapping directly, unlike hook_model below, whose result
  // is awaited.
  nb::object models = client.attr("list_models")();
  if (!rt::truthy(models)) {
    cli::helper("print_warning", nb::str("No models configured."));
    co_return nb::none();
  }
  nb::list rows;
  nb::str comma(", ");
  for (nb::handle entry : models.attr("items")()) {
    // Returns a new reference, or null with an error set when an item is not a string. The names
    // "a" and "b" give "a, b", and an empty list gives an empty cell.
    PyObject* names = PyUnicode_Join(comma.ptr(), nb::object(entry[1]).ptr());
    if (!names) rt::raise_current();
    nb::list row;
    row.append(entry[0]);
    // Takes over the reference from the join, so it is released once the row holds its own.
    row.append(nb::steal(names));
    rows.append(row);
  }
  cli::helper("print_table", nb::str("Configured Models"), cli::texts({"Model Type", "Model Names"}), rows);
  co_return nb::none();
}

// from kavren.models.base import ModelType, when the command runs; a missing name fails as the
// import statement does: a submodule of that name stands in, else the error says where the
// module came from.
nb::object import_model_type() {
  nb::object base = nb::module_::import_("kavren.models.base");
  // Called through the C API so that a missing name can be told from other failures; only
  // AttributeError leads to the fallback, and anything else is raised as it is.
  PyObject* v = PyObject_GetAttrString(base.ptr(), "ModelType");
  if (v) return nb::steal(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rt::raise_current();
  PyErr_Clear();
  // On failure this yields a null object with an error pending, which the else branch clears. A
  // name that is not a string takes that branch too.
  nb::object module_name = nb::steal(PyObject_GetAttrString(base.ptr(), "__name__"));
  if (module_name.is_valid() && PyUnicode_Check(module_name.ptr())) {
    // Looks in the already loaded modules for "kavren.models.base.ModelType" without importing it.
    // Null with no error set just means it is not there.
    PyObject* sub = PyImport_GetModule(rt::cat({module_name, nb::str(".ModelType")}).ptr());
    if (sub) return nb::steal(sub);
    if (PyErr_Occurred()) rt::raise_current();
  } else {
    PyErr_Clear();
    // Made null so that the ImportError carries no module name; the message uses the placeholder
    // text instead.
    module_name = nb::object();
  }
  nb::object shown_name = module_name.is_valid() ? module_name : nb::object(nb::str("<unknown module name>"));
  // Fails when the module has no usable __file__, as can happen with a namespace package. That
  // error is cleared below and the location is given as unknown.
  nb::object path = nb::steal(PyModule_GetFilenameObject(base.ptr()));
  nb::object message;
  if (path.is_valid() && PyUnicode_Check(path.ptr())) {
    // %R puts quotes round the module name, while %S prints the path as it is.
    message = nb::steal(PyUnicode_FromFormat("cannot import name 'ModelType' from %R (%S)", shown_name.ptr(),
                                             path.ptr()));
  } else {
    PyErr_Clear();
    path = nb::object();
    message = nb::steal(PyUnicode_FromFormat("cannot import name 'ModelType' from %R (unknown location)",
                                             shown_name.ptr()));
  }
  // If formatting itself failed, its own error is still pending and is the one raised.
  if (!message.is_valid()) rt::raise_current();
  // The name and path may be null here, but the message may not, hence the check above. The next
  // call throws the error just set, so the function has no return at its end.
  PyErr_SetImportError(message.ptr(), module_name.ptr(), path.ptr());
  rt::raise_current();
}

rt::Coro hook_work(rt::Args a) {
  // The indexes follow the parameter names given at registration: type, name, endpoint,
  // api_key_model. Reordering that list means changing these too.
  nb::object type = cli::param(a, 0), name = cli::param(a, 1), endpoint = cli::param(a, 2),
             api_key_model = cli::param(a, 3);
  nb::object ModelType = import_model_type();
  // The keys are lower case to match the folded input below. All three members are read up front,
  // so a missing one fails the command whatever type was asked for.
  nb::dict model_type_map;
  model_type_map["ollama"] = ModelType.attr("OLLAMA");
  model_type_map["openai"] = ModelType.attr("OPENAI");
  model_type_map["claude"] = ModelType.attr("CLAUDE");
  // Makes the choice case-insensitive: "OpenAI" becomes "openai" and is found. The error message
  // still shows the text as typed.
  nb::object model_type = type.attr("lower")();
  if (!model_type_map.contains(model_type)) {
    // Refused before any client is set up.
    cli::helper("print_error", cli::line({nb::str("Invalid model type: "), type}));
    cli::write_line(nb::str("Supported types: ollama, openai, claude"));
    // The code below relies on fail not returning, since looking up an unknown type in the map
    // would raise KeyError.
    cli::fail();
  }
  nb::dict hook_params;
  hook_params["model_type"] = model_type_map[model_type];
  hook_params["model_name"] = name;
  // None and the empty string are both left out, so the client method falls back on its own
  // defaults.
  if (rt::truthy(endpoint)) hook_params["endpoint"] = endpoint;
  if (rt::truthy(api_key_model)) hook_params["api_key"] = api_key_model;

  nb::object client = co_await cli::setup_client();
  // Passes everything by keyword, with an empty positional tuple. The result is a new reference to
  // an awaitable, which the object built below owns while it is awaited.
  PyObject* call = PyObject_Call(client.attr("hook_model").ptr(), nb::tuple().ptr(), nb::dict(hook_params).ptr());
  if (!call) rt::raise_current();
  nb::object hooked = co_await nb::steal(call);
  // The client can report failure by a false result instead of an exception, so both have to end
  // the command as failed.
  if (!rt::truthy(hooked)) {
    cli::helper("print_error", cli::line({nb::str("Failed to hook model "), name}));
    cli::fail();
  }
  cli::helper("print_success", cli::line({nb::str("Model "), name, nb::str(" successfully hooked!")}));
  co_return nb::none();
}

rt::Coro info_work(rt::Args a) {
  nb::object type = cli::param(a, 0), name = cli::param(a, 1);
  nb::object client = co_await cli::setup_client();
  nb::object config = client.attr("get_model")(type, name);
  if (!rt::truthy(config)) {
    cli::helper("print_warning",
                cli::line({nb::str("No configuration found for model "), name, nb::str(" of type "), type}));
    cli::fail();
  }
  // The key itself is never shown, only whether one is set.
  bool has_key = rt::truthy(config.attr("get")("api_key"));
  // The reset at the end keeps the colour from running on into the text that follows.
  nb::str api_key_status = cli::line({cli::fore(has_key ? "GREEN" : "YELLOW"),
                                      nb::str(has_key ? "Configured" : "Not Set"), cli::style("RESET_ALL")});
  // The type and name must be present, or the lookup raises KeyError; only the endpoint has a
  // fallback, used when its key is absent.
  nb::str content = cli::line({nb::str("Type: "), config["type"], nb::str("\nName: "), config["name"],
                               nb::str("\nEndpoint: "), config.attr("get")("endpoint", "N/A"), nb::str("\nAPI Key: "),
                               api_key_status});
  cli::helper("print_panel", nb::str("Model Configuration"), content);
  co_return nb::none();
}

// The required attribute is added only when true. Otherwise click's own default applies: the
// option may be left out and arrives as None.
cli::Param text_option(const char* decl, const char* help, bool required) {
  nb::dict kw = cli::attrs({{"help", nb::str(help)}});
  if (required) kw["required"] = true;
  return {"option", decl, kw};
}

}  // namespace

NB_MODULE(models, m) {
  rt::init(m);
  m.doc() = "The \"models\" command group: list, hook and inspect the configured models.";
  cli::bind(m);
  cli::import_into("click");
  cli::import_colorama();
  cli::import_utils();
  cli::init_console();

  nb::object group = cli::group("models_group", "models", "Manage and interact with AI models");
  cli::command(list_cmd, group, "list_models", "list", "List all available models", {}, {}, list_models, list_work);
  // Kept in a variable because one more attribute has to be added before registration. With click,
  // a value on the command line wins over the environment variable.
  cli::Param key_option = text_option("--api-key-model", "Model-specific API key", false);
  // So that a key need not be typed where shell history and the process list keep it.
  key_option.attrs["envvar"] = "KAVREN_MODEL_API_KEY";
  // The names must match those click derives from the options, such as api_key_model from
  // --api-key-model, and their order sets the indexes that hook_work reads.
  cli::command(hook_cmd, group, "hook_model", "hook", "Hook a new AI model to the Kavren client",
               {"type", "name", "endpoint", "api_key_model"},
               {text_option("--type", "Model type (ollama, openai, claude)", true),
                text_option("--name", "Model name", true),
                text_option("--endpoint", "Model endpoint (for Ollama)", false), key_option},
               hook_model, hook_work);
  cli::command(info_cmd, group, "model_info", "info", "Get information about a specific model", {"type", "name"},
               {text_option("--type", "Model type", true), text_option("--name", "Model name", true)}, model_info,
               info_work);
}
