#pragma once

#include "base/error.h"

// The merchant service's own error values, made once at start and compared by identity.
namespace errs {

// "missing required parameters, please refer to the document": a handler's required argument
// field is empty.
extern const base::Error ErrMissingParameters;

}  // namespace errs
