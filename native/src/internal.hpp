// Runtime-private declarations shared by the runtime's sources.
#pragma once
#include <kavren/rt.hpp>

namespace kavren::rt::detail {

// The Python type objects of one module's runtime (each compiled module links its own copy).
struct Types {
  PyTypeObject* function = nullptr;
  PyTypeObject* coroutine = nullptr;
  PyTypeObject* async_generator = nullptr;
  PyTypeObject* async_step = nullptr;
};
Types& types();

void init_function_type(nb::module_& m);
void init_coroutine_types(nb::module_& m);

}  // namespace kavren::rt::detail

namespace kavren::rt::detail {
// Sets the Python error for a C++ exception caught by the runtime's boundary.
void restore(std::exception_ptr exc) noexcept;
}  // namespace kavren::rt::detail
