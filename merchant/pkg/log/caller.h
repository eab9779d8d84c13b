#pragma once

namespace merchant::log {

// Where an entry is written from. As a default argument, `Caller::Here()` names the place of the
// call that uses the default (as std::source_location::current() would; this form also builds
// with compilers whose library lacks <source_location>).
struct Caller {
  static constexpr Caller Here(const char* file = __builtin_FILE(),
                               unsigned line = __builtin_LINE()) {
    return {file, line};
  }

  const char* file;
  unsigned line;
};

}  // namespace merchant::log
