// The request and response schemas of the HTTP API: pydantic models built at import.
#include <kavren/rt.hpp>

namespace nb = nanobind;
namespace rt = kavren::rt;

namespace {

// One field: its annotation and, unless required, its default (a value or a pydantic Field).
struct FieldSpec {
  // Used both as the keyword passed to create_model and as the public JSON key, so renaming it
  // changes the API.
  const char* name;
  nb::object type;
  // A null object here means the field is required. That differs from nb::none(), which is a valid
  // object and makes the field optional with None as its default.
  nb::object dflt{};
};

// Turns the field list into keyword arguments for pydantic's create_model, each holding an
// (annotation, default) tuple, then stores the class on the module under the same name. An error
// from pydantic propagates and stops the import.
nb::object schema(nb::module_& m, const char* name, const char* doc, std::initializer_list<FieldSpec> fields) {
  nb::object create_model = nb::module_::import_("pydantic").attr("create_model");
  nb::dict kwargs;
  // Read from the module, so BaseModel has to be set on it before the first call.
  kwargs["__base__"] = m.attr("BaseModel");
  kwargs["__module__"] = m.attr("__name__");
  kwargs["__doc__"] = nb::str(doc);
  nb::object required = nb::module_::import_("builtins").attr("Ellipsis");
  // Ellipsis is pydantic's mark for a required field. In ModelHookRequest, name becomes (str, ...)
  // and endpoint becomes (Optional[str], None).
  for (const FieldSpec& f : fields) kwargs[f.name] = nb::make_tuple(f.type, f.dflt.is_valid() ? f.dflt : required);
  nb::object cls = create_model(nb::str(name), **kwargs);
  // pydantic names the calling frame's module when it sets the qualified name; keep ours.
  cls.attr("__qualname__") = nb::str(name);
  m.attr(name) = cls;
  return cls;
}

}  // namespace

NB_MODULE(schemas, m) {
  m.doc() = "The HTTP API's request and response schemas, pydantic models built at import.";
  rt::init(m);

  nb::module_ pydantic = nb::module_::import_("pydantic");
  // Has to come before the schema calls, which read BaseModel back from the module; Field is read
  // back the same way for the dictionary default.
  m.attr("BaseModel") = pydantic.attr("BaseModel");
  m.attr("Field") = pydantic.attr("Field");
  nb::module_ typing = nb::module_::import_("typing");
  for (const char* name : {"Dict", "Any", "Optional", "List"}) m.attr(name) = typing.attr(name);
  m.attr("ModelType") = nb::module_::import_("kavren.models.base").attr("ModelType");

  // Field types are written with the names this module imported, as its source would write them.
  nb::object Optional = m.attr("Optional"), Dict = m.attr("Dict"), List = m.attr("List"), Any = m.attr("Any");
  nb::object ModelType = m.attr("ModelType");
  // Borrowed handles to the interpreter's built-in types, which outlive this function. A FieldSpec
  // holds an owning object, hence the nb::borrow(str) in the lists below.
  nb::handle str = reinterpret_cast<PyObject*>(&PyUnicode_Type);
  nb::handle int_ = reinterpret_cast<PyObject*>(&PyLong_Type);
  nb::handle float_ = reinterpret_cast<PyObject*>(&PyFloat_Type);
  nb::object opt_str = Optional[str], opt_float = Optional[float_];
  // Dict takes its two parameters as one tuple, just as Dict[str, Any] does in Python.
  nb::object any_dict = Dict[nb::make_tuple(str, Any)];

  schema(m, "ModelHookRequest", "Request to hook a new model",
         {{"type", ModelType}, {"name", nb::borrow(str)}, {"endpoint", opt_str, nb::none()},
          {"api_key", opt_str, nb::none()}});
  // Omitting a field gives its default, while an explicit null is accepted and stays None. By
  // default each critical limit lies above its threshold, such as 90 over 80 for the CPU; load has
  // no critical limit.
  schema(m, "ResourceMonitorConfig", "Configuration for resource monitoring thresholds",
         {{"cpu_threshold", opt_float, nb::float_(80.0)},
          {"memory_threshold", opt_float, nb::float_(85.0)},
          {"load_threshold", opt_float, nb::float_(4.0)},
          {"gpu_threshold", opt_float, nb::float_(85.0)},
          {"critical_cpu", opt_float, nb::float_(90.0)},
          {"critical_memory", opt_float, nb::float_(95.0)},
          {"critical_gpu", opt_float, nb::float_(95.0)}});
  // The interval is a whole number, unlike the float thresholds. With None as the default for
  // endpoints, a list left out can be told from an empty one.
  schema(m, "ConnectivityMonitorConfig", "Configuration for connectivity monitoring",
         {{"latency_threshold", opt_float, nb::float_(200.0)},
          {"packet_loss_threshold", opt_float, nb::float_(10.0)},
          {"bandwidth_threshold", opt_float, nb::float_(5.0)},
          {"check_interval", Optional[int_], nb::int_(30)},
          {"endpoints", Optional[List[str]], nb::none()}});
  schema(m, "SessionResponse", "Response for session creation",
         {{"session_id", nb::borrow(str)}, {"status", nb::borrow(str)}});
  // A default factory, so that no two requests share one parameter dictionary.
  nb::handle dict = reinterpret_cast<PyObject*>(&PyDict_Type);
  nb::object fresh_dict = m.attr("Field")(nb::arg("default_factory") = dict);
  // Since parameters is not Optional, leaving it out gives an empty dictionary but an explicit
  // null fails validation. The model type and name may both be absent or null.
  schema(m, "ExecuteRequest", "Request to execute a prompt",
         {{"prompt", nb::borrow(str)}, {"model_type", Optional[ModelType], nb::none()},
          {"model_name", opt_str, nb::none()}, {"parameters", any_dict, fresh_dict}});
  schema(m, "ExecuteResponse", "Response from execution",
         {{"request_id", nb::borrow(str)}, {"model_id", nb::borrow(str)}, {"response", nb::borrow(str)},
          {"agents_check", Optional[any_dict], nb::none()}});
  // Every field defaults to None, so a partial or even empty set of metrics still makes a valid
  // response.
  schema(m, "ConnectivityMetricsResponse", "Response schema for connectivity metrics",
         {{"connection_type", opt_str, nb::none()}, {"latency", opt_float, nb::none()},
          {"packet_loss", opt_float, nb::none()}, {"bandwidth", opt_float, nb::none()},
          {"timestamp", opt_float, nb::none()}});
}
