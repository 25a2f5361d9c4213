// The native runtime every compiled kavren module links: declared callables, coroutines,
// class builders, errors, logging, and helpers for names, mappings and `async with`.
#pragma once
#include "rt/async_with.hpp"
#include "rt/classes.hpp"
#include "rt/coro.hpp"
#include "rt/cpython.hpp"
#include "rt/errors.hpp"
#include "rt/function.hpp"
#include "rt/log.hpp"
#include "rt/mapping.hpp"
#include "rt/names.hpp"

namespace kavren::rt {

// Call first in every module's initialisation. The runtime's Python types (function, coroutine,
// async generator and its step) exist once per interpreter: the first module creates them and
// publishes them in a versioned capsule; every later module uses those same types.
void init(nb::module_& m);

}  // namespace kavren::rt
