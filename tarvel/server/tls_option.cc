/*
 * Turns the text of a TLS mode setting into a TlsMode, matching the three words exactly, in lower
 * case.
 */
#include "tarvel/server/tls_option.h"

namespace tarvel {

base::Result<TlsMode> ParseTlsMode(std::string_view text) {
  if (text == "off") return TlsMode::kOff;
  if (text == "on") return TlsMode::kOn;
  if (text == "both") return TlsMode::kBoth;
  return base::Error::Format("tls mode {:?}: want off, on or both", text);
}

}  // namespace tarvel
