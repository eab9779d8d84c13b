#pragma once

#include <exception>
#include <functional>
#include <string>

#include "base/error.h"
#include "tarvel/runtime/async.h"

namespace mchsrv {

// Runs `call` and returns its error. A C++ exception escaping `call` does not end the process:
// it is caught, logged at error level as "panic:" with the fields "error" (the exception's
// what(), or "unknown exception" for anything not derived from std::exception) and "stack" (the
// calling thread's stack where the fault was caught, one frame a line), and answered with an
// error carrying that same text. Safe to call from any number of threads at once.
base::Error GuardFaults(const std::function<base::Error()>& call);

// Logs the fault `what` as GuardFaults does and returns its error.
base::Error ReportFault(const std::string& what);

// GuardFaults for work on an event loop: awaits the coroutine `call` returns and gives its
// result; a fault thrown by `call`, or by the coroutine before or after it suspends, is logged
// and answered as GuardFaults does.
template <typename T>
tarvel::runtime::Async<base::Result<T>> GuardFaultsOnLoop(
    std::function<tarvel::runtime::Async<base::Result<T>>()> call) {
  try {
    co_return co_await call();
  } catch (const std::exception& e) {
    co_return ReportFault(e.what());
  } catch (...) {
    co_return ReportFault("unknown exception");
  }
}

}  // namespace mchsrv
