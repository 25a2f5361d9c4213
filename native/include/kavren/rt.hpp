// The native runtime every compiled kavren module links: declared callables, coroutines,
// class builders, errors and logging.
#pragma once
#include "rt/classes.hpp"
#include "rt/coro.hpp"
#include "rt/errors.hpp"
#include "rt/function.hpp"
#include "rt/log.hpp"

namespace kavren::rt {

// Call first in every module's initialisation: readies the runtime's Python types for this module.
void init(nb::module_& m);

}  // namespace kavren::rt
