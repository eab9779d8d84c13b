#pragma once

#include <string>

namespace tarvel::util {

// The text of an errno value, as the system gives it, in lower case at its start
// ("connection refused").
std::string ErrnoText(int error);

}  // namespace tarvel::util
