// Kept for modules that include it by this name: the versioned interpreter header.
#pragma once
#include "cpython.hpp"
