#pragma once

#include <functional>

#include "base/error.h"

namespace mchsrv {

// Runs `call` and returns its error. A C++ exception escaping `call` does not end the process:
// it is caught, logged at error level as "panic:" with the fields "error" (the exception's
// what(), or "unknown exception" for anything not derived from std::exception) and "stack" (the
// calling thread's stack where the fault was caught, one frame a line), and answered with an
// error carrying that same text. Safe to call from any number of threads at once.
base::Error GuardFaults(const std::function<base::Error()>& call);

}  // namespace mchsrv
