// The catalogue of supported cloud models, one table per provider.
#include <kavren/rt.hpp>

namespace nb = nanobind;
namespace rt = kavren::rt;

namespace {

rt::Global module_dict;  // tables are read from the module at each lookup, so rebinding them counts

// Every field points at a string literal, so the tables need no cleanup; Python strings are made
// only when table() runs.
struct Row {
  const char* name;
  const char* description;
  const char* context_window;
  const char* features;
};

constexpr Row kOpenAI[] = {
    {"gpt-4-turbo-preview", "Most capable GPT-4 model", "128K tokens", "Latest model, high accuracy, JSON mode"},
    {"gpt-4", "More capable than GPT-3.5", "8K tokens", "High reasoning, creative tasks"},
    {"gpt-3.5-turbo", "Most capable GPT-3.5 model", "16K tokens", "Fast, cost-effective, good accuracy"},
};

constexpr Row kClaude[] = {
    {"claude-3-opus-20240229", "Most powerful Claude model", "200K tokens",
     "Complex tasks, code analysis, long-form content"},
    {"claude-3-sonnet-20240229", "Balanced performance model", "200K tokens", "Fast, high quality, good reasoning"},
    {"claude-3-haiku-20240307", "Fastest Claude model", "200K tokens", "Quick responses, everyday tasks"},
};

template <std::size_t N>
nb::list table(const Row (&rows)[N]) {
  nb::list out;
  for (const Row& r : rows) {
    // A new dict per row matters: append stores a reference, so one dict shared across the loop
    // would leave every entry showing the last model.
    nb::dict row;
    row["name"] = r.name;
    row["description"] = r.description;
    row["context_window"] = r.context_window;
    row["features"] = r.features;
    out.append(row);
  }
  return out;
}

nb::object module_table(const char* name) {
  // The lookup gives a borrowed reference and sets no exception for a missing key, hence the
  // explicit NameError below and the borrow that takes a reference for the caller.
  PyObject* t = PyDict_GetItemString(module_dict.ptr(), name);
  if (!t) rt::raise(PyExc_NameError, "name is not defined");
  return nb::borrow(t);
}

nb::object lowered(nb::handle text) { return text.attr("lower")(); }

// Provider case is ignored: "OpenAI" lowers to "openai" and selects that table. Since the live
// list is returned, a caller's edits to it show up in later lookups.
nb::object vantry_of(nb::handle provider) {
  nb::object key = lowered(provider);
  if (PyUnicode_CompareWithASCIIString(key.ptr(), "openai") == 0) return module_table("SUPPORTED_OPENAI_MODELS");
  if (PyUnicode_CompareWithASCIIString(key.ptr(), "claude") == 0) return module_table("SUPPORTED_CLAUDE_MODELS");
  return nb::list();
}

nb::object get_vantry(rt::Args& a) { return vantry_of(a[0]); }

nb::object is_model_supported(rt::Args& a) {
  nb::handle provider = a[0], model_name = a[1];
  // This must come before the table lookup, because vantry_of gives "ollama" an empty list and the
  // loop would then answer False.
  if (PyUnicode_CompareWithASCIIString(lowered(provider).ptr(), "ollama") == 0) return nb::bool_(true);
  nb::object rows = vantry_of(provider);
  for (nb::handle row : rows) {
    // Unlike the provider, the model name keeps its case: ("OpenAI", "gpt-4") is True, ("OpenAI",
    // "GPT-4") is False.
    if (row["name"].equal(model_name)) return nb::bool_(true);
  }
  return nb::bool_(false);
}

}  // namespace

NB_MODULE(vantry, m) {
  m.doc() = "The catalogue of supported cloud models (OpenAI and Claude) and its lookups.";
  rt::init(m);
  module_dict.set(nb::borrow(PyModule_GetDict(m.ptr())));
  // These two attribute names must match the strings in vantry_of, or its lookups raise NameError.
  m.attr("SUPPORTED_OPENAI_MODELS") = table(kOpenAI);
  m.attr("SUPPORTED_CLAUDE_MODELS") = table(kClaude);
  m.attr("get_vantry") = rt::function(
      m, {"get_vantry", {rt::arg("provider", rt::Type::Str)}, "The supported models of a provider: its own table, not a copy; an empty list for a provider without one."},
      get_vantry);
  m.attr("is_model_supported") = rt::function(
      m, {"is_model_supported", {rt::arg("provider", rt::Type::Str), rt::arg("model_name", rt::Type::Str)}, "Whether the provider's table lists this exact model name; every name passes for the local provider \"ollama\"."},
      is_model_supported);
}
