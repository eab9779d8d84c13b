#pragma once

#include <cstddef>
#include <functional>

#include "base/error.h"

namespace tarvel::runtime {

// Runs `body` on a new detached thread with a stack of `stack_size` bytes (only the pages it
// touches take memory). Fails when the system refuses a new thread.
base::Error StartDetachedThread(size_t stack_size, std::function<void()> body);

}  // namespace tarvel::runtime
