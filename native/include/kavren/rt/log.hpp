// Module loggers: logging.getLogger(<module path>), records emitted through the logger's own methods.
#pragma once
#include <nanobind/nanobind.h>

#include "compat.hpp"

namespace kavren::rt {
namespace nb = nanobind;

enum class Level : int { Debug = 10, Info = 20, Warning = 30, Error = 40 };

class Logger {
 public:
  // Fetches logging.getLogger(name); call once from the module's initialisation. A lazy logger
  // is fetched on first use instead, for modules whose import must not pay for `logging`.
  void init(const char* name, bool lazy = false);
  nb::handle object() const;

  // Whether a record of this level would be handled; build costly texts only when it holds.
  bool enabled(Level level) const;

  void debug(nb::handle message) const { emit("debug", message); }
  void info(nb::handle message) const { emit("info", message); }
  void warning(nb::handle message) const { emit("warning", message); }
  void error(nb::handle message) const { emit("error", message); }

 private:
  void emit(const char* method, nb::handle message) const;
  const char* name_ = nullptr;
  mutable PyObject* lg_ = nullptr;     // kept for the life of the process
  mutable PyObject* cache_ = nullptr;  // the standard logger's own level cache, once known
  mutable bool standard_checked_ = false;
};

}  // namespace kavren::rt
