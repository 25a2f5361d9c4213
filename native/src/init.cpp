#include "internal.hpp"

namespace kavren::rt {

namespace detail {
Types& types() {
  static Types t;
  return t;
}
}  // namespace detail

void init(nb::module_& m) {
  if (detail::types().function) return;
  detail::init_function_type(m);
  detail::init_coroutine_types(m);
}

}  // namespace kavren::rt
