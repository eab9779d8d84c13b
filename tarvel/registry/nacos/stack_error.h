#pragma once

#include <string>

#include "base/error.h"

namespace tarvel::nacos {

// Errors that remember the call stack where they were made. The error's text is the message
// alone; the stack is kept beside it and looked up by the error's identity, so it survives being
// returned through interfaces that carry a plain base::Error.
//
// The most recent kKeptStacks stacks are kept; older ones are forgotten.
//
// Thread-safety: both functions may be called from any thread.
//
// Example:
//   base::Error err = StackError::New("failed to register service");
//   ...
//   std::string where = StackError::StackOf(err);  // one frame per line, innermost first
class StackError {
 public:
  static constexpr size_t kKeptStacks = 256;

  // A new failure with `text`, recording the calling thread's stack.
  static base::Error New(std::string text);

  // The stack recorded for `error` (by identity), one frame per line, innermost first; empty
  // when `error` was not made by New or its stack has been forgotten.
  static std::string StackOf(const base::Error& error);
};

}  // namespace tarvel::nacos
