#include "merchant/internal/errs/errs.h"

namespace errs {

const base::Error ErrMissingParameters =
    base::Error::New("missing required parameters, please refer to the document");

}  // namespace errs
