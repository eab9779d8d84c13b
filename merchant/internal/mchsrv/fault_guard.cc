#include "merchant/internal/mchsrv/fault_guard.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "merchant/pkg/log/log.h"

namespace mchsrv {
namespace {

namespace log = merchant::log;

// The calling thread's stack, one frame a line.
std::string stackTrace() {
  void* frames[64];
  // Frames beyond the 64th are left out.
  const int depth = backtrace(frames, 64);
  // The array and its strings are one allocated block, so a single free releases everything.
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, depth),
                                                       &std::free);
  // Without symbols the log entry is still written, with an empty stack.
  if (!symbols) return {};
  std::string text;
  for (int i = 0; i < depth; ++i) {
    text += symbols.get()[i];
    text += '\n';
  }
  return text;
}

}  // namespace

base::Error ReportFault(const std::string& what) {
  log::Error("panic:", {{"error", what}, {"stack", stackTrace()}});
  return base::Error::New(what);
}

base::Error GuardFaults(const std::function<base::Error()>& call) {
  try {
    return call();
  } catch (const std::exception& e) {
    return ReportFault(e.what());
  } catch (...) {
    return ReportFault("unknown exception");
  }
}

}  // namespace mchsrv
