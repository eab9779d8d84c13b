/*
 * Holds the single definition behind the header's extern declaration, with its text.
 */
#include "merchant/internal/errs/errs.h"

namespace errs {

const base::Error ErrMissingParameters =
    base::Error::Sentinel("missing required parameters, please refer to the document");

}  // namespace errs
