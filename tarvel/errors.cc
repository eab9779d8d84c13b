/*
 * Defines the shared error value that stands for a shut-down connection.
 */
#include "tarvel/errors.h"

namespace tarvel {

const base::Error ErrShutdown = base::Error::Sentinel("connection is shut down");

}  // namespace tarvel
