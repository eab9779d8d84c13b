#pragma once

#include "base/error.h"

namespace tarvel {

// "connection is shut down": what Serve returns when it ends because the server is closing.
// Compare with Is(), never by text.
extern const base::Error ErrShutdown;

}  // namespace tarvel
