// Runtime-private declarations shared by the runtime's sources.
#pragma once
#include <kavren/rt.hpp>

#include <cstdint>

namespace kavren::rt::detail {

// The runtime's Python types, shared by every module of the interpreter through a capsule.
// Bump kTypesAbi whenever the layout of an object, Frame, Args, Param or FuncDef changes: modules
// built against different layouts then keep their own types instead of sharing wrong ones.
constexpr std::uint32_t kTypesAbi = 3;
struct Types {
  std::uint32_t abi = kTypesAbi;
  std::uint32_t size = sizeof(Types);
  PyTypeObject* function = nullptr;
  PyTypeObject* coroutine = nullptr;
  PyTypeObject* async_generator = nullptr;
  PyTypeObject* async_step = nullptr;
};
Types& types();

void init_function_type();
void init_coroutine_types();

// Sets the Python error for a C++ exception caught by the runtime's boundary.
void restore(std::exception_ptr exc) noexcept;

}  // namespace kavren::rt::detail
