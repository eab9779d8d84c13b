#include "tarvel/errors.h"

namespace tarvel {

const base::Error ErrShutdown = base::Error::New("connection is shut down");

}  // namespace tarvel
