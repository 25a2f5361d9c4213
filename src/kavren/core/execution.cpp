// The routing core: models registered by type and name, agents in their monitor slots, and one
// prompt answered by the model that the caller or the routing precedence chooses.
#include <kavren/rt.hpp>

#include <sys/random.h>
#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace nb = nanobind;
namespace rt = kavren::rt;

namespace {

rt::Logger logger;
// These globals stay empty until the module's init fills them, which it does before it creates the
// class, so a method can count on them being set.
rt::Global ModelType, ResourceMonitor, BaseConnectivityAgent, ConnectivityPolicy, ConnectivityAction;
rt::Global DISCONNECTED, CLOUD, LOCAL;  // the three comparison values of the routing rules
rt::Global OLLAMA, OPENAI, prompt_kwnames;

// An interned name, as the C API takes it.
template <rt::Literal S>
PyObject* N() {
  // The pointer is borrowed: callers pass it on to the C API and never release it.
  return rt::name<S>().ptr();
}



// ----------------------------------------------------------------------------------------------
// Request identifiers: random version-4 UUIDs from the kernel's generator, drawn in batches.

struct RandomPool {
  unsigned char bytes[4096];
  // Starting at the full size marks the pool as spent, so the first identifier triggers a fill.
  // One batch of 4096 bytes yields 256 identifiers of 16 bytes.
  std::size_t used = sizeof(bytes);
};
// One pool serves all managers in the process. It has no lock of its own, so its users must hold
// the GIL, and nothing between reading and advancing `used` may give it up.
RandomPool pool;

// Marking the pool as spent is enough, because the next new_request_id in the child then refills
// it from the kernel. The handler writes one integer and calls no Python, as it runs right after
// the fork.
void forget_pool_in_child() { pool.used = sizeof(pool.bytes); }  // a forked child must not repeat ours

// Writes exactly n bytes or raises OSError. getrandom may deliver fewer bytes than asked, so the
// loop moves the pointer on and asks for the rest.
void fill(unsigned char* out, std::size_t n) {
  while (n) {
    ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      // A signal interrupted the call before it delivered anything, so the same request is
      // repeated with `out` and `n` unchanged.
      if (errno == EINTR) continue;
      PyErr_SetFromErrno(PyExc_OSError);
      rt::raise_current();
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

// Takes the next 16 bytes of the pool and writes them as UUID text. At used = 4080 the sum is
// exactly 4096, so the last slot is still handed out; the call after that sees 4112 and refills
// first. `used` returns to zero only after fill succeeds, so a failed fill leaves the pool spent
// and no old bytes are served.
nb::object new_request_id() {
  if (pool.used + 16 > sizeof(pool.bytes)) {
    fill(pool.bytes, sizeof(pool.bytes));
    pool.used = 0;
  }
  unsigned char b[16];
  std::memcpy(b, pool.bytes + pool.used, 16);
  // The slot is wiped once copied, so the pool keeps no copy of the bytes behind an identifier
  // already handed out.
  std::memset(pool.bytes + pool.used, 0, 16);
  pool.used += 16;
  // The high four bits are replaced and the low four stay random: 0xA7 becomes 0x07 | 0x40 = 0x47,
  // so the third group of the text starts with 4.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  // Here only the top two bits are fixed: 0xE5 becomes 0x25 | 0x80 = 0xA5, so the fourth group
  // starts with 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char hex[] = "0123456789abcdef";
  // 32 hex digits and 4 hyphens make 36 characters. A maximum character of 127 gives a compact
  // ASCII string with one byte per character, which may be written in place because nobody else
  // has seen the object yet.
  PyObject* out = PyUnicode_New(36, 127);
  if (!out) rt::raise_current();
  char* text = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(out));
  int pos = 0;
  for (int i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) text[pos++] = '-';
    text[pos++] = hex[b[i] >> 4];
    text[pos++] = hex[b[i] & 0xF];
  }
  return nb::steal(out);
}

// ----------------------------------------------------------------------------------------------
// Small helpers over the C API, each raising the Python error as nb::python_error.

nb::object attr(nb::handle obj, PyObject* name) {
  // PyObject_GetAttr returns a new reference, so the result is stolen rather than borrowed;
  // borrowing it would leak one reference per call.
  PyObject* v = PyObject_GetAttr(obj.ptr(), name);
  if (!v) rt::raise_current();
  return nb::steal(v);
}

void set_attr(nb::handle obj, PyObject* name, nb::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) rt::raise_current();
}

// Python equality with shortcuts: the same object counts as equal without calling its __eq__, and
// two exact strings are compared directly. Other pairs, string subclasses included, go through the
// rich comparison, which can run Python code and raise.
bool equal(nb::handle a, nb::handle b) {
  PyObject *x = a.ptr(), *y = b.ptr();
  if (x == y) return true;
  if (PyUnicode_CheckExact(x) && PyUnicode_CheckExact(y)) return rt::py::str_equal(x, y);
  int r = PyObject_RichCompareBool(x, y, Py_EQ);
  if (r < 0) rt::raise_current();
  return r != 0;
}

void set_item(nb::handle d, PyObject* key, nb::handle value) {
  if (PyDict_SetItem(d.ptr(), key, value.ptr()) < 0) rt::raise_current();
}

nb::object call_method0(nb::handle obj, PyObject* name) {
  PyObject* args[] = {obj.ptr()};
  // The count includes the object itself, which sits in args[0]. The offset flag lets the callee
  // overwrite that slot for a moment, which is allowed because the array is local to this call.
  PyObject* r = PyObject_VectorcallMethod(name, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (!r) rt::raise_current();
  return nb::steal(r);
}

nb::object call_method1(nb::handle obj, PyObject* name, nb::handle arg) {
  PyObject* args[] = {obj.ptr(), arg.ptr()};
  PyObject* r = PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (!r) rt::raise_current();
  return nb::steal(r);
}

// obj.name(arg, **kwargs): every entry of the parameters becomes a keyword argument.
nb::object call_with_parameters(nb::handle obj, PyObject* name, nb::handle arg, nb::handle kwargs) {
  // Without keyword arguments the call needs neither a bound method nor an argument tuple. The
  // size macro does no type check, so `kwargs` must be a real dict.
  if (PyDict_GET_SIZE(kwargs.ptr()) == 0) return call_method1(obj, name, arg);
  nb::object meth = attr(obj, name);
  nb::object args = nb::make_tuple(arg);
  PyObject* r = PyObject_Call(meth.ptr(), args.ptr(), kwargs.ptr());
  if (!r) rt::raise_current();
  return nb::steal(r);
}

// Both are set during module init and compared by identity, to tell whether the class's own
// behaviour applies or a subclass or replacement has to be respected.
rt::Global manager_class, select_model_function;

// self.name for the manager's own attributes. An instance of exactly this class has no
// descriptors for them, so its instance dictionary answers without the generic lookup.
nb::object own_attr(nb::handle self, PyObject* name) {
  // The test is for the exact type, so a subclass, which may define properties under these names,
  // takes the normal lookup. So does a name absent from the instance dictionary, which then raises
  // the usual AttributeError.
  if (Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(manager_class.ptr())) {
    nb::object v = rt::py::own_dict_get(self.ptr(), name);
    if (v.is_valid()) return v;
  }
  return attr(self, name);
}

rt::Global enum_value_descriptor;  // enum.Enum's own `value`

// member.value; for a member whose class keeps Enum's own `value`, its `_value_` is read directly,
// which gives the same object without running the descriptor's Python code.
nb::object enum_value(nb::handle member) {
  // A class that defines its own `value`, or an object that is no enumeration member at all,
  // yields a different object here and falls through to the plain attribute read.
  if (rt::py::type_lookup(Py_TYPE(member.ptr()), N<"value">()) == enum_value_descriptor.ptr()) {
    nb::object v = rt::py::own_dict_get(member.ptr(), N<"_value_">());
    if (v.is_valid()) return v;
  }
  return attr(member, N<"value">());
}

// The registry's entry for a model type (owned), or an invalid object when the type has none.
// Members are found by identity first, since hashing an enumeration member runs Python code;
// anything else takes the mapping's own lookup.
nb::object registry_entry(nb::handle models, nb::handle type) {
  if (PyDict_CheckExact(models.ptr())) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    // PyDict_Next hands out borrowed references, so the match is borrowed into an owned object
    // before it leaves. The loop only compares pointers and runs no Python code, so the dict
    // cannot change during the walk.
    while (PyDict_Next(models.ptr(), &pos, &k, &v))
      if (k == type.ptr()) return nb::borrow(v);
  }
  // A key that is equal to `type` but not the same object is still found here.
  return rt::get_item(models, type);
}

// mapping.get(key) with the dict's own lookup when it is a plain dict.
nb::object get_or_none(nb::handle mapping, PyObject* key) { return rt::get(mapping, key); }

// "<type value>:<name>". `known` is an identifier made earlier from the same model: when the model
// still holds the same type and name objects, it is the same text and is reused.
struct Identifier {
  // The type and name are held along with the text, so their addresses cannot be reused by other
  // objects while an identifier is being compared by identity.
  nb::object type, name, text;
};

// The three are replaced together and describe one model; `last_text` being set means the other
// two are as well.
rt::Global last_type, last_name, last_text;  // the identifier made last, reused while it fits

// The type and name are read from the model on every call, and only the joining of the text is
// saved. A model whose name was changed since the last call therefore gets a new identifier, even
// when `known` is passed.
Identifier model_identifier(nb::handle model, const Identifier* known = nullptr) {
  Identifier id{attr(model, N<"model_type">()), attr(model, N<"model_name">()), {}};
  if (known && known->type.is(id.type) && known->name.is(id.name)) {
    id.text = known->text;
    return id;
  }
  // The same type member and the same name object always make the same text.
  if (last_text && last_type.ptr() == id.type.ptr() && last_name.ptr() == id.name.ptr() &&
      PyUnicode_CheckExact(id.name.ptr())) {
    id.text = nb::borrow(last_text.get());
    return id;
  }
  // A type whose value is "x" and a model named "m1" give "x:m1".
  id.text = rt::cat({rt::text(enum_value(id.type)), N<":">(), rt::text(id.name)});
  // Only exact strings are remembered, since they cannot change. Another kind of name object could
  // produce different text later while keeping its identity.
  if (PyUnicode_CheckExact(id.name.ptr())) {
    // The references held so far are dropped by hand before the new ones are stored. On the first
    // pass all three are still null, hence the form that accepts null.
    Py_XDECREF(last_type.ptr());
    Py_XDECREF(last_name.ptr());
    Py_XDECREF(last_text.ptr());
    last_type.set(id.type);
    last_name.set(id.name);
    last_text.set(id.text);
  }
  return id;
}

// The keys of a dictionary that is made again for every call, in their order.
struct Template {
  // Room for eight keys; the longest templates here use seven.
  PyObject* keys[8];
  Py_ssize_t size = 0;
  // Keys are appended and `size` is never reset, so each template is set once, during module init.
  void set(std::initializer_list<PyObject*> ks) {
    for (PyObject* k : ks) keys[size++] = k;
  }
  // Values are matched to keys by position alone: check_entry.make({a, b}) gives {"agent": a,
  // "result": b}. The caller must pass one value per key, in the order given to set; swapping two
  // values mislabels them without an error.
  nb::object make(std::initializer_list<nb::handle> values) const {
    nb::object out = nb::steal(rt::py::dict_new_presized(size));
    if (!out.is_valid()) rt::raise_current();
    Py_ssize_t i = 0;
    for (nb::handle v : values) set_item(out, keys[i++], v);
    return out;
  }
};

Template check_entry, resource_routing_tpl, connectivity_routing_tpl, routing_decision_tpl, failure_tpl,
    response_tpl, stream_tpl;

// ----------------------------------------------------------------------------------------------
// ExecutionManager

nb::object init(rt::Args& a) {
  nb::handle self = a[0];
  // Each type starts with an empty dict of its own. The insertion order matters: route falls back
  // to the first key, here OLLAMA, and select_model searches the types in this order when it gets
  // none.
  nb::dict models;
  for (const char* member : {"OLLAMA", "OPENAI", "CLAUDE", "CUSTOM"})
    models[ModelType.get().attr(member)] = nb::dict();
  set_attr(self, N<"models">(), models);
  set_attr(self, N<"agents">(), nb::list());
  // None marks an empty monitor slot, and execute then skips that check.
  set_attr(self, N<"resource_monitor">(), nb::none());
  set_attr(self, N<"connectivity_monitor">(), nb::none());
  set_attr(self, N<"connectivity_policy">(), nb::handle(ConnectivityPolicy.get())());
  set_attr(self, N<"connectivity_action_handler">(), nb::handle(ConnectivityAction.get())());
  return nb::none();
}

// The type must already be a key of the registry, since the entry is looked up and never created.
// Registering a name again replaces the model but keeps its place in a dict: after "a", "b" and
// "a" again, the new "a" is still the type's first model.
nb::object register_model(rt::Args& a) {
  nb::handle self = a[0], model = a[1];
  nb::object type = attr(model, N<"model_type">());
  nb::object name = attr(model, N<"model_name">());
  nb::object models = own_attr(self, N<"models">());
  nb::object by_name = registry_entry(models, type);
  // Raised before anything is stored, so an unknown type leaves the registry as it was.
  if (!by_name.is_valid()) rt::raise_cat(PyExc_ValueError, {nb::str("Invalid model type: "), rt::text(type)});
  if (PyObject_SetItem(by_name.ptr(), name.ptr(), model.ptr()) < 0) rt::raise_current();
  logger.info(rt::cat({nb::str("Registered model: "), rt::text(type), nb::str("/"), rt::text(name)}));
  return nb::none();
}

bool is_instance(nb::handle obj, const rt::Global& cls) {
  // A class may customise the instance test in Python, so -1 means that code raised and has to be
  // passed on.
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) rt::raise_current();
  return r != 0;
}

// The two kind tests are independent, so an agent of both kinds fills both slots. A later agent of
// the same kind takes over the slot, while the earlier one stays in the `agents` list.
nb::object register_agent(rt::Args& a) {
  nb::handle self = a[0], agent = a[1];
  if (is_instance(agent, ResourceMonitor)) {
    set_attr(self, N<"resource_monitor">(), agent);
    logger.info(nb::str("Registered ResourceMonitor agent"));
  }
  if (is_instance(agent, BaseConnectivityAgent)) {
    set_attr(self, N<"connectivity_monitor">(), agent);
    logger.info(nb::str("Registered ConnectivityMonitor agent"));
  }
  if (PyList_Append(own_attr(self, N<"agents">()).ptr(), agent.ptr()) < 0) rt::raise_current();
  logger.info(rt::cat({nb::str("Registered agent: "), rt::text(attr(agent, N<"name">()))}));
  return nb::none();
}

// The first value of a mapping's iteration order, or None for an empty one.
nb::object first_value(nb::handle mapping) {
  if (PyDict_CheckExact(mapping.ptr())) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    if (PyDict_Next(mapping.ptr(), &pos, &k, &v)) return nb::borrow(v);
    return nb::none();
  }
  // For mappings other than an exact dict, iteration goes through values() and stops at the first
  // item.
  nb::object values = call_method0(mapping, N<"values">());
  for (nb::handle v : values) return nb::borrow(v);
  return nb::none();
}

// With a type, the search stays within it: a name that is not registered gives None, not another
// model. A name of None or "" means the type's first model. Without a type the name is ignored and
// the first model of the first non-empty type is returned.
nb::object select_model(nb::handle self, nb::handle type, nb::handle name) {
  nb::object models = own_attr(self, N<"models">());
  if (rt::truthy(type)) {
    nb::object by_name = registry_entry(models, type);
    if (!by_name.is_valid()) return nb::none();
    // The length macro needs a real string, which the declared argument type provides for
    // `model_name`.
    if (!name.is_none() && PyUnicode_GET_LENGTH(name.ptr()) > 0) return get_or_none(by_name, name.ptr());
    return first_value(by_name);
  }
  nb::object values = call_method0(models, N<"values">());
  for (nb::handle by_name : values) {
    if (rt::truthy(by_name)) return first_value(by_name);
  }
  return nb::none();
}

nb::object select_model_method(rt::Args& a) { return select_model(a[0], a[1], a[2]); }

void warn(nb::handle prefix, const nb::python_error& e) { logger.warning(rt::cat({prefix, rt::error_text(e)})); }

// The type the routing precedence picks when the caller names none.
nb::object route(nb::handle self, nb::handle resource_routing, nb::handle connectivity_routing,
                 nb::handle resource_target, nb::handle connectivity_state, nb::handle connectivity_target) {
  // The level is read once, so the log texts, some of which convert whole dictionaries, are built
  // only when they will be written.
  bool info = logger.enabled(rt::Level::Info);
  if (info)
    logger.info(rt::cat({nb::str("Routing decisions - Resource: "), rt::text(resource_routing),
                         nb::str(", Connectivity: "), rt::text(connectivity_routing)}));
  // An invalid object means the check was absent, failed or gave nothing, and its rule is then
  // skipped. This rule comes first, so a DISCONNECTED state picks OLLAMA even when the resource
  // target is CLOUD.
  if (connectivity_state.is_valid() && equal(connectivity_state, DISCONNECTED.get())) {
    if (info) logger.info(nb::str("Selecting local model due to connectivity state: DISCONNECTED"));
    return nb::borrow(OLLAMA.get());
  }
  // The resource target outranks the connectivity target: CLOUD from the one and LOCAL from the
  // other select OPENAI.
  if (resource_target.is_valid() && equal(resource_target, CLOUD.get())) {
    if (info) logger.info(rt::cat({nb::str("Selecting cloud model due to resource target: "), CLOUD.get()}));
    return nb::borrow(OPENAI.get());
  }
  if (connectivity_target.is_valid() && equal(connectivity_target, LOCAL.get())) {
    if (info) logger.info(rt::cat({nb::str("Selecting local model due to connectivity target: "), LOCAL.get()}));
    return nb::borrow(OLLAMA.get());
  }
  // With no rule matching, the registry's first key is taken, whether or not any model is filed
  // under it.
  nb::object models = own_attr(self, N<"models">());
  nb::object first;
  if (PyDict_CheckExact(models.ptr())) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    if (PyDict_Next(models.ptr(), &pos, &k, &v)) first = nb::borrow(k);
  } else {
    for (nb::handle key : models) {
      first = nb::borrow(key);
      break;
    }
  }
  if (!first.is_valid()) rt::raise(PyExc_LookupError, "the model registry has no types");
  if (info) logger.info(rt::cat({nb::str("Selecting default model type: "), rt::text(first)}));
  return first;
}

// The arguments are taken by value so that they live in the coroutine's frame across each
// suspension; the handles below point into them. The order is fixed: checks, routing, model
// selection, generation, and each step fills in values that the final dictionary reports.
rt::Coro execute(rt::Args a) {
  nb::handle self = a[0], prompt = a[1], model_type = a[2], model_name = a[3];
  // None and an empty dict both become a new empty dict. Any other dict is the caller's own
  // object, used without copying, so nothing below may modify it.
  nb::object parameters =
      (a[4].is_none() || PyDict_GET_SIZE(a[4].ptr()) == 0) ? nb::object(nb::dict()) : nb::borrow(a[4]);

  // The leading entries of every result; the result dictionary itself is made at the end, in
  // one piece, from the values these hold then.
  nb::object request_id = new_request_id();
  nb::list agent_checks;
  nb::object selected_model = nb::none();

  // These stay invalid until a check supplies a value, and route relies on that. The `_routing`
  // objects next to them start as None because they go into the result as they are.
  nb::object resource_target, connectivity_state, connectivity_target;  // what routing compares
  nb::object resource_routing = nb::none(), connectivity_routing = nb::none(), connectivity_metrics = nb::none();
  std::optional<nb::python_error> failure;
  try {
    // Both checks are started before either is awaited, then awaited one after the other.
    nb::object resource_monitor = own_attr(self, N<"resource_monitor">());
    nb::object connectivity_monitor = own_attr(self, N<"connectivity_monitor">());
    nb::object resource_check, connectivity_check;
    if (!resource_monitor.is_none()) {
      // Only the monitor is counted as positional; the prompt after it is matched with
      // prompt_kwnames, so the call reads check(prompt=prompt).
      PyObject* args[] = {resource_monitor.ptr(), prompt.ptr()};
      PyObject* r =
          PyObject_VectorcallMethod(N<"check">(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, prompt_kwnames.ptr());
      // An error from making the call itself goes to the outer handler and ends the request with
      // an error result. Only errors from awaiting the check are reduced to a warning below.
      if (!r) rt::raise_current();
      resource_check = nb::steal(r);
    }
    if (!connectivity_monitor.is_none())
      connectivity_check = call_method0(connectivity_monitor, N<"measure_connection_metrics">());

    nb::object resource_result = nb::none(), connectivity_result = nb::none();
    if (resource_check.is_valid()) {
      try {
        resource_result = co_await resource_check;
      } catch (nb::python_error& e) {
        // Errors that are not ordinary pass through here and through the outer handler to the
        // awaiting caller. For the others the result stays None, and routing goes on without this
        // check.
        if (!rt::is_ordinary(e)) throw;
        warn(nb::str("resource_monitor check failed: "), e);
      }
    }
    if (connectivity_check.is_valid()) {
      try {
        connectivity_result = co_await connectivity_check;
      } catch (nb::python_error& e) {
        if (!rt::is_ordinary(e)) throw;
        warn(nb::str("connectivity_monitor check failed: "), e);
      }
    }

    // An empty result is treated like a missing one: it adds no entry to `agent_checks` and no
    // routing information.
    if (rt::truthy(resource_result)) {
      if (PyList_Append(agent_checks.ptr(), check_entry.make({N<"resource_monitor">(), resource_result}).ptr()) < 0)
        rt::raise_current();
      nb::object target = get_or_none(resource_result, N<"target">());
      nb::object state = get_or_none(resource_result, N<"state">());
      resource_routing = resource_routing_tpl.make({target, state, get_or_none(resource_result, N<"reason">())});
      // A result without a target stores None here. That is a valid object, but it does not equal
      // CLOUD, so the rule simply does not match.
      resource_target = target;
    }

    if (rt::truthy(connectivity_result)) {
      try {
        // Kept before the policy runs, so the metrics are still reported when the evaluation
        // fails.
        connectivity_metrics = connectivity_result;
        nb::object policy_result =
            call_method1(own_attr(self, N<"connectivity_policy">()), N<"evaluate">(), connectivity_metrics);
        nb::object action = call_method1(own_attr(self, N<"connectivity_action_handler">()), N<"execute">(), policy_result);
        nb::object action_result = co_await action;
        if (PyList_Append(agent_checks.ptr(), check_entry.make({N<"connectivity_monitor">(), action_result}).ptr()) < 0)
          rt::raise_current();
        nb::object state = enum_value(attr(policy_result, N<"state">()));
        nb::object target = enum_value(attr(policy_result, N<"target">()));
        nb::object routing = connectivity_routing_tpl.make({state, target, attr(policy_result, N<"reason">())});
        // The three are assigned only after every read above has succeeded. A failure part way
        // therefore leaves routing with no connectivity information instead of a state without its
        // target.
        connectivity_routing = routing;
        connectivity_state = state;
        connectivity_target = target;
      } catch (nb::python_error& e) {
        if (!rt::is_ordinary(e)) throw;
        warn(nb::str("Connectivity policy evaluation failed: "), e);
      }
    }

    nb::object final_type = nb::borrow(model_type);
    // A type named by the caller skips routing entirely, though the checks have already run and
    // are still reported.
    if (!rt::truthy(model_type))
      final_type = route(self, resource_routing, connectivity_routing, resource_target, connectivity_state,
                         connectivity_target);

    nb::object model;
    // The direct call is taken only when the object is of exactly this class and the class still
    // holds the original function. A subclass or a replaced `_select_model` is called through
    // Python, so the override takes effect.
    if (rt::py::type_lookup(Py_TYPE(self.ptr()), N<"_select_model">()) == select_model_function.ptr() &&
        Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(manager_class.ptr())) {
      model = select_model(self, final_type, model_name);  // the class's own, not overridden
    } else {
      PyObject* args[] = {self.ptr(), final_type.ptr(), model_name.ptr()};
      PyObject* r = PyObject_VectorcallMethod(N<"_select_model">(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
      if (!r) rt::raise_current();
      model = nb::steal(r);
    }
    // This is a normal result, not an exception: `selected_model` is still None, and the routing
    // information shows how the type was chosen.
    if (model.is_none())
      co_return failure_tpl.make({request_id, agent_checks,
                                  routing_decision_tpl.make({resource_routing, connectivity_routing}), selected_model,
                                  N<"No suitable model found">()});

    Identifier selected = model_identifier(model);
    selected_model = selected.text;
    // The reference is borrowed from `parameters`. A null result means either a missing key or an
    // error raised by the lookup, so the error state has to be checked to tell them apart.
    PyObject* stream_flag = PyDict_GetItemWithError(parameters.ptr(), N<"stream">());
    if (!stream_flag && PyErr_Occurred()) rt::raise_current();

    if (stream_flag && rt::truthy(stream_flag)) {
      // The stream is handed over without being awaited, so errors raised while it is consumed
      // reach its consumer and not the handler below. The "stream" entry stays in `parameters` and
      // is passed to the model as well.
      nb::object stream = call_with_parameters(model, N<"generate_streaming">(), prompt, parameters);
      co_return stream_tpl.make({request_id, agent_checks,
                                 routing_decision_tpl.make({resource_routing, connectivity_routing}), selected_model,
                                 model_identifier(model, &selected).text, stream, connectivity_metrics});
    }
    nb::object pending = call_with_parameters(model, N<"generate">(), prompt, parameters);
    nb::object response = co_await pending;
    // `model_id` is read again after the answer, while `selected_model` holds the text from before
    // it. If the model changes its name while generating, the two differ; otherwise the earlier
    // text is reused.
    co_return response_tpl.make({request_id, agent_checks,
                                 routing_decision_tpl.make({resource_routing, connectivity_routing}), selected_model,
                                 model_identifier(model, &selected).text, response, connectivity_metrics});
  } catch (nb::python_error& e) {
    if (!rt::is_ordinary(e)) throw;
    failure.emplace(std::move(e));
  }
  // The failure result keeps whatever was gathered before the error. If the model had been
  // selected, its identifier is included; if the error came earlier, the entry is None.
  nb::str text = rt::error_text(*failure);
  logger.error(rt::cat({nb::str("Execution error: "), text}));
  co_return failure_tpl.make({request_id, agent_checks,
                              routing_decision_tpl.make({resource_routing, connectivity_routing}), selected_model,
                              text});
}

}  // namespace

NB_MODULE(execution, m) {
  m.doc() = "The execution core: registers models and agents, routes each prompt to a model type and answers it.";
  rt::init(m);
  // Only the child handler is given: the parent may go on using its pool, while the child has to
  // discard the copy it inherited.
  pthread_atfork(nullptr, nullptr, forget_pool_in_child);

  nb::module_ base = nb::module_::import_("kavren.models.base");
  nb::module_ agents_base = nb::module_::import_("kavren.agents.base");
  nb::module_ resource = nb::module_::import_("kavren.agents.resource_monitor");
  nb::module_ connectivity = nb::module_::import_("kavren.agents.connectivity");
  nb::module_ conn_policies = nb::module_::import_("kavren.agents.connectivity.policies");
  nb::module_ conn_actions = nb::module_::import_("kavren.agents.connectivity.actions");
  nb::module_ res_policies = nb::module_::import_("kavren.agents.resource_monitor.policies");
  struct Import {
    nb::handle from;
    const char* name;
    // Null for names that are only re-exported as module attributes; otherwise the global that
    // keeps the object for the code above.
    rt::Global* keep;
  };
  Import imports[] = {
      {base, "BaseModel", nullptr},
      {base, "ModelType", &ModelType},
      {agents_base, "BaseAgent", nullptr},
      {resource, "ResourceMonitor", &ResourceMonitor},
      {connectivity, "BaseConnectivityAgent", &BaseConnectivityAgent},
      {conn_policies, "ConnectivityPolicy", &ConnectivityPolicy},
      {conn_policies, "ConnectionTarget", nullptr},
      {conn_policies, "ConnectivityState", nullptr},
      {conn_actions, "ConnectivityAction", &ConnectivityAction},
      {res_policies, "ExecutionTarget", nullptr},
  };
  for (const Import& imp : imports) {
    nb::object value = imp.from.attr(imp.name);
    m.attr(imp.name) = value;
    if (imp.keep) imp.keep->set(value);
  }
  m.attr("logging") = nb::module_::import_("logging");
  m.attr("uuid") = nb::module_::import_("uuid");
  // These read attributes that the loop above has just put on the module, so they must follow it.
  // The first three are plain values, compared with what the checks report; OLLAMA and OPENAI are
  // the members themselves, because they serve as registry keys.
  DISCONNECTED.set(m.attr("ConnectivityState").attr("DISCONNECTED").attr("value"));
  CLOUD.set(m.attr("ExecutionTarget").attr("CLOUD").attr("value"));
  LOCAL.set(m.attr("ConnectionTarget").attr("LOCAL").attr("value"));
  OLLAMA.set(ModelType.get().attr("OLLAMA"));
  OPENAI.set(ModelType.get().attr("OPENAI"));

  logger.init("kavren.core.execution");
  m.attr("logger") = logger.object();

  prompt_kwnames.set(nb::make_tuple(nb::handle(N<"prompt">())));
  // The key order here is a contract with every make call in execute: changing it means changing
  // the argument order there too.
  check_entry.set({N<"agent">(), N<"result">()});
  resource_routing_tpl.set({N<"target">(), N<"state">(), N<"reason">()});
  connectivity_routing_tpl.set({N<"state">(), N<"target">(), N<"reason">()});
  routing_decision_tpl.set({N<"resource_routing">(), N<"connectivity_routing">()});
  failure_tpl.set({N<"request_id">(), N<"agent_checks">(), N<"routing_decision">(), N<"selected_model">(), N<"error">()});
  response_tpl.set(
      {N<"request_id">(), N<"agent_checks">(), N<"routing_decision">(), N<"selected_model">(), N<"model_id">(), N<"response">(), N<"connectivity_metrics">()});
  // Differs from the response template only in the sixth key, "stream" in place of "response",
  // which tells the caller which kind of answer it holds.
  stream_tpl.set(
      {N<"request_id">(), N<"agent_checks">(), N<"routing_decision">(), N<"selected_model">(), N<"model_id">(), N<"stream">(), N<"connectivity_metrics">()});
  // Looked up on Enum itself, so any enumeration that inherits `value` unchanged resolves to this
  // same object in enum_value.
  enum_value_descriptor.set(nb::borrow(rt::py::type_lookup(
      reinterpret_cast<PyTypeObject*>(nb::module_::import_("enum").attr("Enum").ptr()), N<"value">())));

  const char* owner = "ExecutionManager";
  // Made once and used twice, as the class's method and as the object execute compares against.
  // Two separate function objects would never match, and each call would take the slower path
  // through Python.
  nb::object select_fn = rt::method(
      m, owner,
      {"_select_model",
       {rt::self_arg(), rt::arg("model_type").def_none(), rt::arg("model_name", rt::Type::Str).none().def_none()},
       "The registered model for a type and name, the type's first model, or the first model of all."},
      select_model_method);
  select_model_function.set(select_fn);
  nb::object cls = rt::make_class(
      m, owner, nb::tuple(),
      {
          {"__init__", rt::method(m, owner, {"__init__", {rt::self_arg()}}, init)},
          {"register_model",
           rt::method(m, owner,
                      {"register_model", {rt::self_arg(), rt::arg("model")},
                       "File a model under its type and name; a model of the same type and name replaces the earlier one."},
                      register_model)},
          {"register_agent",
           rt::method(m, owner,
                      {"register_agent", {rt::self_arg(), rt::arg("agent")},
                       "List an agent and, by its kind, put it in the resource or connectivity monitor slot."},
                      register_agent)},
          {"_select_model", select_fn},
          {"execute",
           rt::method(m, owner,
                      {"execute",
                       {rt::self_arg(), rt::arg("prompt", rt::Type::Str), rt::arg("model_type").def_none(),
                        rt::arg("model_name", rt::Type::Str).none().def_none(),
                        rt::arg("parameters", rt::Type::Dict).none().def_none()},
                       "Run the agents' checks, route the prompt and answer it with the selected model.\n\n"
                       "Never raises for a failure inside: the result then carries an \"error\" entry."},
                      execute)},
      },
      "Routes prompts to registered models, guided by the resource and connectivity monitors.");
  // Set once the class exists and before the module exposes it, so the exact-type tests in
  // own_attr and execute hold from the first instance on.
  manager_class.set(cls);
  m.attr("ExecutionManager") = cls;
}
